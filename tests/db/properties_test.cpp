// Definition names set through the generic setter: each kind of property, the names read
// and ignored, the errors, and the compound names written by hand.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "classlib/core/extctrls.h"
#include "classlib/core/forms.h"
#include "classlib/core/stdctrls.h"
#include "classlib/data/fields.h"
#include "classlib/db/dbctrls.h"
#include "classlib/db/dbgrids.h"

namespace {

// One row of the table. A null error means the write must succeed, and a null holds then means
// that not throwing is all that is checked.
struct PropertyCase {
  const char* what;
  const char* className;
  const char* name;
  // Numbers are mostly given as qlonglong, sets as QStringList, and lists such as Items.Strings or
  // Columns as QVariantList.
  QVariant value;
  std::function<bool(TComponent*)> holds;  // with no error
  const char* error = nullptr;             // the whole message
};

// Lets a row state its condition on the concrete class while the table stores one common function
// type. T must be written out at the call, since it cannot be deduced from a lambda.
template <class T>
std::function<bool(TComponent*)> check(std::function<bool(T*)> f) {
  // T has to fit the row's className: for another class the cast gives null, and the conditions
  // use the pointer directly.
  return [f](TComponent* c) { return f(dynamic_cast<T*>(c)); };
}

// Builds a list of separate text values, unlike the QStringList used for sets.
QVariantList texts(std::initializer_list<const char*> items) {
  QVariantList out;
  for (const char* i : items) out << QString::fromUtf8(i);
  return out;
}

// A list with one map in it: one map of settings for each column, so these rows describe a grid
// with a single column.
QVariantList column(const QVariantMap& settings) { return {settings}; }

class GenericSetter : public ::testing::TestWithParam<PropertyCase> {};

// Each row ends in one of two ways: the write returns and holds is tested, or it throws
// EDefinitionError and the message is compared. Any other exception is left to fail the test.
TEST_P(GenericSetter, WritesOrNamesTheCulprit) {
  const PropertyCase& c = GetParam();
  // A new form and component for each row, so a property set by one row cannot influence another.
  TForm form;
  TComponent* comp = TComponentRegistry::Create(QString::fromUtf8(c.className), &form);
  // This name begins the expected messages, as in "c (TLabel) has no property 'Foo'", so changing
  // it means changing those texts.
  comp->SetName(QStringLiteral("c"));
  try {
    comp->SetPropertyByName(QString::fromUtf8(c.name), c.value);
    // Reached only when nothing was thrown, which is a failure for a row that expects an error.
    EXPECT_EQ(c.error, nullptr) << c.what << ": no error";
    if (c.holds) {
      EXPECT_TRUE(c.holds(comp)) << c.what;
    }
  } catch (const EDefinitionError& e) {
    // Ends the test for a row that expected success, as it has no message to compare with below.
    ASSERT_NE(c.error, nullptr) << c.what << ": " << e.Message().toStdString();
    EXPECT_EQ(e.Message(), QString::fromUtf8(c.error)) << c.what;
  }
}

// The set row has a leading space in " dgRowSelect", so it passes only if names are trimmed. The
// .Strings suffix is accepted for a combo's Items but must be refused for a plain text such as
// Caption. The Visible row writes true and still expects a hidden form, because the name is read
// and ignored.
INSTANTIATE_TEST_SUITE_P(
    Kinds, GenericSetter,
    ::testing::Values(
        PropertyCase{"int of the component side", "TPanel", "Left", qlonglong(12),
                     check<TPanel>([](TPanel* p) { return p->Left() == 12; })},
        PropertyCase{"int read through the widget's own accessor", "TComboBox", "DropDownCount",
                     qlonglong(12), check<TComboBox>([](TComboBox* b) { return b->maxVisibleItems() == 12; })},
        PropertyCase{"bool of the component side", "TEdit", "TabStop", false,
                     check<TEdit>([](TEdit* e) { return !e->TabStop(); })},
        PropertyCase{"bool of the widget class", "TEdit", "ReadOnly", true,
                     check<TEdit>([](TEdit* e) { return e->ReadOnly(); })},
        PropertyCase{"text", "TLabel", "Caption", QString::fromUtf8("Código"),
                     check<TLabel>([](TLabel* l) { return l->Caption() == QString::fromUtf8("Código"); })},
        PropertyCase{"text given as a number", "TLabel", "Caption", qlonglong(123),
                     check<TLabel>([](TLabel* l) { return l->Caption() == QLatin1String("123"); })},
        PropertyCase{"enumeration of the component side", "TPanel", "Align", QStringLiteral("alClient"),
                     check<TPanel>([](TPanel* p) { return p->Align() == alClient; })},
        PropertyCase{"enumeration of the widget class", "TPanel", "BevelOuter", QStringLiteral("bvLowered"),
                     check<TPanel>([](TPanel* p) { return p->BevelOuter() == bvLowered; })},
        PropertyCase{"set", "TDBGrid", "Options", QStringList{"dgTitles", " dgRowSelect"},
                     check<TDBGrid>([](TDBGrid* g) { return g->Options() == TDBGridOptions{dgTitles, dgRowSelect}; })},
        PropertyCase{"empty set", "TDBNavigator", "VisibleButtons", QStringList{},
                     check<TDBNavigator>([](TDBNavigator* n) { return n->VisibleButtons().IsEmpty(); })},
        PropertyCase{"list under its .Strings name", "TComboBox", "Items.Strings", texts({"a", "b"}),
                     check<TComboBox>([](TComboBox* b) { return b->Items() == QStringList{"a", "b"}; })},
        PropertyCase{"field of a gadget-only component", "TFloatField", "DisplayFormat", QStringLiteral("#,##0.00"),
                     check<TFloatField>([](TFloatField* f) { return f->DisplayFormat == QLatin1String("#,##0.00"); })},
        PropertyCase{"ignored by the widget class", "TLabel", "Transparent", true, nullptr},
        PropertyCase{"ignored by the component side", "TPanel", "Cursor", QStringLiteral("crHandPoint"), nullptr},
        PropertyCase{"ignored before the base's property", "TForm", "Visible", true,
                     check<TForm>([](TForm* f) { return !f->isVisible(); })},
        PropertyCase{"unknown", "TLabel", "Foo", 1, nullptr, "c (TLabel) has no property 'Foo'"},
        PropertyCase{"Qt's own property", "TLabel", "text", QStringLiteral("x"), nullptr,
                     "c (TLabel) has no property 'text'"},
        PropertyCase{".Strings of a text", "TLabel", "Caption.Strings", texts({"a"}), nullptr,
                     "c (TLabel) has no property 'Caption.Strings'"},
        PropertyCase{"bad enumeration value", "TPanel", "BevelOuter", QStringLiteral("bvFundo"), nullptr,
                     "c: unknown BevelOuter 'bvFundo'"},
        PropertyCase{"bad enumeration value of the component side", "TPanel", "Align", QStringLiteral("alTodo"),
                     nullptr, "c: unknown Align 'alTodo'"},
        PropertyCase{"bad set value", "TDBGrid", "Options", QStringList{"dgTitles", "dgNada"}, nullptr,
                     "c: unknown Options 'dgNada'"},
        PropertyCase{"compound: font style", "TLabel", "Font.Style", QStringList{"fsBold"},
                     check<TLabel>([](TLabel* l) { return l->font().bold() && !l->font().italic(); })},
        PropertyCase{"compound: unknown font name", "TLabel", "Font.Nada", 1, nullptr,
                     "c (TLabel) has no property 'Font.Nada'"},
        PropertyCase{"compound: colour", "TPanel", "Color", QStringLiteral("clBtnFace"),
                     check<TPanel>([](TPanel* p) { return p->Color() == clBtnFace; })},
        PropertyCase{"compound: columns", "TDBGrid", "Columns",
                     column({{"FieldName", "CDCLIENTE"}, {"Width", qlonglong(40)}, {"Alignment", "taCenter"}}),
                     check<TDBGrid>([](TDBGrid* g) {
                       // The count is tested first, so the first column is touched only when it
                       // exists.
                       return g->Columns().Count() == 1 && g->Columns()[0]->Width() == 40 &&
                              g->Columns()[0]->Alignment() == taCenter;
                     })},
        PropertyCase{"compound: a column's bad alignment", "TDBGrid", "Columns",
                     column({{"Alignment", "taMeio"}}), nullptr, "c: unknown Columns.Alignment 'taMeio'"},
        PropertyCase{"compound: a column's unknown name", "TDBGrid", "Columns", column({{"Cor", "clRed"}}),
                     nullptr, "c: a column has no property 'Cor'"}),
    [](const ::testing::TestParamInfo<PropertyCase>& info) {
      // Test names may hold only letters, digits and underscores, so the rest is dropped:
      // "compound: a column's bad alignment" becomes "compoundacolumnsbadalignment". Two rows must
      // not end up with the same name, or the suite cannot be registered.
      std::string n;
      // The cast matters because isalnum is undefined for negative char values, which non-ASCII
      // bytes can be.
      for (const char* p = info.param.what; *p; ++p)
        if (isalnum(static_cast<unsigned char>(*p))) n += *p;
      return n;
    });

}  // namespace

/*
 * Gives the tests a live form built from a text definition, with events they can record and steer.
 * SetUp registers the text under the form's class name, CreateForm builds the form from it, and
 * DeclareForm ties the names in the text to C++ members and handlers. Handlers append a line to
 * log, and some then run a hook the test has set, so a test reads the order of events from log and
 * changes behaviour through the hooks. Messages and modal requests go to the recording presenter
 * held by the fixture.
 */
#pragma once
// A small filter form holding the suite's components, loaded from its definition.

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

#include "classlib/core/forms.h"
#include "classlib/core/stdctrls.h"
#include "classlib/core/testing/recordingpresenter.h"
#include "classlib/data/clientdataset.h"
#include "classlib/data/datasource.h"
#include "suite/qdl/btnpesquisa.h"
#include "suite/qdl/buttonflat.h"
#include "suite/qdl/dateeditplus.h"

// Object names and handler names here must match the strings given to d.Member and d.Method in
// DeclareForm, so rename both sides together. IndexFieldNames sorts the diets by description, and
// the row numbers in the lookup tests depend on that order. IDATIVO is not visible, and those
// tests expect only the code and description columns.
inline const char* kComponentsForm = R"(
object frmFiltro: TfrmFiltro
  Caption = 'Filtro'
  Left = 40
  Top = 40
  Width = 420
  Height = 160
  ActiveControl = medCdDieta
  object medCdDieta: TMaskEdit
    Left = 8
    Top = 8
    Width = 60
    Height = 21
    EditMask = '9999;0; '
    TabOrder = 0
    OnExit = CtlExit
  end
  object btpDieta: TBtnPesquisa
    Tag = 55
    Left = 72
    Top = 8
    Width = 21
    Height = 21
    Hint = 'Pesquisar'
    ParentShowHint = False
    ShowHint = True
    Associate = medCdDieta
    Title = 'Dieta'
    DataSource = dtsPesqDieta
    EmptyError = 'Não há dieta cadastrada.'
    Glyph.Data = {
      0A000000}
    NumGlyphs = 2
    OnBeforePesq = btpDietaBeforePesq
    OnAfterPesq = btpDietaAfterPesq
    OnCancelPesq = btpDietaCancelPesq
  end
  object edtOutro: TEdit
    Left = 8
    Top = 40
    Width = 100
    Height = 21
    TabOrder = 1
    OnExit = CtlExit
  end
  object depData: TDateEditPlus
    Left = 8
    Top = 72
    Width = 121
    Height = 21
    Color = clInfoBk
    ValidDateColor = clBlue
    DayNames.Strings = (
      'Domingo'
      'Segunda'
      'Terça'
      'Quarta'
      'Quinta'
      'Sexta'
      'Sábado')
    ButtonGlyph.Data = {
      0A000000}
    SaveTime = False
    TabOrder = 2
    OnChange = CtlChange
    OnExit = CtlExit
  end
  object sbtImprimir: TButtonFlat
    Left = 200
    Top = 8
    Width = 80
    Height = 25
    Caption = 'Imprimir'
    Enabled = False
    Hint = 'Imprimir'
    Glyph.Data = {
      0A000000}
    OnClick = sbtImprimirClick
  end
  object cdsPesqDieta: TClientDataSet
    IndexFieldNames = 'DSDIETPAD'
    object cdsPesqDietaCDDIETPAD: TStringField
      DisplayLabel = 'Código'
      FieldName = 'CDDIETPAD'
      Size = 4
    end
    object cdsPesqDietaDSDIETPAD: TStringField
      DisplayLabel = 'Descrição'
      FieldName = 'DSDIETPAD'
      Size = 50
    end
    object cdsPesqDietaIDATIVO: TStringField
      FieldName = 'IDATIVO'
      Visible = False
      Size = 1
    end
  end
  object dtsPesqDieta: TDataSource
    DataSet = cdsPesqDieta
  end
end
)";

class TfrmFiltro : public TForm {
  KVR_COMPONENT(TfrmFiltro)
 public:
  using TForm::TForm;
  TMaskEdit* medCdDieta = nullptr;
  TBtnPesquisa* btpDieta = nullptr;
  TEdit* edtOutro = nullptr;
  TDateEditPlus* depData = nullptr;
  TButtonFlat* sbtImprimir = nullptr;
  TClientDataSet* cdsPesqDieta = nullptr;
  TDataSource* dtsPesqDieta = nullptr;

  // Tests compare the whole list, so an extra or misplaced event fails them just as a lost one
  // does.
  QStringList log;
  std::function<void(bool&)> beforePesq;  // what the before-lookup handler does
  std::function<void()> afterPesq;
  // Keyed by component name, because one CtlExit serves all three edits.
  std::map<QString, std::function<void()>> onExit;

  void btpDietaBeforePesq(TObject* Sender, bool& Continua) {
    // Logged before the hook runs, so the line shows Continua as it came in and is there even when
    // the hook throws.
    log << QStringLiteral("before %1 %2").arg(name(Sender), Continua ? "true" : "false");
    if (beforePesq) beforePesq(Continua);
  }
  void btpDietaAfterPesq(TObject* Sender) {
    // The code is read from the dataset's current record, so the line also shows where the cursor
    // is: picking row 1 logs 0006.
    log << QStringLiteral("after %1 %2").arg(name(Sender), cdsPesqDieta->FieldByName("CDDIETPAD")->AsString());
    if (afterPesq) afterPesq();
  }
  void btpDietaCancelPesq(TObject* Sender) { log << "cancel " + name(Sender); }
  void CtlExit(TObject* Sender) {
    log << "exit " + name(Sender);
    if (auto it = onExit.find(name(Sender)); it != onExit.end()) it->second();
  }
  void CtlChange(TObject* Sender) { log << "change " + name(Sender); }
  void sbtImprimirClick(TObject* Sender) { log << "click " + name(Sender); }

  // Fills the lookup dataset with diets (sorted by description).
  void FillDiets() {
    // Reopening starts from an empty dataset, so filling again on a later lookup gives six diets,
    // not twelve.
    cdsPesqDieta->Close();
    cdsPesqDieta->Open();
    // Listed by code, but the index puts them in the order 0003, 0006, 0002, 0004, 0001, 0005.
    const std::pair<const char*, const char*> diets[] = {
        {"0001", "Normal"}, {"0002", "Hipossódica"}, {"0003", "Branda"},
        {"0004", "Líquida"}, {"0005", "Pastosa"}, {"0006", "Hipocalórica"}};
    for (const auto& [code, text] : diets) {
      cdsPesqDieta->Append();
      cdsPesqDieta->FieldByName("CDDIETPAD")->SetAsString(code);
      cdsPesqDieta->FieldByName("DSDIETPAD")->SetAsString(QString::fromUtf8(text));
      cdsPesqDieta->FieldByName("IDATIVO")->SetAsString("S");
      cdsPesqDieta->Post();
    }
    // Appending leaves the cursor on the last diet posted; the lookup test expects the list to
    // start at row 0.
    cdsPesqDieta->First();
  }

 protected:
  void DeclareForm(TFormDeclaration& d) override {
    TForm::DeclareForm(d);
    d.Member("medCdDieta", medCdDieta);
    d.Member("btpDieta", btpDieta);
    d.Member("edtOutro", edtOutro);
    d.Member("depData", depData);
    d.Member("sbtImprimir", sbtImprimir);
    d.Member("cdsPesqDieta", cdsPesqDieta);
    d.Member("dtsPesqDieta", dtsPesqDieta);
    d.Method("btpDietaBeforePesq", this, &TfrmFiltro::btpDietaBeforePesq);
    d.Method("btpDietaAfterPesq", this, &TfrmFiltro::btpDietaAfterPesq);
    d.Method("btpDietaCancelPesq", this, &TfrmFiltro::btpDietaCancelPesq);
    d.Method("CtlExit", this, &TfrmFiltro::CtlExit);
    d.Method("CtlChange", this, &TfrmFiltro::CtlChange);
    d.Method("sbtImprimirClick", this, &TfrmFiltro::sbtImprimirClick);
  }

 private:
  static QString name(TObject* o) {
    auto* c = dynamic_cast<TComponent*>(o);
    // A null Sender gives "?" too, since the cast of a null pointer is null.
    return c ? c->Name() : QStringLiteral("?");
  }
};

// The form shown and active, with a recording presenter and pt_BR regional settings.
class ComponentsForm : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the next line replaces the settings; TearDown puts them back for the tests that
    // follow.
    savedSettings = FormatSettings();
    SetRegionalSettings(QLocale(QLocale::Portuguese, QLocale::Brazil));
    // Must come before CreateForm, which needs the definition to build the form.
    TFormDefinitions::Register("TfrmFiltro", QString::fromUtf8(kComponentsForm));
    form.reset(CreateForm<TfrmFiltro>(nullptr));
    form->Show();
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    ASSERT_TRUE(form->medCdDieta->hasFocus());
    // Drops whatever was logged while the form was loaded and shown, so a test sees only its own
    // events.
    form->log.clear();
  }
  void TearDown() override {
    // The form goes first, while the settings it was built with still hold.
    form.reset();
    FormatSettings() = savedSettings;
  }

  TFormatSettings savedSettings;
  // Declared before form, so it is destroyed after it and the form never outlives its presenter.
  TPresenterScope<TRecordingPresenter> ui;
  std::unique_ptr<TfrmFiltro> form;
};

/*
 * Checks that components find each other by name, that owners and owned components stay consistent
 * through deletion, and that a registry creates components by class name. The tests build small
 * trees with makeRoot and makeChild, then ask for names from different places in the tree. A
 * lookup that starts at a component can move outward to its owner's level, while FindComponent
 * looks only at what one component owns.
 */
#include <gtest/gtest.h>

#include <memory>

#include "classlib/base/component.h"

namespace {

// A component that exposes reference resolution the way definitions use it.
class TProbe : public TComponent {
  KVR_COMPONENT(TProbe)

 public:
  using TComponent::TComponent;
  TComponent* Resolve(const QString& name) const { return FindSibling(name); }
};

// The root has no owner, so the unique_ptr is what deletes it, and the rest of the tree with it.
std::unique_ptr<TProbe> makeRoot() {
  auto root = std::make_unique<TProbe>();
  root->SetName("Application");
  return root;
}

// The returned pointer is borrowed: the owner deletes the child unless a test deletes it first.
TProbe* makeChild(TComponent* owner, const QString& name) {
  auto* c = new TProbe(owner);
  c->SetName(name);
  return c;
}

TEST(ComponentReferences, AFormResolvesItsOwnComponentsBeforeItsOwners) {
  auto app = makeRoot();
  TProbe* otherForm = makeChild(app.get(), "frmOutra");
  // Created before the form, so a lookup that began at the application would return this one
  // instead of the menu.
  TProbe* clash = makeChild(app.get(), "pmnPadrao");  // another form's name at the top
  TProbe* form = makeChild(app.get(), "frmTela");
  TProbe* menu = makeChild(form, "pmnPadrao");
  TProbe* panel = makeChild(form, "panlFiltro");

  EXPECT_EQ(form->Resolve("pmnPadrao"), menu);
  EXPECT_EQ(form->Resolve("PMNPADRAO"), menu) << "names match whatever their letter case";
  EXPECT_EQ(panel->Resolve("pmnPadrao"), menu) << "a member resolves among its form's components";
  // The form's own components hold no "frmTela", so the lookup from the panel has to go on beyond
  // them.
  EXPECT_EQ(panel->Resolve("frmTela"), form);
  EXPECT_EQ(form->Resolve("frmOutra"), otherForm);
  EXPECT_NE(form->Resolve("pmnPadrao"), clash);
}

TEST(ComponentReferences, DottedNamesReachSubComponentsAndUnknownNamesAreNamed) {
  auto app = makeRoot();
  TProbe* form = makeChild(app.get(), "frmTela");
  TProbe* query = makeChild(form, "qryFilial");
  TProbe* dataset = makeChild(query, "Query");
  TProbe* field = makeChild(form, "qryFilialCDFILIAL");

  // The first part is found beside the field, the second among the components that the query owns.
  EXPECT_EQ(field->Resolve("qryFilial.Query"), dataset);
  try {
    field->Resolve("qryFilial.Nada");
    FAIL() << "an unknown sub-component must raise";
  } catch (const EDefinitionError& e) {
    // The message has to carry the whole dotted name, not just the part that was missing.
    EXPECT_TRUE(e.Message().contains("qryFilial.Nada")) << e.Message().toStdString();
  }
  EXPECT_THROW(field->Resolve("dtsInexistente"), EDefinitionError);
}

TEST(ComponentOwnership, OwnerDeletesOwnedAndADeletedComponentLeavesItsOwner) {
  auto app = makeRoot();
  TProbe* form = makeChild(app.get(), "frmTela");
  TProbe* a = makeChild(form, "a");
  makeChild(form, "b");
  ASSERT_EQ(form->ComponentCount(), 2);
  // The component must take itself off the form's list here, or the form would delete it a second
  // time.
  delete a;
  EXPECT_EQ(form->ComponentCount(), 1);
  EXPECT_EQ(form->FindComponent("a"), nullptr);
  delete form;
  EXPECT_EQ(app->ComponentCount(), 0);
}

// Names found as a linear search of the owned components in creation order would find them:
// the first of a name, whatever its letter case, through renames and deletions.
TEST(ComponentOwnership, FindComponentFollowsRenamesDeletionsAndTheFirstOfAName) {
  auto form = makeRoot();
  TProbe* first = makeChild(form.get(), "edtCodigo");
  TProbe* second = makeChild(form.get(), "EDTCODIGO");
  TProbe* other = makeChild(form.get(), "lblNome");
  auto* unnamed = new TProbe(form.get());

  EXPECT_EQ(form->FindComponent("edtcodigo"), first);
  // One owned component has no name at this point, and an empty name must not match it.
  EXPECT_EQ(form->FindComponent(""), nullptr);
  first->SetName("edtAntigo");
  EXPECT_EQ(form->FindComponent("edtCodigo"), second) << "the next of the name takes it over";
  EXPECT_EQ(form->FindComponent("EDTANTIGO"), first);
  // Creation order decides, not the order of renaming: the second component held the name
  // meanwhile and loses it again.
  first->SetName("edtCodigo");
  EXPECT_EQ(form->FindComponent("edtCodigo"), first) << "the earlier component keeps the name";
  delete first;
  EXPECT_EQ(form->FindComponent("edtCodigo"), second);
  EXPECT_EQ(form->FindComponent("edtAntigo"), nullptr);
  // The reverse case: a later component takes a name already in use, and the earlier one keeps
  // answering to it.
  unnamed->SetName("lblNome");
  EXPECT_EQ(form->FindComponent("lblNome"), other);
  delete other;
  EXPECT_EQ(form->FindComponent("lblNome"), unnamed);
  // Two components are left by now, and neither may be found through its old name afterwards.
  form->DestroyComponents();
  EXPECT_EQ(form->FindComponent("edtCodigo"), nullptr);
  EXPECT_EQ(form->FindComponent("lblNome"), nullptr);
}

TEST(ComponentRegistry, CreatesByClassNameAndNamesAnUnknownClass) {
  TComponentRegistry::Register("TProbe", [](TComponent* o, QWidget*) { return new TProbe(o); });
  auto app = makeRoot();
  TComponent* c = TComponentRegistry::Create("TProbe", app.get());
  EXPECT_EQ(c->ClassName(), "TProbe");
  EXPECT_EQ(c->Owner(), app.get());
  try {
    TComponentRegistry::Create("TNaoExiste", app.get());
    FAIL();
  } catch (const EDefinitionError& e) {
    EXPECT_TRUE(e.Message().contains("TNaoExiste"));
  }
}

}  // namespace

// The busy indicator: shown and painted at once, counted when nested, harmless to hide.
#include <QWidget>

#include "components_form.h"
#include "contracts/showavi.h"

namespace {

class ShowAvi : public ComponentsForm {
 protected:
  // The depth is global, so shows left open by a test that stopped early are unwound before the
  // form goes away.
  void TearDown() override {
    while (Showavi::Depth() > 0) Showavi::DeactiveShowAvi();
    ComponentsForm::TearDown();
  }
  // Finds the indicator among the application's top-level windows by object name, skipping hidden
  // ones. It needs no form, so it can also be used after the owner is destroyed.
  static QWidget* window() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "ShowAvi" && w->isVisible()) return w;
    return nullptr;
  }
};

TEST_F(ShowAvi, HidingWithNothingShownIsHarmless) {
  Showavi::DeactiveShowAvi();
  Showavi::DeactiveShowAvi();
  EXPECT_FALSE(Showavi::IsShowing());
  EXPECT_EQ(Showavi::Depth(), 0);
  EXPECT_EQ(Showavi::CurrentText(), "");
  EXPECT_EQ(Showavi::CurrentKind(), -1);
}

TEST_F(ShowAvi, ShowsCentredOnTheOwnerWithoutTakingTheFocus) {
  Showavi::ActiveShowAvi(form.get(), 6, "Recebendo clientes do servidor...");
  EXPECT_TRUE(Showavi::IsShowing());
  EXPECT_EQ(Showavi::CurrentText(), "Recebendo clientes do servidor...");
  EXPECT_EQ(Showavi::CurrentKind(), 6);
  QWidget* w = window();
  ASSERT_NE(w, nullptr);
  // A top-level window's geometry is in screen coordinates, so the form's centre has to be mapped
  // to the screen before the two are compared. The tolerance of 2 allows one pixel of rounding per
  // axis.
  const QPoint ownerCentre = form->mapToGlobal(form->rect().center());
  EXPECT_LE((w->geometry().center() - ownerCentre).manhattanLength(), 2);
  EXPECT_TRUE(form->medCdDieta->hasFocus());
  EXPECT_TRUE(form->log.isEmpty());

  Showavi::DeactiveShowAvi();
  EXPECT_FALSE(Showavi::IsShowing());
  EXPECT_EQ(window(), nullptr);
}

TEST_F(ShowAvi, NestedShowsAreCounted) {
  Showavi::ActiveShowAvi(form.get(), 0, "Carregando efetivos...");
  Showavi::ActiveShowAvi(form.get(), 1);
  EXPECT_EQ(Showavi::Depth(), 2);
  EXPECT_EQ(Showavi::CurrentText(), "Aguarde...");
  EXPECT_EQ(Showavi::CurrentKind(), 1);

  // Each show keeps its own text and kind: ending the inner one has to bring back "Carregando
  // efetivos..." and kind 0, not just lower the depth.
  Showavi::DeactiveShowAvi();  // the inner call ends: the outer indicator stays up
  EXPECT_TRUE(Showavi::IsShowing());
  EXPECT_EQ(Showavi::CurrentText(), "Carregando efetivos...");
  EXPECT_EQ(Showavi::CurrentKind(), 0);

  Showavi::DeactiveShowAvi();
  EXPECT_FALSE(Showavi::IsShowing());
  Showavi::DeactiveShowAvi();  // one hide too many
  EXPECT_EQ(Showavi::Depth(), 0);
}

TEST_F(ShowAvi, AnOwnerDestroyedMeanwhileTakesTheWindowAlong) {
  Showavi::ActiveShowAvi(form.get(), 6, "A");
  form.reset();
  EXPECT_FALSE(Showavi::IsShowing());
  // The window went with its owner but the show is still counted, so the two hides below match
  // this show and the next: 1, 2, 1, 0.
  EXPECT_EQ(Showavi::Depth(), 1);
  Showavi::ActiveShowAvi(nullptr, 0, "B");  // without an owner
  EXPECT_TRUE(Showavi::IsShowing());
  Showavi::DeactiveShowAvi();
  Showavi::DeactiveShowAvi();
  EXPECT_FALSE(Showavi::IsShowing());
}

}  // namespace

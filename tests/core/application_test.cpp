// The application object: error display, presenters, cursor, forms it owns.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMdiArea>
#include <stdexcept>

#include "classlib/core/forms.h"
#include "classlib/core/testing/recordingpresenter.h"

namespace {

// Of the three exceptions handed over, EAbort leaves no message, and the standard exception is
// shown by its what() text. Abort() inside SafeCall leaves none either, which is why two entries
// remain.
TEST(ApplicationObject, HandleExceptionShowsTheMessageButNotTheSilentAbort) {
  TPresenterScope<TRecordingPresenter> ui;
  Application()->HandleException(Exception("Filial não cadastrada."));
  Application()->HandleException(EAbort());
  Application()->HandleException(std::runtime_error("falha de rede"));
  EXPECT_FALSE(SafeCall([] { Abort(); }));
  EXPECT_TRUE(SafeCall([] {}));
  EXPECT_EQ(ui->Messages(), (QStringList{"Filial não cadastrada.", "falha de rede"}));
  ASSERT_EQ(ui->Entries.size(), 2u);
  EXPECT_EQ(ui->Entries[0].Type, mtError);
}

// Queued answers are used up in order: the first Confirm takes mrNo, the second finds the queue
// empty and gets yes. A queued modal answer replaces the dialog, so the request's closure must not
// run.
TEST(ApplicationObject, PresenterAnswersConfirmationsAndModalDialogs) {
  TPresenterScope<TRecordingPresenter> ui;
  ui->Answers.push_back(mrNo);
  EXPECT_FALSE(Confirm("Excluir?"));
  EXPECT_TRUE(Confirm("Excluir?"));  // default: yes
  ui->ModalAnswers.push_back(2);
  bool ranReal = false;
  TModalRequest r{"Lookup", "Dieta", {{"rows", 3}}, [&] { ranReal = true; return QVariant(); }};
  EXPECT_EQ(Application()->Presenter().Modal(r), QVariant(2));
  EXPECT_FALSE(ranReal);
  // Two confirmations and one modal request; the latter is therefore entry 2.
  ASSERT_EQ(ui->Entries.size(), 3u);
  EXPECT_EQ(ui->Entries[2].Kind, "Lookup");
  EXPECT_EQ(ui->Entries[2].Text, "Dieta");
}

TEST(ApplicationObject, PresenterScopeRestoresThePrevious) {
  TPresenter* before = &Application()->Presenter();
  {
    TPresenterScope<TRecordingPresenter> ui;
    EXPECT_NE(&Application()->Presenter(), before);
  }
  EXPECT_EQ(&Application()->Presenter(), before);
}

TEST(ApplicationObject, HourglassCursor) {
  Application()->SetCursor(crHourGlass);
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  EXPECT_EQ(Application()->Cursor(), crHourGlass);
  // Qt stacks override cursors, so a second push here would survive the single crDefault below and
  // fail the last check.
  Application()->SetCursor(crHourGlass);
  Application()->SetCursor(crDefault);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

class TfrmOwned : public TForm {
  KVR_COMPONENT(TfrmOwned)
 public:
  using TForm::TForm;
};

TEST(ApplicationObject, CreateFormOwnsTheFormAndPlacesMdiChildren) {
  TFormDefinitions::Register("TfrmOwned", R"(object frmOwned: TfrmOwned
  Caption = 'Filho'
  FormStyle = fsMDIChild
  Left = 30
  Top = 40
  Width = 523
  Height = 400
end)");
  QMdiArea area;
  area.resize(1000, 800);
  // Set before CreateForm, which needs the area to place an fsMDIChild form in a sub window.
  Application()->SetMdiArea(&area);
  TfrmOwned* f = nullptr;
  Application()->CreateForm(f);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Owner(), Application());
  EXPECT_EQ(Application()->FindComponent("frmOwned"), f);
  ASSERT_NE(f->SubWindow(), nullptr);
  EXPECT_EQ(f->SubWindow()->mdiArea(), &area);
  EXPECT_EQ(f->Left(), 30);
  EXPECT_EQ(f->Width(), 523);
  // A sub window counts as visible only when its area is shown as well.
  area.show();
  f->Show();
  EXPECT_TRUE(f->SubWindow()->isVisible());
  f->SetWindowState(wsMinimized);
  EXPECT_EQ(f->WindowState(), wsMinimized);
  f->SetWindowState(wsNormal);
  f->Show();
  EXPECT_EQ(f->WindowState(), wsNormal);
  f->Close();  // an MDI child minimises by default
  EXPECT_EQ(f->WindowState(), wsMinimized);
  // caNone overrides the default action, so the second Close leaves the window in its normal
  // state.
  f->OnClose = [](TObject*, TCloseAction& a) { a = caNone; };
  f->SetWindowState(wsNormal);
  f->Close();
  EXPECT_EQ(f->WindowState(), wsNormal);
  // The application may have taken this form as its main form; the reference is cleared before the
  // form is deleted.
  if (Application()->MainForm() == f) Application()->SetMainForm(nullptr);
  delete f;
  EXPECT_EQ(Application()->FindComponent("frmOwned"), nullptr);
  // The area is a local variable, so the application must let go of it before the test returns.
  Application()->SetMdiArea(nullptr);
}

}  // namespace

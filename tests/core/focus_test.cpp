// The exit/enter chain of a form under real key events.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMdiArea>
#include <QTest>

#include "classlib/core/forms.h"
#include "classlib/core/comctrls.h"
#include "classlib/core/extctrls.h"
#include "classlib/core/stdctrls.h"
#include "classlib/core/testing/recordingpresenter.h"

namespace {

// Two edits with handlers sit in a panel that has the same handlers itself, and a third sits
// outside, so the log shows whether a move crossed the panel's border. edtNome is in the panel but
// no tab stop. The handler names must match those declared in DeclareForm.
const char* kFocusForm = R"(
object frmFocus: TfrmFocus
  Caption = 'Foco'
  Left = 20
  Top = 20
  Width = 400
  Height = 300
  ActiveControl = edt1
  object panA: TPanel
    Left = 0
    Top = 0
    Width = 400
    Height = 100
    Align = alTop
    TabOrder = 0
    OnEnter = CtlEnter
    OnExit = CtlExit
    object edt1: TEdit
      Left = 8
      Top = 8
      Width = 100
      Height = 21
      TabOrder = 0
      OnEnter = CtlEnter
      OnExit = CtlExit
    end
    object edt2: TEdit
      Left = 8
      Top = 40
      Width = 100
      Height = 21
      TabOrder = 1
      OnEnter = CtlEnter
      OnExit = CtlExit
    end
    object edtNome: TEdit
      Left = 120
      Top = 8
      Width = 100
      Height = 21
      TabStop = False
    end
  end
  object edt3: TEdit
    Left = 8
    Top = 120
    Width = 100
    Height = 21
    TabOrder = 1
    OnEnter = CtlEnter
    OnExit = CtlExit
  end
end
)";

// Logs each enter and exit by control name, so a test can compare the whole sequence as one list.
class TfrmFocus : public TForm {
  KVR_COMPONENT(TfrmFocus)
 public:
  using TForm::TForm;
  // Filled through the names given in DeclareForm; the fixture uses them as soon as CreateForm has
  // returned.
  TPanel* panA = nullptr;
  TEdit* edt1 = nullptr;
  TEdit* edt2 = nullptr;
  TEdit* edt3 = nullptr;
  TEdit* edtNome = nullptr;
  QStringList log;
  std::map<QString, std::function<void()>> onExit;  // extra behaviour by control name

  void CtlEnter(TObject* Sender) { log << "enter " + dynamic_cast<TComponent*>(Sender)->Name(); }
  void CtlExit(TObject* Sender) {
    const QString n = dynamic_cast<TComponent*>(Sender)->Name();
    log << "exit " + n;
    // Runs after the log entry, so an exit whose extra behaviour throws or moves the focus is
    // still listed, and in its right place.
    if (auto it = onExit.find(n); it != onExit.end()) it->second();
  }

 protected:
  // Ties the names in the form text to the members and handlers here; a control or handler renamed
  // in one place has to be renamed in the other.
  void DeclareForm(TFormDeclaration& d) override {
    TForm::DeclareForm(d);
    d.Member("panA", panA);
    d.Member("edt1", edt1);
    d.Member("edt2", edt2);
    d.Member("edt3", edt3);
    d.Member("edtNome", edtNome);
    d.Method("CtlEnter", this, &TfrmFocus::CtlEnter);
    d.Method("CtlExit", this, &TfrmFocus::CtlExit);
  }
};

class FocusChain : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before CreateForm, which takes the layout registered under the class name.
    TFormDefinitions::Register("TfrmFocus", QString::fromUtf8(kFocusForm));
    form.reset(CreateForm<TfrmFocus>(nullptr));
    form->Show();
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    ASSERT_TRUE(form->edt1->hasFocus());
    // Showing the form has already put the focus on edt1; the tests start from an empty log.
    form->log.clear();
  }
  void tab(bool back = false) {
    // The key goes to whatever holds the focus at that moment, so repeated calls walk along the
    // tab order.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier);
  }
  // Declared before the form, so it is still in place while the form is destroyed.
  TPresenterScope<TRecordingPresenter> ui;
  std::unique_ptr<TfrmFocus> form;
};

TEST_F(FocusChain, TabInsideThePanelFiresNoPanelEvents) {
  tab();
  EXPECT_TRUE(form->edt2->hasFocus());
  EXPECT_EQ(form->ActiveControl(), form->edt2);
  // Both edits share panA as container, so the panel is neither left nor entered.
  EXPECT_EQ(form->log, (QStringList{"exit edt1", "enter edt2"}));
}

TEST_F(FocusChain, LeavingThePanelFiresInnerExitThenThePanels) {
  tab();
  tab();  // edtNome is no tab stop: straight out of the panel
  EXPECT_TRUE(form->edt3->hasFocus());
  // The log spans both tabs. On the way out the inner control comes before its container; on the
  // way back, below, the container is entered first.
  EXPECT_EQ(form->log, (QStringList{"exit edt1", "enter edt2", "exit edt2", "exit panA", "enter edt3"}));
  form->log.clear();
  tab(true);
  EXPECT_TRUE(form->edt2->hasFocus());
  EXPECT_EQ(form->log, (QStringList{"exit edt3", "enter panA", "enter edt2"}));
}

// edt3 is last in the form's order, so Tab goes on to the first stop of the first container and
// enters panA on the way.
TEST_F(FocusChain, TabWrapsAroundTheForm) {
  form->edt3->SetFocus();
  form->log.clear();
  tab();
  EXPECT_TRUE(form->edt1->hasFocus());
  EXPECT_EQ(form->log, (QStringList{"exit edt3", "enter panA", "enter edt1"}));
}

TEST_F(FocusChain, AnotherWindowAndItsReturnFireNothing) {
  // A plain Qt window outside the form takes activation and even a key. The form must neither
  // treat that as leaving edt1 nor treat its return as entering it.
  QLineEdit other;
  other.setWindowTitle("other");
  other.show();
  QApplication::setActiveWindow(&other);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  other.setFocus();
  QTest::keyClick(&other, Qt::Key_X);
  QApplication::setActiveWindow(form.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  EXPECT_TRUE(form->edt1->hasFocus());
  EXPECT_TRUE(form->log.isEmpty()) << form->log.join(", ").toStdString();
}

TEST_F(FocusChain, AMessageShownByAHandlerFiresNothing) {
  // The recording presenter stands for the modal box; a real window takes the focus too.
  QLineEdit box;
  // Called while edt1's exit handler is still running: another window takes the activation and
  // gives it back in the middle of the chain. The move to edt2 must still finish, with each event
  // logged once.
  ui->OnMessage = [&](const TRecordingPresenter::Entry&) {
    box.show();
    QApplication::setActiveWindow(&box);
    (void)QTest::qWaitForWindowActive(&box);
    QApplication::setActiveWindow(form.get());
    (void)QTest::qWaitForWindowActive(form.get());
  };
  form->onExit["edt1"] = [] { ShowMessage("Aviso"); };
  tab();
  EXPECT_TRUE(form->edt2->hasFocus());
  EXPECT_EQ(form->log, (QStringList{"exit edt1", "enter edt2"}));
  EXPECT_EQ(ui->Messages(), QStringList{"Aviso"});
}

// The throw stops the move before edt2 is entered. The focus is back on edt1 without an enter
// event, and the text reaches the presenter because a key event has no caller to catch it.
TEST_F(FocusChain, ExceptionInExitKeepsTheFocusOnTheControlLeft) {
  form->onExit["edt1"] = [] { throw Exception("Filial deve ser informada."); };
  tab();
  EXPECT_TRUE(form->edt1->hasFocus());
  EXPECT_EQ(form->ActiveControl(), form->edt1);
  EXPECT_EQ(form->log, QStringList{"exit edt1"});
  EXPECT_EQ(ui->Messages(), QStringList{"Filial deve ser informada."});
}

TEST_F(FocusChain, ExceptionInAContainerExitGoesBackToTheInnerControl) {
  form->edt2->SetFocus();
  form->log.clear();
  // Here the inner exit succeeds and the container's fails. The focus must go back to edt2, the
  // control that was left, not to the first one in the panel.
  form->onExit["panA"] = [] { Abort(); };
  tab();
  EXPECT_TRUE(form->edt2->hasFocus());
  EXPECT_EQ(form->log, (QStringList{"exit edt2", "exit panA"}));
  EXPECT_TRUE(ui->Messages().isEmpty());  // the silent abort
  // Leaving again runs the whole chain again.
  form->onExit.clear();
  form->log.clear();
  tab();
  EXPECT_TRUE(form->edt3->hasFocus());
  // The exit of edt2 fires again although it ran in the failed attempt: a refused move leaves the
  // control entered.
  EXPECT_EQ(form->log, (QStringList{"exit edt2", "exit panA", "enter edt3"}));
}

TEST_F(FocusChain, ExceptionAfterSetFocusLeavesTheFocusWhereTheHandlerPutIt) {
  form->edt2->SetFocus();
  form->log.clear();
  form->onExit["panA"] = [this] {
    // The handler picks its own target before it throws, so the focus stays on edt1 and does not
    // return to edt2. There is an enter for edt1 but none for panA, since the panel was not
    // successfully left.
    form->edt1->SetFocus();
    throw Exception("Cliente deve ser informado.");
  };
  tab();
  EXPECT_TRUE(form->edt1->hasFocus());
  EXPECT_EQ(form->ActiveControl(), form->edt1);
  EXPECT_EQ(form->log, (QStringList{"exit edt2", "exit panA", "enter edt1"}));
  EXPECT_EQ(ui->Messages(), QStringList{"Cliente deve ser informado."});
}

TEST_F(FocusChain, AnExitHandlerSendingTheFocusOutOfThePanelStillLeavesThePanel) {
  // Tabbing out with the handler focusing the very target, and moving inside the panel
  // with the handler sending the focus out of it.
  const std::function<void()> moves[] = {[this] { tab(); }, [this] { form->edt1->SetFocus(); }};
  for (const auto& move : moves) {
    // Each round starts on edt2 with an empty log, which makes the expected sequence the same for
    // both moves.
    form->edt2->SetFocus();
    form->log.clear();
    // The nested SetFocus decides the target. In the second round the move itself aimed at edt1
    // inside the panel, yet panA must be exited, and in both rounds each event may appear only
    // once.
    form->onExit["edt2"] = [this] { form->edt3->SetFocus(); };
    move();
    EXPECT_TRUE(form->edt3->hasFocus());
    EXPECT_EQ(form->ActiveControl(), form->edt3);
    EXPECT_EQ(form->log, (QStringList{"exit edt2", "exit panA", "enter edt3"}));
    form->onExit.clear();
  }
}

TEST_F(FocusChain, SetFocusFromCodeRunsTheChain) {
  form->edt3->SetFocus();
  EXPECT_TRUE(form->edt3->hasFocus());
  EXPECT_TRUE(form->edt3->Focused());
  // From code the chain is the same as by key, with the panel exited on the way to edt3.
  EXPECT_EQ(form->log, (QStringList{"exit edt1", "exit panA", "enter edt3"}));
  form->log.clear();
  form->edt3->SetFocus();  // already there
  EXPECT_TRUE(form->log.isEmpty());
}

TEST_F(FocusChain, DisabledAndHiddenControlsAreSkipped) {
  // With edt2 disabled and edtNome no tab stop, a single Tab from edt1 already leaves the panel.
  form->edt2->SetEnabled(false);
  tab();
  EXPECT_TRUE(form->edt3->hasFocus());
  form->panA->SetVisible(false);
  form->log.clear();
  tab();
  EXPECT_TRUE(form->edt3->hasFocus());  // the only one left
  // edt1 itself was not touched; it cannot take the focus because its parent is hidden.
  EXPECT_FALSE(form->edt1->CanFocus());
}

TEST(FocusMdi, AnotherChildWindowFiresNothing) {
  TFormDefinitions::Register("TfrmFocus", QString::fromUtf8(kFocusForm));
  TPresenterScope<TRecordingPresenter> ui;
  QMdiArea area;
  area.resize(900, 700);
  // The area belongs to the application object and outlives this test's locals unless it is reset,
  // which the last line does after both forms are gone.
  Application()->SetMdiArea(&area);
  std::unique_ptr<TfrmFocus> a(CreateForm<TfrmFocus>(nullptr));
  std::unique_ptr<TfrmFocus> b(CreateForm<TfrmFocus>(nullptr));
  a->SetFormStyle(fsMDIChild);
  b->SetFormStyle(fsMDIChild);
  area.show();
  a->Show();
  b->Show();
  QApplication::setActiveWindow(&area);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&area));
  ASSERT_NE(a->SubWindow(), nullptr);
  a->BringToFront();
  a->edt2->SetFocus();
  ASSERT_TRUE(a->edt2->hasFocus());
  a->log.clear();
  b->BringToFront();
  b->edt1->SetFocus();
  a->BringToFront();
  // Activation changes may still be queued; they have to be delivered before the log is judged.
  QApplication::processEvents();
  EXPECT_TRUE(a->log.isEmpty()) << a->log.join(", ").toStdString();
  // Each form keeps its own active control, so the focus moving to the other child leaves this one
  // at edt2.
  EXPECT_EQ(a->ActiveControl(), a->edt2);
  a.reset();
  b.reset();
  Application()->SetMdiArea(nullptr);
}

}  // namespace

namespace {

// edtGrade lies three containers deep (pgc, tsh, scb), each with both handlers. The page control
// is no tab stop itself, so Tab goes straight to the inner edit. edtFiltro has only an exit
// handler, so coming back to it logs nothing.
const char* kNestedForm = R"(
object frmNested: TfrmNested
  Width = 500
  Height = 400
  ActiveControl = edtFiltro
  object edtFiltro: TEdit
    Left = 8
    Top = 8
    TabOrder = 0
    OnExit = CtlExit
  end
  object pgc: TPageControl
    Top = 40
    Width = 500
    Height = 300
    TabOrder = 1
    TabStop = False
    ActivePage = tsh
    OnEnter = CtlEnter
    OnExit = CtlExit
    object tsh: TTabSheet
      Caption = 'Efetivo'
      OnEnter = CtlEnter
      OnExit = CtlExit
      object scb: TScrollBox
        Align = alClient
        BorderStyle = bsNone
        OnEnter = CtlEnter
        OnExit = CtlExit
        object edtGrade: TEdit
          Left = 0
          Top = 0
          OnEnter = CtlEnter
          OnExit = CtlExit
        end
      end
    end
    object tsh2: TTabSheet
      Caption = 'Outro'
      TabVisible = False
    end
  end
end
)";

// Same logging as TfrmFocus, but without extra exit behaviour.
class TfrmNested : public TForm {
  KVR_COMPONENT(TfrmNested)
 public:
  using TForm::TForm;
  TEdit* edtFiltro = nullptr;
  TEdit* edtGrade = nullptr;
  TPageControl* pgc = nullptr;
  TScrollBox* scb = nullptr;
  QStringList log;
  void CtlEnter(TObject* s) { log << "enter " + dynamic_cast<TComponent*>(s)->Name(); }
  void CtlExit(TObject* s) { log << "exit " + dynamic_cast<TComponent*>(s)->Name(); }

 protected:
  // The sheets have no member here, yet tsh still logs, because its handlers are bound by name and
  // not through a pointer.
  void DeclareForm(TFormDeclaration& d) override {
    TForm::DeclareForm(d);
    d.Member("edtFiltro", edtFiltro);
    d.Member("edtGrade", edtGrade);
    d.Member("pgc", pgc);
    d.Member("scb", scb);
    d.Method("CtlEnter", this, &TfrmNested::CtlEnter);
    d.Method("CtlExit", this, &TfrmNested::CtlExit);
  }
};

TEST(FocusNested, EnteringAndLeavingNestedContainers) {
  TFormDefinitions::Register("TfrmNested", QString::fromUtf8(kNestedForm));
  TPresenterScope<TRecordingPresenter> ui;
  std::unique_ptr<TfrmNested> f(CreateForm<TfrmNested>(nullptr));
  // tsh2 counts as a page although its tab is hidden; Qt's own count() sees only the shown tab.
  EXPECT_EQ(f->pgc->PageCount(), 2);
  EXPECT_EQ(f->pgc->count(), 1);  // the hidden tab is not shown
  EXPECT_EQ(f->edtGrade->Parent(), f->scb);
  f->Show();
  QApplication::setActiveWindow(f.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(f.get()));
  ASSERT_TRUE(f->edtFiltro->hasFocus());
  QTest::keyClick(f->edtFiltro, Qt::Key_Tab);
  EXPECT_TRUE(f->edtGrade->hasFocus());
  // Containers are entered from the outside in; the Tab below leaves them in the opposite order as
  // it wraps round to edtFiltro.
  EXPECT_EQ(f->log, (QStringList{"exit edtFiltro", "enter pgc", "enter tsh", "enter scb", "enter edtGrade"}));
  f->log.clear();
  QTest::keyClick(f->edtGrade, Qt::Key_Tab);
  EXPECT_TRUE(f->edtFiltro->hasFocus());
  EXPECT_EQ(f->log, (QStringList{"exit edtGrade", "exit scb", "exit tsh", "exit pgc"}));
}

}  // namespace

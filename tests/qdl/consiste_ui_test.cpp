/*
 * Checks the Consiste helpers that report to the user or act on controls: a message that can
 * abort, the unpacking of a server reply, and the disabling of everything inside a panel. Where a
 * message is expected, a recording presenter takes it, so the test can read it back and no dialog
 * waits for an answer. The panel tests work on a small tree of controls that is never shown.
 */
#include <gtest/gtest.h>

#include "classlib/core/extctrls.h"
#include "classlib/core/stdctrls.h"
#include "classlib/core/testing/recordingpresenter.h"
#include "suite/qdl/consiste.h"

namespace {

// The second argument decides only whether EAbort follows; the text is shown either way.
TEST(MensErro, ShowsTheTextThenAbortsSilently) {
  TPresenterScope<TRecordingPresenter> ui;
  EXPECT_THROW(Consiste::MensErro("Filial deve ser informada.", true), EAbort);
  EXPECT_NO_THROW(Consiste::MensErro("Só um aviso.", false));
  EXPECT_EQ(ui->Messages(), (QStringList{"Filial deve ser informada.", "Só um aviso."}));
  EXPECT_EQ(ui->Entries.front().Type, mtError);
}

TEST(CheckResultServ, OpensTheEnvelope) {
  // The reply is a list of a success flag and a payload. This payload is itself a list, and it
  // must come back whole; a Null payload after a true flag is a valid result, not a failure.
  const Variant payload(QList<Variant>{Variant("0001"), Variant(12.5)});
  EXPECT_EQ(Consiste::CheckResultServ(Variant(QList<Variant>{true, payload}), true, 0), payload);
  EXPECT_TRUE(Consiste::CheckResultServ(Variant(QList<Variant>{true, Variant::Null()})).IsNull());

  // A refusal with an empty or Null reason gets a general text. The flag must be a real boolean
  // and the payload must be present, so the text "true" or a list holding only true counts as an
  // invalid reply.
  struct Case {
    Variant result;
    const char* raised;
  } const failures[] = {
      {Variant(QList<Variant>{false, Variant("Cliente bloqueado.")}), "Cliente bloqueado."},
      {Variant(QList<Variant>{false, Variant("")}),
       "O servidor de aplicação recusou a operação sem informar o motivo."},
      {Variant(QList<Variant>{false, Variant::Null()}),
       "O servidor de aplicação recusou a operação sem informar o motivo."},
      {Variant("ok"), "Resposta inválida do servidor de aplicação."},
      {Variant(), "Resposta inválida do servidor de aplicação."},
      {Variant(QList<Variant>{Variant("true"), Variant(1)}), "Resposta inválida do servidor de aplicação."},
      {Variant(QList<Variant>{true}), "Resposta inválida do servidor de aplicação."},
  };
  for (const Case& c : failures) {
    try {
      Consiste::CheckResultServ(c.result, true, 0);
      ADD_FAILURE() << "no error for " << c.raised;
    } catch (const EAbort&) {
      ADD_FAILURE() << "silent abort for " << c.raised;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), QString::fromUtf8(c.raised));
    }
  }
}

// With raising off, the same refusal goes to the presenter and the caller gets an empty Variant,
// so it must not take the result for a payload.
TEST(CheckResultServ, WithoutRaisingShowsTheFailure) {
  TPresenterScope<TRecordingPresenter> ui;
  const Variant r = Consiste::CheckResultServ(Variant(QList<Variant>{false, Variant("Recusado.")}), false, 0);
  EXPECT_TRUE(r.IsEmpty());
  EXPECT_EQ(ui->Messages(), QStringList{"Recusado."});
}

// The tree is two levels deep: code, nameBox and inner sit in the panel, and innerCode sits in
// inner. That lets the tests see whether nested controls are reached.
class SetChildEnabledTest : public ::testing::Test {
 protected:
  SetChildEnabledTest() {
    for (TWinControl* c : std::initializer_list<TWinControl*>{code, nameBox, inner})
      c->SetParent(panel);
    innerCode->SetParent(inner);
    nameBox->SetEnabled(false);  // display-only, as the name boxes beside the codes
  }
  // Must stay above the controls, whose initializers pass it as their owner.
  TComponent owner;
  TPanel* panel = new TPanel(&owner);
  TEdit* code = new TEdit(&owner);
  TEdit* nameBox = new TEdit(&owner);
  TPanel* inner = new TPanel(&owner);
  TEdit* innerCode = new TEdit(&owner);
};

// The panel itself stays enabled; only what is inside it changes. The second disabling call finds
// everything already off and must not take that as the state to restore, or the final call would
// leave code and inner disabled.
TEST_F(SetChildEnabledTest, DisablesEveryControlInsideAndEnablesThemAgain) {
  Consiste::SetChildEnabled(panel, false);
  EXPECT_TRUE(panel->Enabled());
  EXPECT_FALSE(code->Enabled());
  EXPECT_FALSE(inner->Enabled());
  EXPECT_FALSE(innerCode->Enabled());
  Consiste::SetChildEnabled(panel, false);  // edit then insert: still one way back
  Consiste::SetChildEnabled(panel, true);
  EXPECT_TRUE(code->Enabled());
  EXPECT_TRUE(inner->Enabled());
  EXPECT_TRUE(innerCode->Enabled());
  EXPECT_FALSE(nameBox->Enabled());  // it was off before: it stays off
}

// Nothing was disabled by an earlier call, so there is nothing to restore, and nameBox must not be
// switched on.
TEST_F(SetChildEnabledTest, EnablingFirstLeavesTheControlsAsTheyAre) {
  Consiste::SetChildEnabled(panel, true);
  EXPECT_TRUE(code->Enabled());
  EXPECT_FALSE(nameBox->Enabled());
  Consiste::SetChildEnabled(nullptr, false);  // harmless
}

TEST_F(SetChildEnabledTest, AControlDeletedMeanwhileIsSkipped) {
  Consiste::SetChildEnabled(panel, false);
  // Deleted between the two calls, so the state remembered from the first must not lead the second
  // to a control that is gone.
  delete innerCode;
  Consiste::SetChildEnabled(panel, true);
  EXPECT_TRUE(code->Enabled());
}

}  // namespace

// The screen shell: its definition, datasets and message table, the single instance and
// what its creation does, against a real kvr-appserver and a real local database.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTest>

#include "classlib/core/definition.h"
#include "classlib/core/testing/recordingpresenter.h"
#include "classlib/db/dbctrls.h"
#include "classlib/db/dbgrids.h"
#include "screen/cli_kvr21500.h"
#include "screen/cli_kvr21500_module.h"
#include "suite/ger/adoibquery.h"
#include "suite/ger/dtmdbgeral.h"
#include "suite/net/netconnection.h"
#include "suite/qdl/btnpesquisa.h"
#include "suite/qdl/dateeditplus.h"
#include "suite/qdl/quadrel.h"
#include "suite/qdl/showavi.h"
#include "tests/common/screenenv.h"

// Readable texts in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
// Qt's types live in the global namespace, and the test library finds a PrintTo through the
// argument's namespace, so these overloads stand outside the unnamed namespace below. A rectangle
// at 3,8 that is 493 wide and 127 high prints as "3,8 493x127".
inline void PrintTo(const QRect& r, std::ostream* os) {
  *os << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
}

namespace {

// One server process shared by the tests of this program. The pointer is set by ServerEnvironment
// before the first test and is null again after the last, so code that runs outside the tests must
// not follow it.
TAppServerProcess* server = nullptr;

// Ties the server's life to the whole run instead of to one test: the test library calls SetUp
// once before the first test and TearDown once after the last. Tests therefore share the server's
// state, and one that changed its data would be felt by those after it.
class ServerEnvironment : public ::testing::Environment {
 public:
  // A server that does not start is not reported here. ScreenTest::SetUp asks Started() for each
  // test and prints Error() with the failure.
  void SetUp() override { server = new TAppServerProcess; }
  void TearDown() override {
    delete server;
    // Back to null so that the check in ScreenTest::SetUp would fail cleanly instead of reading a
    // deleted object.
    server = nullptr;
  }
};
// Runs during static initialisation, so the environment is registered before the tests start. The
// test library takes ownership of the object and deletes it. The variable exists just to make the
// call, hence the attribute.
[[maybe_unused]] auto* const serverEnvironment =
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// The host's side: an MDI frame as main form, the suite's settings, the local database,
// the package's module initialised, a presenter that records what the user would see.
class ScreenTest : public ::testing::Test {
 protected:
  // The order matters: the settings give the path of the local database, the database is open
  // before a screen can query it, and the main form is shown with its MDI area before a screen is
  // created as its child. The module is initialised last, and the screen itself is left to each
  // test.
  void SetUp() override {
    // A fatal failure here skips the test's body. The conditional in the message is needed because
    // the message is built exactly when the check fails, which includes the case of a null server.
    ASSERT_TRUE(server && server->Started()) << (server ? server->Error() : QString()).toStdString();
    settings_ = std::make_unique<TSuiteSettings>(server->Host(), server->Port());
    dtmDBGeral().Open(QStringLiteral("sqlite:") + settings_->LocalDatabase());
    dtmDBGeral().CriaFilial();
    frame_ = std::make_unique<TForm>();
    frame_->SetFormStyle(fsMDIForm);
    // A fixed size, so that the room for MDI children does not depend on the desktop's default for
    // new windows.
    frame_->resize(1000, 700);
    Application()->SetMainForm(frame_.get());
    frame_->Show();
    Cli_kvr21500::Initialization();
  }

  // Undoes SetUp from the inside out: first the screen, then the module, the main form, the
  // database and last the settings that named the database.
  void TearDown() override {
    // The screen belongs to Application and not to the frame, so destroying the frame would not be
    // a substitute for this. Where a test has created none, or has deleted it already, the pointer
    // is null and the delete does nothing.
    delete frmEfeFatHosp;
    Cli_kvr21500::Finalization();
    // Comes before the frame is destroyed, so Application does not keep a pointer to a dead form.
    Application()->SetMainForm(nullptr);
    frame_.reset();
    dtmDBGeral().Close();
    settings_.reset();
    // The format settings are global to the process. A test that switches to another locale would
    // otherwise change the date and number texts that later tests compare.
    FormatSettings() = savedFormat_;
  }

  // Counts in Application's component list instead of looking at frmEfeFatHosp, so it also finds
  // an instance that the global pointer no longer refers to. That is how a leaked second screen or
  // a half-built one would show.
  static int ScreenCount() {
    int n = 0;
    for (int i = 0; i < Application()->ComponentCount(); ++i)
      if (Application()->Components(i)->ClassName() == QLatin1String("TfrmEfeFatHosp")) ++n;
    return n;
  }

  std::unique_ptr<TSuiteSettings> settings_;
  std::unique_ptr<TForm> frame_;
  // As a member it exists before SetUp runs and until after TearDown. The test library builds a
  // new fixture object for each test, so a test starts with no recorded messages and can compare
  // exact counts.
  TPresenterScope<TRecordingPresenter> ui_;
  // A copy taken when the fixture is built, before the test's body can change the settings.
  TFormatSettings savedFormat_ = FormatSettings();
};

// --- the single instance -----------------------------------------------------------------

TEST_F(ScreenTest, OpeningTwiceShowsTheSameInstance) {
  // The starting condition: a flag left set by an earlier test would make the following checks
  // meaningless, since the first call has to be a real creation.
  EXPECT_FALSE(boFormCriado);
  CriaEfeFatHosp();
  TfrmEfeFatHosp* const first = frmEfeFatHosp;
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(boFormCriado);
  // This ownership is what ScreenCount relies on when it searches Application's components.
  EXPECT_EQ(first->Owner(), Application());
  CriaEfeFatHosp();
  // The pointer and the count are both needed: an equal pointer shows which instance is current,
  // and the count shows that no second one was built beside it.
  EXPECT_EQ(frmEfeFatHosp, first);
  EXPECT_EQ(ScreenCount(), 1);
  // The cursor is an hourglass while the screen is being created, as the failed connect's test
  // observes, and has to be put back on the way out.
  EXPECT_EQ(Application()->Cursor(), crDefault);
  EXPECT_TRUE(ui_->Messages().isEmpty()) << ui_->Messages().join('\n').toStdString();
}

// Covers the second call's other duty: besides not creating anything, it restores the window and
// activates it.
TEST_F(ScreenTest, AMinimisedScreenComesBackNormalAndInFront) {
  CriaEfeFatHosp();
  ASSERT_NE(frmEfeFatHosp->SubWindow(), nullptr);
  EXPECT_EQ(frmEfeFatHosp->SubWindow()->mdiArea(), frame_->MdiArea());

  frmEfeFatHosp->SetWindowState(wsMinimized);
  // A second MDI child takes the activation away. Without it the screen could still be the active
  // window, and the check for "in front" would pass with nothing done. It is a local, so it is
  // gone before TearDown destroys the frame.
  TForm other;
  other.SetFormStyle(fsMDIChild);
  other.Show();
  // Confirms the setup before the call under test: showing the other child has neither restored
  // the screen nor left it active.
  ASSERT_EQ(frmEfeFatHosp->WindowState(), wsMinimized);
  ASSERT_EQ(frame_->MdiArea()->activeSubWindow(), other.SubWindow());

  CriaEfeFatHosp();
  EXPECT_EQ(frmEfeFatHosp->WindowState(), wsNormal);
  EXPECT_EQ(frame_->MdiArea()->activeSubWindow(), frmEfeFatHosp->SubWindow());
  EXPECT_EQ(ScreenCount(), 1);
}

// Differs from the case above in that the window is hidden as well as minimised, so the second
// call has two states to undo.
TEST_F(ScreenTest, AScreenMinimisedThenClosedComesBackNormal) {
  CriaEfeFatHosp();
  frmEfeFatHosp->SetWindowState(wsMinimized);
  ASSERT_EQ(frmEfeFatHosp->WindowState(), wsMinimized);
  frmEfeFatHosp->Close();
  // Close hides this screen and does not destroy it: the same object is still asked for its window
  // here, and the next call shows it again.
  ASSERT_FALSE(frmEfeFatHosp->SubWindow()->isVisible());

  CriaEfeFatHosp();
  EXPECT_TRUE(frmEfeFatHosp->SubWindow()->isVisible());
  EXPECT_EQ(frmEfeFatHosp->WindowState(), wsNormal);
  // The form's own state and the flag of the Qt window around it are read separately, because one
  // could say normal while the other still shows the window minimised.
  EXPECT_FALSE(frmEfeFatHosp->SubWindow()->windowState() & Qt::WindowMinimized);
  EXPECT_EQ(frame_->MdiArea()->activeSubWindow(), frmEfeFatHosp->SubWindow());
}

// The creation is made to fail by a definition that ties OnShow to a handler the class does not
// declare. Loading it throws, and the checks then ask that cursor, pointer, flag and instance
// count are as if the call had never been made.
TEST_F(ScreenTest, AFailedCreationLeavesNothingAndTheNextOneTriesAgain) {
  // Registered under the screen's own name, so the next creation reads this text in place of the
  // normal definition until Unregister takes it away.
  TFormDefinitions::Register(QStringLiteral("TfrmEfeFatHosp"),
                             QStringLiteral("inherited frmEfeFatHosp: TfrmEfeFatHosp(TfrmPadraoGrid)\n"
                                            "  OnShow = FormMostrada\n"
                                            "end\n"));
  // A try block in place of a throw assertion, because the text of the exception is examined too:
  // it has to name the missing handler, which rules out a failure for some other reason.
  try {
    CriaEfeFatHosp();
    ADD_FAILURE() << "the creation should have failed";
  } catch (const EDefinitionError& e) {
    EXPECT_TRUE(e.Message().contains(QLatin1String("FormMostrada"))) << e.what();
  }
  // Needed before the second attempt, which would fail in the same way with this definition still
  // registered.
  TFormDefinitions::Unregister(QStringLiteral("TfrmEfeFatHosp"));
  EXPECT_EQ(Application()->Cursor(), crDefault);
  // Pointer, flag and count have to agree. A flag left true would make the next call treat a
  // screen that does not exist as the one to show.
  EXPECT_EQ(frmEfeFatHosp, nullptr);
  EXPECT_FALSE(boFormCriado);
  EXPECT_EQ(ScreenCount(), 0);

  CriaEfeFatHosp();
  ASSERT_NE(frmEfeFatHosp, nullptr);
  EXPECT_TRUE(boFormCriado);
  EXPECT_EQ(ScreenCount(), 1);
  // A filled branch code shows that the second attempt ran the whole creation with the normal
  // definition, and did not merely produce an object.
  EXPECT_EQ(frmEfeFatHosp->medCdFilial->Text(), "0001");
}

// The counterpart of the failed definition: a connect error is not a failed creation. The user
// sees one message, the screen stays usable and counts as created, and the fields that depend on
// the connect remain empty.
TEST_F(ScreenTest, AFailedConnectIsShownAndLeavesTheBranchUnfilled) {
  const TDeadPort dead;
  ASSERT_NE(dead.Port(), 0);
  // Replaces what SetUp wrote. It takes effect because the connection reads the settings just
  // before it connects, and no screen exists yet.
  settings_->Write(QStringLiteral("127.0.0.1"), dead.Port());
  // Starts at a value that is not the expected cursor, so a callback that never ran would fail the
  // check below.
  int cursorMeanwhile = 1;
  bool busyMeanwhile = false;
  // Called while the creation is still under way, at the moment the message would be on screen. It
  // is the one point where the test can see the cursor and the busy window in between, since both
  // are back to normal once the call returns.
  ui_->OnMessage = [&](const TRecordingPresenter::Entry&) {
    cursorMeanwhile = Application()->Cursor();
    busyMeanwhile = Showavi::IsShowing();
  };

  CriaEfeFatHosp();  // the error is the creation handler's: shown, and the screen exists

  // Fatal, because the next two checks index the first message.
  ASSERT_EQ(ui_->Messages().size(), 1);
  EXPECT_TRUE(ui_->Messages().at(0).contains(QLatin1String("conectar"))) << ui_->Messages().at(0).toStdString();
  EXPECT_EQ(ui_->Entries.at(0).Type, mtError);
  // During the message the hourglass is still on but the busy window has already gone, so it
  // cannot cover the error.
  EXPECT_EQ(cursorMeanwhile, crHourGlass);
  EXPECT_FALSE(busyMeanwhile);
  EXPECT_FALSE(Showavi::IsShowing());
  EXPECT_EQ(Application()->Cursor(), crDefault);
  ASSERT_NE(frmEfeFatHosp, nullptr);
  // True here and false after a failed definition: this screen exists, and the next call must show
  // it instead of creating another.
  EXPECT_TRUE(boFormCriado);
  EXPECT_FALSE(frmEfeFatHosp->netEfeFatHosp->Connected());
  EXPECT_EQ(frmEfeFatHosp->medCdFilial->Text(), "");
  EXPECT_EQ(frmEfeFatHosp->edtNmFilial->Text(), "");
  // Zero is the empty date, so a failed connect does not leave some default date that could be
  // taken for the branch's.
  EXPECT_EQ(frmEfeFatHosp->depDataFatu->GetDate(), 0);
  EXPECT_TRUE(frmEfeFatHosp->isVisible());
}

// --- the state right after creation ------------------------------------------------------

TEST_F(ScreenTest, AfterCreationTheBranchItsNameAndDateAreFilled) {
  CriaEfeFatHosp();
  TfrmEfeFatHosp* const f = frmEfeFatHosp;
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(ui_->Messages().isEmpty()) << ui_->Messages().join('\n').toStdString();

  EXPECT_TRUE(f->netEfeFatHosp->Connected());
  // Host and port are not set by the test: they reach the connection from the suite's settings,
  // which SetUp filled from the running server.
  EXPECT_EQ(f->netEfeFatHosp->Host, server->Host());
  EXPECT_EQ(f->netEfeFatHosp->Port, server->Port());
  EXPECT_FALSE(Showavi::IsShowing());

  EXPECT_EQ(f->medCdFilial->Text(), "0001");
  // The local branch lookup gives "Matriz São Paulo" for the same code 0001, as the filter's test
  // shows, so the name tells which of the two ways filled the field.
  EXPECT_EQ(f->edtNmFilial->Text(), "Filial Centro");  // after the code's change emptied it
  EXPECT_EQ(f->depDataFatu->GetDate(), EncodeDate(2026, 12, 18));
  EXPECT_EQ(f->cbbEfetivos->ItemIndex(), 0);
  EXPECT_EQ(f->cbbEfetivos->Text(), "Data");
  // Page 0 belongs to item 0 of the combo. The two are matched by position, and both have to start
  // at the same index.
  EXPECT_EQ(f->nbkFiltro->PageIndex(), 0);
  EXPECT_EQ(f->ActiveControl(), f->medCdFilial);

  // The list's type is spelled out because masked and plain edits are different pointer types,
  // from which a bare braced list could not deduce one. lblDsDieta is an edit too, in spite of its
  // prefix.
  for (TCustomEdit* e : std::initializer_list<TCustomEdit*>{f->medCdCliente, f->edtNmCliente,
                                                           f->medCdServico, f->edtNmServico,
                                                           f->medCdDieta, f->lblDsDieta})
    EXPECT_EQ(e->Text(), "") << e->Name().toStdString();
  // No mask yet, since the right one depends on the kind of client and is put on when the field is
  // left.
  EXPECT_FALSE(f->medCdCliente->IsMasked());

  // Creation has connected but opened none of these datasets. The branch query is checked apart
  // from them because it is a wrapper: the dataset is the object its Query() returns.
  for (TDataSet* d : std::initializer_list<TDataSet*>{f->cdsPesqCliente, f->cdsPesqServ,
                                                     f->cdsEfetData, f->cdsPesqDieta,
                                                     f->cdsAuxValidacoes, f->cdsMaiorData,
                                                     f->cdsMaiorApu})
    EXPECT_FALSE(d->Active()) << d->Name().toStdString();
  EXPECT_FALSE(f->qryFilial->Active());

  // These values belong to the module and not to the screen object, so they could carry something
  // over from an earlier screen. The checks ask that a new screen starts with no date, no pending
  // deletion and no last client.
  EXPECT_EQ(dtMaiorData, 0);
  EXPECT_FALSE(boDeleta);
  EXPECT_TRUE(stUltCliente.isEmpty());
  EXPECT_EQ(Application()->Cursor(), crDefault);
}

// A screen whose mode handlers count their calls: the creation selects "Data" in code,
// which runs neither the combo's change nor the notebook's page change.
class TCountingScreen : public TfrmEfeFatHosp {
 public:
  // This class is created directly and not through CriaEfeFatHosp, so it sets the global pointer
  // itself. Code that reaches the screen through that pointer then finds this instance, and
  // TearDown would delete it if the test stopped early.
  explicit TCountingScreen(TComponent* owner) : TfrmEfeFatHosp(owner) { frmEfeFatHosp = this; }
  int comboChanges = 0;
  int pageChanges = 0;

 protected:
  void DeclareForm(TFormDeclaration& d) override {
    // The base declares its components and handlers first, and the two names are then declared
    // again, so that the counting versions are the ones the definition's events are tied to. In
    // the reverse order the base's handlers would be the later ones.
    TfrmEfeFatHosp::DeclareForm(d);
    d.Handler(QStringLiteral("cbbEfetivosChange"), TNotifyEvent([this](TObject*) { ++comboChanges; }));
    d.Handler(QStringLiteral("nbkFiltroPageChanged"), TNotifyEvent([this](TObject*) { ++pageChanges; }));
  }
};

// Setting the combo's index in code and having the user change it are different things here. Both
// counters stay at zero although the combo reads "Data", so the initial state must come from the
// definition and the creation, not from the mode handlers.
TEST_F(ScreenTest, TheCreationSelectsDataWithoutTheModeSwitch) {
  TCountingScreen* const s = ::CreateForm<TCountingScreen>(Application());
  EXPECT_EQ(s->cbbEfetivos->Text(), "Data");
  EXPECT_EQ(s->comboChanges, 0);
  EXPECT_EQ(s->pageChanges, 0);
  EXPECT_EQ(s->nbkFiltro->PageIndex(), 0);
  // Both grids as defined: visible and enabled, the screen's own beneath the ancestor's.
  EXPECT_TRUE(s->dbgPadrao->Visible() && s->dbgPadrao->Enabled());
  EXPECT_TRUE(s->dbgEfetDiet->Visible() && s->dbgEfetDiet->Enabled());
  // Deleted here so that the next check can see the global pointer cleared by the destruction.
  // TearDown then deletes a null pointer, which does nothing.
  delete s;
  EXPECT_EQ(frmEfeFatHosp, nullptr);
}

// --- the definition ----------------------------------------------------------------------

struct MemberCase {
  // A component's name and the exact class name it has to report. The texts are plain ASCII, so
  // fromLatin1 is enough to compare them.
  const char* name;
  const char* className;
};

// The complete list of what the screen adds to its ancestor: controls, datasets, sources and
// fields together. A component added to the definition needs a row here, or the comparison finds
// one name too many. The order of the rows has no effect, as both sides are sorted first. The
// check of the tags walks the same table.
const MemberCase kMembers[] = {
    {"panlFiltro", "TPanel"},
    {"lblFilial", "TLabel"},
    {"medCdFilial", "TMaskEdit"},
    {"btpFilial", "TBtnPesquisa"},
    {"edtNmFilial", "TEdit"},
    {"lblCliente", "TLabel"},
    {"medCdCliente", "TMaskEdit"},
    {"btpCliente", "TBtnPesquisa"},
    {"edtNmCliente", "TEdit"},
    {"lblServico", "TLabel"},
    {"medCdServico", "TMaskEdit"},
    {"btpServico", "TBtnPesquisa"},
    {"edtNmServico", "TEdit"},
    {"lblEfetivos", "TLabel"},
    {"cbbEfetivos", "TComboBox"},
    {"nbkFiltro", "TNotebook"},
    {"lblDataFatu", "TLabel"},
    {"depDataFatu", "TDateEditPlus"},
    {"lblDieta", "TLabel"},
    {"medCdDieta", "TMaskEdit"},
    {"btpDieta", "TBtnPesquisa"},
    {"lblDsDieta", "TEdit"},
    {"netEfeFatHosp", "TNetConnection"},
    {"qryFilial", "TADOIBQuery"},
    {"dtsFilial", "TDataSource"},
    {"qryFilialCDFILIAL", "TADOIBStringField"},
    {"qryFilialNMFILIAL", "TADOIBStringField"},
    {"cdsPesqCliente", "TClientDataSet"},
    {"dtsPesqCliente", "TDataSource"},
    {"cdsPesqClienteCDCLIENTE", "TStringField"},
    {"cdsPesqClienteIDTPIJURCLIE", "TStringField"},
    {"cdsPesqClienteNRINSJURCLIE", "TStringField"},
    {"cdsPesqClienteNMRAZSOCCLIE", "TStringField"},
    {"dtsPesqServ", "TDataSource"},
    {"cdsPesqServ", "TClientDataSet"},
    {"cdsPesqServCDSERVFILI", "TStringField"},
    {"cdsPesqServNMSERVICO", "TStringField"},
    {"cdsEfetData", "TClientDataSet"},
    {"cdsPesqDieta", "TClientDataSet"},
    {"cdsPesqDietaCDDIETPAD", "TStringField"},
    {"cdsPesqDietaDSDIETPAD", "TStringField"},
    {"dtsPesqDieta", "TDataSource"},
    {"cdsEfetDataCDFILIAL", "TStringField"},
    {"cdsEfetDataCDCLIENTE", "TStringField"},
    {"cdsEfetDataCDDIETPAD", "TStringField"},
    {"cdsEfetDataDSDIETPAD", "TStringField"},
    {"cdsEfetDataCDSERVFILI", "TStringField"},
    {"cdsEfetDataDTEFETFATPAH", "TDateTimeField"},
    {"cdsEfetDataQTCOMEFATPAH", "TFloatField"},
    {"dbgEfetDiet", "TDBGrid"},
    {"cdsEfetDataDIASEMANA", "TStringField"},
    {"cdsEfetDataCDFILIFATU", "TStringField"},
    {"cdsEfetDataNRAPURACFAT", "TStringField"},
    {"cdsAuxValidacoes", "TClientDataSet"},
    {"cdsAuxValidacoesCDFILIAL", "TStringField"},
    {"cdsAuxValidacoesCDCLIENTE", "TStringField"},
    {"cdsAuxValidacoesCDDIETPAD", "TStringField"},
    {"cdsAuxValidacoesDSDIETPAD", "TStringField"},
    {"cdsAuxValidacoesCDSERVFILI", "TStringField"},
    {"cdsAuxValidacoesDTEFETFATPAH", "TDateTimeField"},
    {"cdsAuxValidacoesCDFILIFATU", "TStringField"},
    {"cdsAuxValidacoesNRAPURACFAT", "TStringField"},
    {"cdsAuxValidacoesQTCOMEFATPAH", "TFloatField"},
    {"cdsAuxValidacoesDIASEMANA", "TStringField"},
    {"cdsMaiorData", "TClientDataSet"},
    {"cdsMaiorDataDTEFETFATPAH", "TDateTimeField"},
    {"cdsMaiorApu", "TClientDataSet"},
    {"cdsMaiorApuDTFIMAPURAC", "TDateTimeField"},
    {"cdsPesqClienteNMFANTCLIE", "TStringField"},
};

// Lists direct children only, in the parent's own order. The controls on the notebook's pages
// therefore do not appear under panlFiltro, which shows just nbkFiltro.
QStringList ChildNames(const TWinControl* parent) {
  QStringList out;
  for (int i = 0; i < parent->ControlCount(); ++i) out << parent->Controls(i)->Name();
  return out;
}

TEST_F(ScreenTest, TheDefinitionHoldsEveryMemberOfItsClass) {
  CriaEfeFatHosp();
  TfrmEfeFatHosp* const f = frmEfeFatHosp;
  ASSERT_NE(f, nullptr);

  // The screen's own components, in the order the definition creates them, are exactly
  // the members: nothing missing, nothing extra, each of its class.
  QStringList own;
  // The ancestor's components come first in the list, so the screen's own begin at the first name
  // that is its own. Two names are tested because the definition adds to two parents, the form and
  // the ancestor's scbFolhaDados, and either branch may be built first. Once set, the flag stays
  // set.
  bool pastAncestor = false;
  for (int i = 0; i < f->ComponentCount(); ++i) {
    TComponent* c = f->Components(i);
    if (c->Name() == QLatin1String("panlFiltro") || c->Name() == QLatin1String("dbgEfetDiet"))
      pastAncestor = true;
    // Components without a name cannot be members and are left out of the comparison.
    if (pastAncestor && !c->Name().isEmpty()) own << c->Name();
  }
  QStringList expected;
  for (const MemberCase& m : kMembers) {
    expected << QString::fromLatin1(m.name);
    TComponent* c = f->FindComponent(QString::fromLatin1(m.name));
    // Fatal, since the following checks use the pointer.
    ASSERT_NE(c, nullptr) << m.name;
    EXPECT_EQ(c->ClassName(), QString::fromLatin1(m.className)) << m.name;
    EXPECT_EQ(c->Owner(), f) << m.name;
  }
  // Sorted lists and not sets: a name that occurred twice would vanish in a set, while here it
  // makes the lists differ. The loop above proves that no member is missing, and this comparison
  // that nothing is extra.
  QStringList sortedOwn = own, sortedExpected = expected;
  sortedOwn.sort();
  sortedExpected.sort();
  EXPECT_EQ(sortedOwn, sortedExpected);

  // Containers hold their controls in the layout's order.
  EXPECT_EQ(ChildNames(f->panlFiltro),
            QStringList({"lblFilial", "lblCliente", "lblServico", "lblEfetivos", "medCdFilial",
                         "btpFilial", "edtNmFilial", "medCdCliente", "btpCliente", "edtNmCliente",
                         "medCdServico", "btpServico", "edtNmServico", "cbbEfetivos", "nbkFiltro"}));
  // Fatal, because both pages are opened by index below.
  ASSERT_EQ(f->nbkFiltro->PageCount(), 2);
  // The second page is called "Servico" while the combo's second item is "Dieta". The mode has to
  // be matched to the page by index, as matching by text would fail for index 1.
  EXPECT_EQ(f->nbkFiltro->Pages(), QStringList({"Data", "Servico"}));
  EXPECT_EQ(ChildNames(f->nbkFiltro->Page(0)), QStringList({"lblDataFatu", "depDataFatu"}));
  EXPECT_EQ(ChildNames(f->nbkFiltro->Page(1)),
            QStringList({"lblDieta", "medCdDieta", "btpDieta", "lblDsDieta"}));
  EXPECT_EQ(f->panlFiltro->Parent(), f);
  // The first child lies at the back, so the ancestor's grid covers the screen's own while both
  // are visible.
  EXPECT_EQ(ChildNames(f->scbFolhaDados), QStringList({"dbgEfetDiet", "dbgPadrao"}));

  // The window and the ancestor's members it changes.
  EXPECT_EQ(f->Caption(), QString::fromUtf8("Efetivos para Faturamento Hospitalar"));
  EXPECT_EQ(f->FormStyle(), fsMDIChild);
  EXPECT_EQ(f->HelpFile, "KvrHelp.hlp");
  EXPECT_EQ(f->lblCodTela->Caption(), "Kvr215000");
  EXPECT_FALSE(f->sbtImprimir->Enabled());
  EXPECT_FALSE(f->mniImprimir->Enabled());  // nor printing from the menu or by Ctrl+P
  EXPECT_EQ(f->tshPadrao->Caption(), "Efetivo");
  EXPECT_TRUE(f->tshPadrao->TabVisible());
  // The counts dataset reaches the grids through the ancestor's source. dbgEfetDiet uses the same
  // source, so a row edited in one mode's grid is the dataset's current row for the other as well.
  EXPECT_EQ(f->dtsPadrao->DataSet(), f->cdsEfetData);
  EXPECT_EQ(f->dbgEfetDiet->DataSource(), f->dtsPadrao);
  // The source is tied to the dataset inside the wrapper, not to qryFilial itself.
  EXPECT_EQ(f->dtsFilial->DataSet(), &f->qryFilial->Query());
  EXPECT_EQ(f->dtsPesqCliente->DataSet(), f->cdsPesqCliente);
  EXPECT_EQ(f->dtsPesqServ->DataSet(), f->cdsPesqServ);
  EXPECT_EQ(f->dtsPesqDieta->DataSet(), f->cdsPesqDieta);

  // The controls it adds: enabled, except the four name boxes.
  for (TEdit* e : {f->edtNmFilial, f->edtNmCliente, f->edtNmServico, f->lblDsDieta}) {
    EXPECT_FALSE(e->Enabled()) << e->Name().toStdString();
    EXPECT_FALSE(e->TabStop()) << e->Name().toStdString();
  }
  for (TControl* c : std::initializer_list<TControl*>{f->medCdFilial, f->medCdCliente,
                                                     f->medCdServico, f->medCdDieta,
                                                     f->cbbEfetivos, f->depDataFatu,
                                                     f->dbgEfetDiet})
    EXPECT_TRUE(c->Enabled() && c->Visible()) << c->Name().toStdString();
  // In these masks the 0 between the semicolons keeps literal characters out of Text, and the last
  // part is the blank shown for an unfilled position. The ">" turns letters to upper case, and the
  // number of "a" or "9" places limits the length: four for branch and diet, five for service.
  EXPECT_EQ(f->medCdFilial->EditMask(), ">aaaa;0; ");
  EXPECT_EQ(f->medCdServico->EditMask(), "99999;0; ");
  EXPECT_EQ(f->medCdDieta->EditMask(), "9999;0; ");
  // A length limit in place of a fixed mask, because the client's mask changes with its kind.
  EXPECT_EQ(f->medCdCliente->MaxLength(), 20);
  EXPECT_EQ(f->cbbEfetivos->Items(), QStringList({"Data", "Dieta"}));
  EXPECT_EQ(f->cbbEfetivos->Style(), csDropDownList);

  // Tag 55 on these controls and on no other.
  const QStringList tagged = QStringList({"lblFilial", "medCdFilial", "btpFilial", "edtNmFilial",
                              "medCdServico", "btpServico", "edtNmServico", "medCdDieta",
                              "btpDieta", "lblDsDieta"});
  // Walks the whole table and not just the tagged names, so a tag set by mistake on another
  // component is caught too. The client's three controls and the labels of service and diet are
  // among those that must keep 0.
  for (const MemberCase& m : kMembers) {
    const QString name = QString::fromLatin1(m.name);
    EXPECT_EQ(f->FindComponent(name)->Tag, tagged.contains(name) ? 55 : 0) << m.name;
  }

  // The lookup buttons.
  struct Lookup {
    // One row for each lookup: the button, the edit it serves, the source it lists from, and its
    // texts. The texts hold accented letters, so they are read with fromUtf8 and not fromLatin1.
    TBtnPesquisa* button;
    TMaskEdit* edit;
    const char* title;
    TDataSource* source;
    const char* empty;
  };
  for (const Lookup& l : {Lookup{f->btpFilial, f->medCdFilial, "Filial", f->dtsFilial, "Não há filial cadastrada."},
                          Lookup{f->btpCliente, f->medCdCliente, "Cliente", f->dtsPesqCliente, "Não há cliente cadastrado."},
                          Lookup{f->btpServico, f->medCdServico, "Serviço", f->dtsPesqServ, "Não há serviço cadastrado."},
                          Lookup{f->btpDieta, f->medCdDieta, "Dieta", f->dtsPesqDieta, "Não há dieta cadastrada."}}) {
    EXPECT_EQ(l.button->Associate(), l.edit) << l.title;
    EXPECT_EQ(l.button->Title, QString::fromUtf8(l.title));
    EXPECT_EQ(l.button->DataSource(), l.source) << l.title;
    EXPECT_EQ(l.button->EmptyError, QString::fromUtf8(l.empty));
    EXPECT_EQ(l.button->Hint(), "Pesquisar");
  }

  // The grids' columns.
  auto columns = [](const TDBGrid* g) {
    // Joins name and read-only state in one text: a read-only DSDIETPAD gives "DSDIETPAD*", an
    // editable count plain "QTCOMEFATPAH". One list comparison then checks order, number and
    // editability of the columns.
    QStringList out;
    for (int i = 0; i < g->Columns().Count(); ++i)
      out << g->Columns()[i]->FieldName() + (g->Columns()[i]->ReadOnly() ? "*" : "");
    return out;
  };
  // With the date fixed by the filter, the count is the one column to type in. With the diet
  // fixed, the date is typed too, and the weekday stays read-only because it follows from the
  // date.
  EXPECT_EQ(columns(f->dbgPadrao), QStringList({"CDDIETPAD*", "DSDIETPAD*", "QTCOMEFATPAH"}));
  EXPECT_EQ(columns(f->dbgEfetDiet), QStringList({"DTEFETFATPAH", "DIASEMANA*", "QTCOMEFATPAH"}));
  EXPECT_FALSE(f->dbgEfetDiet->Options().Contains(dgIndicator));
  EXPECT_TRUE(f->dbgEfetDiet->Options().Contains(dgCancelOnExit));
  EXPECT_EQ(f->dbgEfetDiet->BorderStyle(), bsNone);

  // The connection and the branch query.
  EXPECT_EQ(f->netEfeFatHosp->ServerName, "Kvr21500.rdmEfeFatHosp");
  EXPECT_FALSE(f->netEfeFatHosp->ThrowException);
  // With 'T' in P_TCDFILIAL the second condition holds for each row and the whole table is listed.
  // With another value just the branch in P_CDFILIAL is found. The lists are compared line by
  // line, so the leading blanks count.
  const QStringList sql = {"SELECT CDFILIAL, NMFILIAL", "  FROM FILIAL",
                           " WHERE (CDFILIAL = :P_CDFILIAL) OR (:P_TCDFILIAL = 'T')",
                           " ORDER BY CDFILIAL"};
  EXPECT_EQ(f->qryFilial->SQL(), sql);
  // The Oracle text ends with one more line that holds a single blank, so it is not
  // interchangeable with the other three in this comparison.
  EXPECT_EQ(f->qryFilial->SQL_ORACLE, sql + QStringList{" "});
  EXPECT_EQ(f->qryFilial->SQL_MSSQL, sql);
  EXPECT_EQ(f->qryFilial->SQL_IB, sql);
  EXPECT_EQ(f->qryFilial->ParamCount(), 2);
  EXPECT_NO_THROW(f->qryFilial->ParamByName("P_CDFILIAL"));
  EXPECT_NO_THROW(f->qryFilial->ParamByName("P_TCDFILIAL"));
}

// --- the datasets ------------------------------------------------------------------------

struct FieldCase {
  // What one field has to look like. A null label means that the dataset sets none, and the
  // expected label is then the field's own name. The size is compared for strings and ignored for
  // dates and floats.
  const char* name;
  FieldType type;
  int size;  // strings only
  const char* label;
  bool visible;
};

// The fields of d in order; each field member is named after `owner` and the field.
void ExpectFields(const TDataSet* d, const QString& owner, std::initializer_list<FieldCase> fields) {
  // Ends this function only, not the calling test, so the next dataset is still checked. It also
  // guarantees that the indexes used in the loop exist.
  ASSERT_EQ(d->FieldCount(), static_cast<int>(fields.size())) << d->Name().toStdString();
  int i = 0;
  for (const FieldCase& c : fields) {
    const TField* f = d->Fields(i);
    // Names dataset and position in a failure message, for example "cdsEfetData[9]", since the
    // checks below look the same for each field.
    SCOPED_TRACE(QStringLiteral("%1[%2]").arg(d->Name()).arg(i).toStdString());
    EXPECT_EQ(f->FieldName, QString::fromLatin1(c.name));
    // The prefix is passed in and not taken from the dataset, because the branch query's fields
    // are named after the wrapper: "qryFilial" and "CDFILIAL" give qryFilialCDFILIAL.
    EXPECT_EQ(f->Name(), owner + QString::fromLatin1(c.name));
    EXPECT_EQ(f->DataType(), c.type);
    if (c.type == FieldType::String) {
      EXPECT_EQ(f->Size(), c.size);
    }
    // An unset label falls back to the field's name: IDTPIJURCLIE, which has none, is expected to
    // show "IDTPIJURCLIE".
    EXPECT_EQ(f->DisplayLabel(), c.label ? QString::fromUtf8(c.label) : QString::fromLatin1(c.name));
    EXPECT_EQ(f->Visible, c.visible);
    ++i;
  }
}

constexpr FieldType S = FieldType::String, D = FieldType::DateTime, F = FieldType::Float;

// These are the states right after creation. Some visibilities change later with the mode, so the
// checks must come before a mode switch.
TEST_F(ScreenTest, TheDatasetsHoldTheirFieldsInOrder) {
  CriaEfeFatHosp();
  TfrmEfeFatHosp* const f = frmEfeFatHosp;
  ASSERT_NE(f, nullptr);

  ExpectFields(&f->qryFilial->Query(), "qryFilial", {{"CDFILIAL", S, 4, "Código", true},
                                        {"NMFILIAL", S, 30, "Nome", true}});
  EXPECT_EQ(f->qryFilialCDFILIAL->DisplayWidth(), 6);
  EXPECT_EQ(f->qryFilialCDFILIAL->EditMask, ">aaaa;0; ");

  // The client code is one place longer than the number: a letter for the kind and up to 20 digits
  // make 21, as in "J11222333000181". The number field and the edit's limit are both 20.
  ExpectFields(f->cdsPesqCliente, "cdsPesqCliente", {{"CDCLIENTE", S, 21, "Código", false},
                                   {"IDTPIJURCLIE", S, 1, nullptr, false},
                                   {"NRINSJURCLIE", S, 20, "Inscrição", true},
                                   {"NMRAZSOCCLIE", S, 50, "Razão Social", true},
                                   {"NMFANTCLIE", S, 50, "Nome Fantasia", true}});
  ExpectFields(f->cdsPesqServ, "cdsPesqServ", {{"CDSERVFILI", S, 5, "Código", true},
                                {"NMSERVICO", S, 40, "Nome", true}});
  ExpectFields(f->cdsPesqDieta, "cdsPesqDieta", {{"CDDIETPAD", S, 4, "Código", true},
                                 {"DSDIETPAD", S, 50, "Descrição", true}});
  EXPECT_EQ(f->cdsPesqDietaCDDIETPAD->DisplayWidth(), 3);
  // Date, weekday and count start hidden while code and diet are visible. Choosing "Dieta" later
  // shows the date and hides the diet's code, as the filter's test checks.
  ExpectFields(f->cdsEfetData, "cdsEfetData", {{"CDFILIAL", S, 4, nullptr, false},
                                {"CDCLIENTE", S, 21, nullptr, false},
                                {"CDDIETPAD", S, 4, "Código", true},
                                {"DSDIETPAD", S, 50, "Dieta", true},
                                {"CDSERVFILI", S, 5, nullptr, false},
                                {"DTEFETFATPAH", D, 0, "Data Faturamento", false},
                                {"CDFILIFATU", S, 4, nullptr, false},
                                {"NRAPURACFAT", S, 10, nullptr, false},
                                {"DIASEMANA", S, 8, "Dia da Semana", false},
                                {"QTCOMEFATPAH", F, 0, "Comensais Faturados", false}});
  // Nearly the fields of cdsEfetData, but not interchangeable with them: the last two stand in the
  // opposite order, and CDFILIFATU, NRAPURACFAT, count and weekday are visible here.
  ExpectFields(f->cdsAuxValidacoes, "cdsAuxValidacoes", {{"CDFILIAL", S, 4, nullptr, false},
                                     {"CDCLIENTE", S, 21, nullptr, false},
                                     {"CDDIETPAD", S, 4, "Código", true},
                                     {"DSDIETPAD", S, 50, "Dieta", true},
                                     {"CDSERVFILI", S, 5, nullptr, false},
                                     {"DTEFETFATPAH", D, 0, "Data Faturamento", false},
                                     {"CDFILIFATU", S, 4, nullptr, true},
                                     {"NRAPURACFAT", S, 10, nullptr, true},
                                     {"QTCOMEFATPAH", F, 0, "Comensais Faturados", true},
                                     {"DIASEMANA", S, 8, "Dia da Semana", true}});
  ExpectFields(f->cdsMaiorData, "cdsMaiorData", {{"DTEFETFATPAH", D, 0, nullptr, true}});
  ExpectFields(f->cdsMaiorApu, "cdsMaiorApu", {{"DTFIMAPURAC", D, 0, nullptr, true}});

  EXPECT_EQ(f->cdsEfetDataQTCOMEFATPAH->DisplayFormat, "#,##0.000");
  EXPECT_EQ(f->cdsAuxValidacoesQTCOMEFATPAH->DisplayFormat, "#,##0.000");
  EXPECT_EQ(f->cdsPesqCliente->IndexFieldNames(), "NMRAZSOCCLIE");
  EXPECT_EQ(f->cdsPesqServ->IndexFieldNames(), "CDSERVFILI");
  EXPECT_EQ(f->cdsPesqDieta->IndexFieldNames(), "CDDIETPAD");
  // Two keys, the date first and the diet within it. The next test runs rows through this index.
  EXPECT_EQ(f->cdsEfetData->IndexFieldNames(), "DTEFETFATPAH;CDDIETPAD");
  for (TDataSet* d : std::initializer_list<TDataSet*>{f->cdsAuxValidacoes, f->cdsMaiorData, f->cdsMaiorApu})
    EXPECT_EQ(d->IndexFieldNames(), "") << d->Name().toStdString();
}

// A packet with the fields of cdsEfetData (in another order than the dataset's) and rows
// of diet code, billing date and count.
Variant EfetPacket(const QList<std::tuple<QString, TDateTime, double>>& rows) {
  // Dataset and packet have to be matched by field name: here the count comes first, while the
  // dataset has it last. A match by position would put the count into the branch code.
  DataPacket p;
  p.fields = {{"QTCOMEFATPAH", FieldType::Float, 0},    {"DTEFETFATPAH", FieldType::DateTime, 0},
              {"CDDIETPAD", FieldType::String, 4},      {"DSDIETPAD", FieldType::String, 50},
              {"CDFILIAL", FieldType::String, 4},       {"CDCLIENTE", FieldType::String, 21},
              {"CDSERVFILI", FieldType::String, 5},     {"CDFILIFATU", FieldType::String, 4},
              {"NRAPURACFAT", FieldType::String, 10},   {"DIASEMANA", FieldType::String, 8}};
  // The values stand in the order of p.fields just above, and a change to one list needs the same
  // change in the other. The three nulls at the end are the closure's branch, its number and the
  // weekday, so a weekday that appears on screen cannot have come from the packet.
  for (const auto& [diet, date, count] : rows)
    p.rows.push_back({Variant(count), Variant::FromDateTime(date), Variant(diet),
                      Variant(QStringLiteral("Dieta ") + diet), Variant("0001"),
                      Variant("J12345678000195"), Variant("00001"), Variant::Null(),
                      Variant::Null(), Variant::Null()});
  return Variant(p);
}

// The four rows arrive in mixed order, with both dates and a diet code that occurs on both days.
// Sorting by date alone or by diet alone would give a different result.
TEST_F(ScreenTest, RowsComeInDateThenDietOrder) {
  CriaEfeFatHosp();
  TClientDataSet* const d = frmEfeFatHosp->cdsEfetData;
  const TDateTime d1 = EncodeDate(2026, 12, 17), d2 = EncodeDate(2026, 12, 18);
  // Given as 0002 on the 18th, 0003 on the 17th, 0001 on the 18th and 0001 on the 17th. The index
  // brings the 17th first with 0001 and 0003, then the 18th with 0001 and 0002.
  d->SetData(EfetPacket({{"0002", d2, 1}, {"0003", d1, 2}, {"0001", d2, 3}, {"0001", d1, 4}}));
  QStringList order;
  for (d->First(); !d->Eof(); d->Next())
    order << frmEfeFatHosp->cdsEfetDataDTEFETFATPAH->DisplayText() + " " +
                 frmEfeFatHosp->cdsEfetDataCDDIETPAD->AsString();
  // The month comes first in these texts, so they rely on the regional settings the program starts
  // with, which TearDown restores after each test.
  EXPECT_EQ(order, QStringList({"12/17/2026 0001", "12/17/2026 0003", "12/18/2026 0001",
                                "12/18/2026 0002"}));
}

// --- the definition's events --------------------------------------------------------------

// The filter's events, fired as their controls fire them, do their handlers' work against
// the demo data. The counts' events (the panel's and the grid area's exits, the grid's
// column exit and keys, the counts dataset's insert, edit, post and delete) are fired by
// the clerk's keys in counts_test.cpp.
TEST_F(ScreenTest, TheFiltersEventsDoTheirHandlersWork) {
  // The steps form one session and depend on each other: the client is looked up within the branch
  // found before it, the services within the client, the diets within the service. A step moved or
  // removed changes what the later lookups return.
  CriaEfeFatHosp();
  TfrmEfeFatHosp* const f = frmEfeFatHosp;
  ASSERT_NE(f, nullptr);
  bool go = true;

  // The connection takes the server from the suite's settings.
  settings_->Write(QStringLiteral("localhost"), 4321);
  f->netEfeFatHosp->BeforeConnect(f->netEfeFatHosp);
  EXPECT_EQ(f->netEfeFatHosp->Host, "localhost");
  EXPECT_EQ(f->netEfeFatHosp->Port, 4321);
  // Puts the real server back before the lookups that follow, which need it.
  settings_->Write(server->Host(), server->Port());
  f->netEfeFatHosp->BeforeConnect(f->netEfeFatHosp);

  // Branch: the lookup lists the local branches and a pick writes code and name; a changed
  // code empties the name, and leaving the field completes the code and finds the name.
  f->btpFilial->OnBeforePesq(f->btpFilial, go);
  ASSERT_TRUE(f->qryFilial->Active());
  EXPECT_FALSE(f->qryFilial->IsEmpty());
  // No search window is run. The pick is whatever row is current, here the first branch in code
  // order.
  f->btpFilial->OnAfterPesq(f->btpFilial);
  EXPECT_EQ(f->medCdFilial->Text(), "0001");
  EXPECT_EQ(f->edtNmFilial->Text(), "Matriz São Paulo");
  // Setting the text runs the edit's change handler but does not move the focus, so the exit
  // handler has to be called by hand. It then fills "1" up with zeros to the four places of
  // "0001".
  f->medCdFilial->SetText(QStringLiteral("1"));
  EXPECT_EQ(f->edtNmFilial->Text(), "");
  f->medCdFilial->OnExit(f->medCdFilial);
  EXPECT_EQ(f->medCdFilial->Text(), "0001");
  EXPECT_EQ(f->edtNmFilial->Text(), "Matriz São Paulo");

  // Client: digits and Backspace only; entering drops the mask; the lookup lists the
  // branch's clients with each number under the mask of its kind; a pick writes the name.
  const struct {
    // A null character in the second column means that the key was refused: the handler clears the
    // key it is given, and the edit then has nothing to insert.
    QChar typed, kept;
  } keys[] = {{QLatin1Char('5'), QLatin1Char('5')}, {QLatin1Char('a'), QChar()},
              {QLatin1Char('.'), QChar()}, {QChar(8), QChar(8)}};
  for (const auto& k : keys) {
    // A copy, because the handler receives the key by reference and may change it, while the table
    // stays constant.
    QChar key = k.typed;
    f->medCdCliente->OnKeyPress(f->medCdCliente, key);
    EXPECT_EQ(key, k.kept) << int(k.typed.unicode());
  }
  // Put on by hand, so that entering the field has a mask to remove.
  f->medCdCliente->SetEditMask(QStringLiteral("99.999.999/9999-99;0;_"));
  f->medCdCliente->OnEnter(f->medCdCliente);
  EXPECT_FALSE(f->medCdCliente->IsMasked());
  f->btpCliente->OnBeforePesq(f->btpCliente, go);
  // Locate makes the row current, and the display text is formed for the current row: 14 digits of
  // a "J" client get the pattern 99.999.999/9999-99. The "F" client below has 11 digits and gets
  // 999.999.999-99.
  ASSERT_TRUE(f->cdsPesqCliente->Locate(QStringLiteral("CDCLIENTE"), Variant("J11222333000181")));
  EXPECT_EQ(f->cdsPesqClienteNRINSJURCLIE->DisplayText(), "11.222.333/0001-81");
  ASSERT_TRUE(f->cdsPesqCliente->Locate(QStringLiteral("CDCLIENTE"), Variant("F52998224725")));
  EXPECT_EQ(f->cdsPesqClienteNRINSJURCLIE->DisplayText(), "529.982.247-25");
  // Picks the row that the last Locate left current.
  f->btpCliente->OnAfterPesq(f->btpCliente);
  EXPECT_EQ(f->edtNmCliente->Text(), "Maria Aparecida Souza");
  // A changed number empties the name and the service; leaving the field finds the client
  // and puts its kind's mask on.
  f->medCdServico->SetText(QStringLiteral("00001"));
  f->medCdCliente->SetText(QStringLiteral("11222333000181"));
  EXPECT_EQ(f->edtNmCliente->Text(), "");
  EXPECT_EQ(f->medCdServico->Text(), "");
  // Finding the client depends on the branch set earlier. The mask goes on here and not while
  // typing, because the kind is known once the client is found.
  f->medCdCliente->OnExit(f->medCdCliente);
  EXPECT_EQ(f->edtNmCliente->Text(), "Hospital Santa Clara S.A.");
  EXPECT_TRUE(f->medCdCliente->IsMasked());

  // Service: the lookup lists the client's services and a pick writes code and name; a
  // changed code empties the name; leaving the field completes the code and finds the name.
  f->btpServico->OnBeforePesq(f->btpServico, go);
  // The second service is chosen and not the first, so the pick has to follow the current row to
  // pass.
  ASSERT_TRUE(f->cdsPesqServ->Locate(QStringLiteral("CDSERVFILI"), Variant("00002")));
  f->btpServico->OnAfterPesq(f->btpServico);
  EXPECT_EQ(f->medCdServico->Text(), "00002");
  EXPECT_EQ(f->edtNmServico->Text(), "Refeições de acompanhantes");
  f->medCdServico->SetText(QStringLiteral("1"));
  EXPECT_EQ(f->edtNmServico->Text(), "");
  // Filled up to five places here, "1" giving "00001", where branch and diet have four.
  f->medCdServico->OnExit(f->medCdServico);
  EXPECT_EQ(f->medCdServico->Text(), "00001");
  EXPECT_EQ(f->edtNmServico->Text(), "Refeições de pacientes");

  // The mode: "Dieta" turns the filter's page and shows the date column.
  f->cbbEfetivos->SetItemIndex(1);
  f->cbbEfetivos->OnChange(f->cbbEfetivos);
  EXPECT_EQ(f->nbkFiltro->PageIndex(), 1);
  EXPECT_TRUE(f->cdsEfetDataDTEFETFATPAH->Visible);
  EXPECT_FALSE(f->cdsEfetDataCDDIETPAD->Visible);

  // Diet: the lookup lists the service's diets and a pick writes code and description; a
  // changed code empties the description; leaving the field completes the code.
  f->btpDieta->OnBeforePesq(f->btpDieta, go);
  ASSERT_TRUE(f->cdsPesqDieta->Locate(QStringLiteral("CDDIETPAD"), Variant("0004")));
  f->btpDieta->OnAfterPesq(f->btpDieta);
  EXPECT_EQ(f->medCdDieta->Text(), "0004");
  EXPECT_EQ(f->lblDsDieta->Text(), "Dieta líquida");
  // The pick above left 0004 with its description. A new code empties it at once, so an old
  // description never stands beside a code it does not belong to, and leaving the field looks the
  // new one up.
  f->medCdDieta->SetText(QStringLiteral("2"));
  EXPECT_EQ(f->lblDsDieta->Text(), "");
  f->medCdDieta->OnExit(f->medCdDieta);
  EXPECT_EQ(f->medCdDieta->Text(), "0002");
  EXPECT_EQ(f->lblDsDieta->Text(), "Dieta branda");

  // Billing date: a date that does not exist is refused on the way out.
  f->cbbEfetivos->SetItemIndex(0);
  f->cbbEfetivos->OnChange(f->cbbEfetivos);
  // Not a date in either order: there is no 31 February, and read with the month first there is no
  // month 31. The text itself is accepted and refused when the field is left.
  f->depDataFatu->SetText(QStringLiteral("31/02/2026"));
  EXPECT_ANY_THROW(f->depDataFatu->OnExit(f->depDataFatu));

  // The weekday of the counts' row, in the counts and in the closure checks alike.
  f->cdsEfetData->SetData(EfetPacket({{"0001", EncodeDate(2026, 12, 14), 1}}));
  // The list of day names begins with Sunday at 0, so Monday is 1. Taking the name from the
  // settings keeps the check independent of the language.
  const QString monday = FormatSettings().LongDayNames.at(1);
  EXPECT_EQ(f->cdsEfetDataDIASEMANA->DisplayText(), monday);
  // No packet is loaded into cdsAuxValidacoes here. Its weekday text follows the current row of
  // cdsEfetData.
  EXPECT_EQ(f->cdsAuxValidacoesDIASEMANA->DisplayText(), monday);

  // Cancel, scroll and new-record events have no handler.
  const TClientDataSet* d = f->cdsEfetData;
  EXPECT_FALSE(d->BeforeCancel || d->AfterCancel || d->BeforeScroll || d->AfterScroll ||
               d->OnNewRecord);
}

// The comma and the point in "#,##0.000" are placeholders for the thousands and decimal separators
// of the current settings. So 1234.5 becomes "1,234.500" in one locale and "1.234,500" in the
// other.
TEST_F(ScreenTest, CountsShowThreeDecimalsWithTheRegionalSeparators) {
  CriaEfeFatHosp();
  TClientDataSet* const d = frmEfeFatHosp->cdsEfetData;
  d->SetData(EfetPacket({{"0001", EncodeDate(2026, 12, 18), 1234.5}}));
  const struct {
    const char* locale;
    const char* shown;
  } cases[] = {{"en_US", "1,234.500"}, {"pt_BR", "1.234,500"}};
  for (const auto& c : cases) {
    // Changes the settings of the whole process. The value is not loaded again, so the display
    // text has to be formed anew at each call.
    SetRegionalSettings(QLocale(QString::fromLatin1(c.locale)));
    EXPECT_EQ(frmEfeFatHosp->cdsEfetDataQTCOMEFATPAH->DisplayText(), c.shown) << c.locale;
  }
}

// --- the message table -------------------------------------------------------------------

TEST_F(ScreenTest, TheMessageTableHoldsItsEighteenLines) {
  CriaEfeFatHosp();
  const Qdl_msg::TMessages* const m = frmEfeFatHosp->msgPadrao;
  // A line is a key, a bar and the text shown. Order and spelling are compared exactly, accents
  // included.
  EXPECT_EQ(m->Messages(),
            QStringList({"Excl|Confirma exclusão?",
                         "Filial_inf|Filial deve ser informada.",
                         "Filial_cad|Filial não cadastrada.",
                         "Cliente_inf|Cliente deve ser informado.",
                         "Cliente_cad|Cliente não cadastrado.",
                         "Servico_inf|Servico deve ser informado.",
                         "Servico_cad|Servico não cadastrado.",
                         "Dieta|Dieta",
                         "Dieta_cad|Dieta já cadastrada.",
                         "Dieta_inf|Dieta deve ser informada.",
                         "Dieta_ncad|Dieta não cadastrada.",
                         "GetClientes|Recebendo clientes do servidor...",
                         "Data_inf|Data de faturamento deve ser informada",
                         "Data_cad|Data de faturamento já cadastrada.",
                         "get_data|Verificando efetivos para faturamento (Data)...",
                         "Data_apu|Data de faturamento já apurada.",
                         "Dt_Fat_n_cad|Data de faturamento já foi apurada e não possui registro de efetivos.",
                         "get_Dieta|Verificando efetivos para faturamento (Dieta)..."}));
  // The table spells the keys "get_data" and "get_Dieta", so these two lookups pass only if case
  // is ignored.
  EXPECT_EQ(m->Msg("Get_Data"), "Verificando efetivos para faturamento (Data)...");
  EXPECT_EQ(m->Msg("Get_Dieta"), "Verificando efetivos para faturamento (Dieta)...");
}

// Real key events, in contrast to SetText: they pass the mask and the key handler one character at
// a time, as a user's typing would.
TEST_F(ScreenTest, TheEntryFieldsTakeWhatTheirMasksAllow) {
  CriaEfeFatHosp();
  TfrmEfeFatHosp* const f = frmEfeFatHosp;
  const struct {
    TMaskEdit* edit;
    const char* typed;
    const char* text;
  } cases[] = {{f->medCdFilial, "ab1cd", "AB1C"},
               {f->medCdServico, "12a345678", "12345"},
               {f->medCdDieta, "1x2345", "1234"},
               {f->medCdCliente, "1234567890123456789012345", "12345678901234567890"}};
  for (const auto& c : cases) {
    c.edit->SetFocus();
    // The branch field already holds a code from the creation. Typing from the first position
    // overwrites it instead of finding the mask full.
    c.edit->SetSelStart(0);
    QTest::keyClicks(c.edit, QString::fromLatin1(c.typed));
    // Checked before the next field takes the focus, since leaving a field runs its exit handler,
    // which may change the text. EditText in the failure message shows the mask's blanks as well.
    EXPECT_EQ(c.edit->Text(), c.text) << c.edit->Name().toStdString() << " shows '"
                                      << c.edit->EditText().toStdString() << "'";
  }
}

TEST_F(ScreenTest, LabelsAndEntryFieldsHaveTheSuitesLook) {
  CriaEfeFatHosp();
  TfrmEfeFatHosp* const f = frmEfeFatHosp;
  for (TLabel* l : {f->lblFilial, f->lblCliente, f->lblServico, f->lblEfetivos, f->lblDataFatu,
                    f->lblDieta}) {
    EXPECT_TRUE(l->Font().bold()) << l->Name().toStdString();
    // A label that followed its parent's font would lose the bold face when the parent's font is
    // set.
    EXPECT_FALSE(l->ParentFont()) << l->Name().toStdString();
  }
  // Both kinds occur: a fixed label can cut its caption, which the next test guards against, while
  // an automatic one takes the width of its text.
  EXPECT_FALSE(f->lblFilial->AutoSize());
  EXPECT_TRUE(f->lblDieta->AutoSize());
  EXPECT_EQ(f->lblFilial->FocusControl(), f->medCdFilial);
  // Colour separates what can be typed in from what is just shown: the entry fields have one
  // background, and the disabled name boxes the face colour of the form.
  for (TControl* c : std::initializer_list<TControl*>{f->medCdFilial, f->medCdCliente, f->medCdServico,
                                                     f->medCdDieta, f->cbbEfetivos, f->dbgEfetDiet})
    EXPECT_EQ(c->Color(), clInfoBk) << c->Name().toStdString();
  for (TControl* c : std::initializer_list<TControl*>{f->edtNmFilial, f->edtNmCliente, f->edtNmServico,
                                                     f->lblDsDieta})
    EXPECT_EQ(c->Color(), clBtnFace) << c->Name().toStdString();
  EXPECT_EQ(f->panlFiltro->Align(), alTop);
  EXPECT_EQ(f->nbkFiltro->Align(), alBottom);
  EXPECT_EQ(f->panlFiltro->TabOrder(), 3);
}

TEST_F(ScreenTest, EveryFixedSizeLabelShowsItsWholeCaption) {
  CriaEfeFatHosp();
  TfrmEfeFatHosp* const f = frmEfeFatHosp;
  for (TLabel* l :
       {f->lblFilial, f->lblCliente, f->lblServico, f->lblEfetivos, f->lblDataFatu, f->lblDieta}) {
    // Measured with the label's own font, as bold text is wider than the same caption in the
    // form's normal face. A longer caption or another font therefore fails here before it is cut
    // on screen.
    const int needed = QFontMetrics(l->Font()).horizontalAdvance(l->Caption());
    EXPECT_LE(needed, l->Width()) << l->Name().toStdString() << " cuts \""
                                  << l->Caption().toStdString() << "\"";
  }
}

// The definition's rectangle of every control, the ancestor's changed by the screen's.
void DefinitionRects(const TDefinitionObject& o, std::map<QString, QRect>& rects) {
  // Finds or creates the entry for this name. A second call for a derived definition starts from
  // the rectangle already there and changes just the values it states. A new entry has width and
  // height 0, which the test uses to recognise objects without a size.
  QRect& r = rects[o.Name];
  for (const auto& [name, value] : o.Properties) {
    // moveLeft and moveTop shift the rectangle and keep its size, where setLeft and setTop would
    // stretch it. The result therefore does not depend on the order in which the properties
    // appear.
    if (name == "Left") r.moveLeft(value.toInt());
    else if (name == "Top") r.moveTop(value.toInt());
    else if (name == "Width") r.setWidth(value.toInt());
    else if (name == "Height") r.setHeight(value.toInt());
  }
  // The tree ends in one flat map, which works because names are unique within a form. Positions
  // stay relative to the parent, as Left and Top of a control are.
  for (const TDefinitionObject& c : o.Children) DefinitionRects(c, rects);
}

// At 96 dpi the client area and every control stand at the definition's rectangles: a
// control aligned to its parent fills what the definition's numbers give it.
TEST_F(ScreenTest, EveryControlStandsAtItsDefinitionsRectangle) {
  CriaEfeFatHosp();
  TfrmEfeFatHosp* const f = frmEfeFatHosp;
  std::map<QString, QRect> rects;
  // The ancestor first, then the screen, so that the screen's values win. The other way round, the
  // ancestor would overwrite what the screen changed.
  DefinitionRects(ParseFormDefinition(TFormDefinitions::Find("TfrmPadraoGrid")), rects);
  DefinitionRects(ParseFormDefinition(TFormDefinitions::Find("TfrmEfeFatHosp")), rects);
  // The client area: as wide as the controls aligned to it, down to the bottom of the last.
  EXPECT_EQ(f->ClientWidth(), rects["panMenu"].width());
  // bottom() of a Qt rectangle is its last row, top plus height minus 1, so 1 is added for the
  // height: top 400 and height 33 give bottom 432 and a client area 433 high.
  EXPECT_EQ(f->ClientHeight(), rects["panNavigator"].bottom() + 1);
  int compared = 0;
  for (int i = 0; i < f->ComponentCount(); ++i) {
    // Datasets, sources and fields are components without a place on the form and fail this cast.
    // Presence in the map is asked with count, because reading by index would add an empty entry.
    auto* c = dynamic_cast<TControl*>(f->Components(i));
    if (!c || !rects.count(c->Name())) continue;
    const QRect want = rects[c->Name()];
    if (want.width() <= 0 || want.height() <= 0) continue;  // pages: their control's area
    ++compared;
    const QRect got(c->Left(), c->Top(), c->Width(), c->Height());
    const auto* label = dynamic_cast<TLabel*>(c);
    // Only the corner can be compared for these, as their size depends on the fonts of the
    // machine.
    if (label && label->AutoSize()) {
      EXPECT_EQ(got.topLeft(), want.topLeft()) << c->Name().toStdString();  // sized by its text
    } else if (c->Name() == "scbFolhaDados" || c->Parent() == f->scbFolhaDados) {
      // The definition gives 493 x 127 inside a 499 x 133 panel without border or bevel
      // that it fills (alClient): the alignment stands, as it stood where the definition
      // was made.
      EXPECT_EQ(got, QRect(want.topLeft(), f->panDbgPadrao->ClientWidget()->size()))
          << c->Name().toStdString();
    } else {
      EXPECT_EQ(got, want) << c->Name().toStdString();
    }
  }
  // Guards against a loop that skipped nearly everything, for example after names stopped
  // matching, and so passed without having compared much.
  EXPECT_GT(compared, 30);
}

// --- the branch field's change handling, as the creation relies on it ---------------------

TEST_F(ScreenTest, ChangingTheBranchEmptiesItsNameAndTheClient) {
  CriaEfeFatHosp();
  TfrmEfeFatHosp* const f = frmEfeFatHosp;
  // Mask and number are both set, so that the change of branch has each of them to clear.
  f->medCdCliente->SetEditMask(QStringLiteral("99.999.999/9999-99;0;_"));
  f->medCdCliente->SetText(QStringLiteral("12345678000195"));
  ASSERT_EQ(f->edtNmFilial->Text(), "Filial Centro");
  // Only the change handler runs here, not the exit, so the name stays empty until the field is
  // left and the new code looked up. The client goes as well, because it was chosen among the old
  // branch's clients.
  f->medCdFilial->SetText(QStringLiteral("0002"));
  EXPECT_EQ(f->edtNmFilial->Text(), "");
  EXPECT_EQ(f->medCdCliente->Text(), "");
  // The mask belonged to the kind of the client that was dropped. Left on, it would force the next
  // number into that pattern.
  EXPECT_FALSE(f->medCdCliente->IsMasked());
}

}  // namespace

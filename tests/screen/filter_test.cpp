// The selection filter driven as a clerk drives it (keys, Tab, F4, clicks on the lookup
// buttons): what each field sends to the server and in which types, what it empties when it
// changes, what the lookups list and write, and where every failure leaves the focus, the
// fields and the datasets. The scripted server records the calls and gives the answers the
// real one would not; the main paths run against a real kvr-appserver with its demo data.
#include <QJsonDocument>
#include <QSqlQuery>
#include <QTimer>
#include <atomic>
#include <optional>

#include "classlib/data/dataset.h"
#include "suite/ger/adoibquery.h"
#include "tests/screen/screenfixture.h"

namespace {

// --- scripted answers ---------------------------------------------------------------------

struct TCli {
  const char* cd;
  const char* tipo;
  const char* nr;
  const char* razao;
  const char* fantasia;
};

const TCli kSantaClara{"J11222333000181", "J", "11222333000181", "Hospital Santa Clara S.A.",
                       "Santa Clara"};
const TCli kMaria{"F52998224725", "F", "52998224725", "Maria Aparecida Souza", "Maria Souza"};
// Two clients registered under one number, the packet not in company-name order.
const TCli kZeta{"C00017", "J", "99888777000166", "Zeta Hospitalar Ltda.", "Zeta"};
const TCli kAlfa{"C00042", "J", "99888777000166", "Alfa Clínica S.A.", "Alfa"};

const QString kFalha = QStringLiteral("Falha simulada no servidor de aplicação.");
const QString kRecebendo = QStringLiteral("Recebendo clientes do servidor...");

QJsonArray Row(const TCli& c) { return {c.cd, c.tipo, c.nr, c.razao, c.fantasia}; }

ScriptReply Clientes(std::initializer_list<TCli> rows) {
  Pkt::Rows r;
  for (const TCli& c : rows) r.push_back(Row(c));
  return ScriptReply::Ok(Pkt::Packet(Pkt::ClienteFields(), r));
}

ScriptReply Pares(const QJsonArray& fields, const QList<QStringList>& rows) {
  Pkt::Rows r;
  for (const QStringList& row : rows) r.push_back(QJsonArray::fromStringList(row));
  return ScriptReply::Ok(Pkt::Packet(fields, r));
}

// The scripted clients: a number finds its client, the shared number both kZeta and kAlfa,
// "T" the two demo clients (Maria first in the packet, Santa Clara first in company-name
// order). An empty service or diet code gives all of them, another code the one.
ScriptReply PesqCliente(const QJsonArray& p) {
  const QString nr = p.at(0).toString();
  if (nr == "T") return Clientes({kMaria, kSantaClara});
  if (nr == kSantaClara.nr) return Clientes({kSantaClara});
  if (nr == kMaria.nr) return Clientes({kMaria});
  if (nr == kZeta.nr) return Clientes({kZeta, kAlfa});
  return Clientes({});
}

ScriptReply PesqServ(const QJsonArray& p) {
  const QList<QStringList> all{{"00001", "Refeições de pacientes"},
                               {"00002", "Refeições de acompanhantes"}};
  QList<QStringList> rows;
  for (const QStringList& r : all)
    if (p.at(2).toString().isEmpty() || p.at(2).toString() == r.at(0)) rows << r;
  return Pares(Pkt::ServFields(), rows);
}

ScriptReply Dieta(const QJsonArray& p) {
  const QList<QStringList> all{{"0001", "Dieta geral"}, {"0002", "Dieta branda"}};
  QList<QStringList> rows;
  for (const QStringList& r : all)
    if (p.at(3).toString().isEmpty() || p.at(3).toString() == r.at(0)) rows << r;
  return Pares(Pkt::DietaFields(), rows);
}

QString Json(const QJsonArray& a) {
  return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
}

// --- fixtures -----------------------------------------------------------------------------

// What the clerk's filter reads: every field and name box, the client's mask.
struct TFiltro {
  QString filial, nmFilial, cliente, nmCliente, servico, nmServico, dieta, dsDieta;
  bool mascara = false;
};

class FilterBase : public ScreenFixture {
 protected:
  TFiltro Filtro() const {
    const TfrmEfeFatHosp* f = s();
    return {f->medCdFilial->Text(),  f->edtNmFilial->Text(),  f->medCdCliente->Text(),
            f->edtNmCliente->Text(), f->medCdServico->Text(), f->edtNmServico->Text(),
            f->medCdDieta->Text(),   f->lblDsDieta->Text(),   f->medCdCliente->IsMasked()};
  }

  // The next lookup list picks this row (0-based); NoPick() closes it without one.
  void Pick(int row) { ui_->ModalAnswers.push_back(row); }
  void NoPick() { ui_->ModalAnswers.push_back(QVariant()); }
  // The lookup lists shown so far.
  std::vector<TRecordingPresenter::Entry> Lookups() const {
    std::vector<TRecordingPresenter::Entry> out;
    for (const auto& e : ui_->Entries)
      if (e.Kind == QLatin1String("Lookup")) out.push_back(e);
    return out;
  }

  void DietMode() {
    FocusField(s()->cbbEfetivos);
    ASSERT_TRUE(s()->cbbEfetivos->hasFocus());
    Key(Qt::Key_Down);
    ASSERT_EQ(s()->nbkFiltro->PageIndex(), 1);
  }

  // Shift+Tab: leaves a field backwards, inside the panel.
  static void BackTab() { Key(Qt::Key_Backtab, Qt::ShiftModifier); }

  static void ExpectIndicatorHidden() {
    EXPECT_EQ(Showavi::Depth(), 0);
    EXPECT_FALSE(Showavi::IsShowing());
    EXPECT_FALSE(TBusyWatch::Now().shown);
  }

  QString FocusName() const {
    const TWinControl* c = FocusedControl();
    return c ? c->Name() : QStringLiteral("(none)");
  }
};

class FilterScripted : public FilterBase {
 protected:
  void SetUp() override {
    server_.On("GetPesqCliente", &PesqCliente);
    server_.On("GetPesqServ", &PesqServ);
    server_.On("GetDieta", &Dieta);
    Open(server_.Port());
  }

  // The client found by its number, left with Tab.
  void Cliente(const TCli& c = kSantaClara) { Fill(s()->medCdCliente, QString::fromLatin1(c.nr)); }

 public:
  // Where the call sites are reached from: the fields as far as each site needs them.
  void AtClientExit() {
    Fill(s()->medCdFilial, "2");
    FocusField(s()->medCdCliente);
    Type("11222333000181");
    server_.Forget();
    Tab();
  }
  void AtClientLookup() {
    Fill(s()->medCdFilial, "2");
    server_.Forget();
    NoPick();
    Click(s()->btpCliente);
  }
  // The click takes no focus: the branch being typed is neither left nor normalised.
  void AtClientLookupWhileTheBranchIsTyped() {
    s()->medCdFilial->SelectAll();
    Type("3");
    server_.Forget();
    NoPick();
    Click(s()->btpCliente);
  }
  void AtServiceExit() {
    Cliente();
    server_.Forget();
    Type("2");
    Tab();
  }
  void AtServiceExitWithoutClient() {
    FocusField(s()->medCdServico);
    Type("1");
    server_.Forget();
    Tab();
  }
  // Clicked while another client's number is typed: the client field is not left.
  void AtServiceLookup() {
    Cliente();
    Type("1");
    FocusField(s()->medCdCliente);
    Type(QString::fromLatin1(kMaria.nr));
    server_.Forget();
    NoPick();
    Click(s()->btpServico);
  }
  void AtDietExit() {
    Cliente();
    Fill(s()->medCdServico, "1");
    DietMode();
    Tab();
    Type("2");
    server_.Forget();
    BackTab();
  }
  void AtDietExitWithoutClient() {
    DietMode();
    Tab();
    Type("1");
    server_.Forget();
    BackTab();
  }
  void AtDietLookup() {
    Cliente();
    Fill(s()->medCdServico, "1");
    DietMode();
    Tab();
    Type("2");
    server_.Forget();
    NoPick();
    Key(Qt::Key_F4);
  }
  void AtPanelExitDate() {
    Cliente();
    Fill(s()->medCdServico, "1");
    Tab();
    s()->depDataFatu->SelectAll();
    Type("15032026");
    server_.Forget();
    Tab();
  }
  void AtPanelExitDiet() {
    Cliente();
    Fill(s()->medCdServico, "2");
    DietMode();
    Tab();
    Type("2");
    server_.Forget();
    Tab();
  }
  void AtVerifyDate() {
    Cliente();
    Fill(s()->medCdServico, "1");
    Tab();
    s()->depDataFatu->SelectAll();
    Type("01022026");
    server_.Forget();
    Key(Qt::Key_F5);
  }
  void AtVerifyDiet() {
    Cliente(kMaria);
    Fill(s()->medCdServico, "1");
    DietMode();
    Tab();
    Type("1");
    server_.Forget();
    Click(s()->sbtVerificar);
  }

 protected:
  TScriptedServer server_;
};

class FilterDemoServer : public FilterBase {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Started()) << server_.Error().toStdString();
    Open(server_.Port());
  }

  // Demo client Santa Clara (J) or Maria (F) found by the number, left with Tab.
  void Cliente(const char* nr = "11222333000181") { Fill(s()->medCdCliente, nr); }
  void DropLocalBranches() {
    QSqlQuery q(dtmDBGeral().adcGeral());
    ASSERT_TRUE(q.exec(QStringLiteral("DROP TABLE FILIAL")));
  }

  TAppServerProcess server_;
};

// --- the call sites -----------------------------------------------------------------------

struct CallSiteCase {
  const char* name;
  void (FilterScripted::*drive)();
  const char* method;
  QJsonArray params;
  const char* busy;   // the indicator's text while the call waits; nullptr for none
  QStringList calls;  // every call the clerk's action makes, in order; empty: the method alone
};

void PrintTo(const CallSiteCase& c, std::ostream* os) { *os << c.name; }

const CallSiteCase kCallSites[] = {
    {"ClientExit", &FilterScripted::AtClientExit, "GetPesqCliente",
     {"11222333000181", "0002"}, "Recebendo clientes do servidor...", {}},
    {"ClientLookup", &FilterScripted::AtClientLookup, "GetPesqCliente", {"T", "0002"},
     "Recebendo clientes do servidor...", {}},
    {"ClientLookupWhileTheBranchIsTyped", &FilterScripted::AtClientLookupWhileTheBranchIsTyped,
     "GetPesqCliente", {"T", "3"}, "Recebendo clientes do servidor...", {}},
    {"ServiceExit", &FilterScripted::AtServiceExit, "GetPesqServ",
     {"0001", "J11222333000181", "00002"}, nullptr, {}},
    {"ServiceExitWithoutClient", &FilterScripted::AtServiceExitWithoutClient, "GetPesqServ",
     {"0001", "", "00001"}, nullptr, {}},
    {"ServiceLookup", &FilterScripted::AtServiceLookup, "GetPesqServ",
     {"0001", "J11222333000181", ""}, nullptr, {}},
    {"DietExit", &FilterScripted::AtDietExit, "GetDieta",
     {"0001", "J11222333000181", "00001", "0002"}, nullptr, {}},
    {"DietExitWithoutClient", &FilterScripted::AtDietExitWithoutClient, "GetDieta",
     {"0001", "", "", "0001"}, nullptr, {}},
    // The grid's row gives the diet, not the field: no counts are loaded here.
    {"DietLookup", &FilterScripted::AtDietLookup, "GetDieta",
     {"0001", "J11222333000181", "00001", ""}, nullptr, {}},
    {"PanelExitDateMode", &FilterScripted::AtPanelExitDate, "GetEfetData",
     {"0001", "00001", "J11222333000181", JsonDate({2026, 3, 15}), "", "S"},
     "Verificando efetivos para faturamento (Data)...",
     {"GetPesqCliente", "GetPesqServ", "GetEfetData"}},
    {"PanelExitDietMode", &FilterScripted::AtPanelExitDiet, "GetEfetData",
     {"0001", "00002", "J11222333000181", JsonDate({2026, 12, 18}), "0002", "N"},
     "Verificando efetivos para faturamento (Dieta)...",
     {"GetDieta", "GetPesqCliente", "GetPesqServ", "GetDieta", "GetEfetData"}},
    {"VerifyDateMode", &FilterScripted::AtVerifyDate, "GetEfetData",
     {"0001", "00001", "J11222333000181", JsonDate({2026, 2, 1}), "", "S"},
     "Verificando efetivos para faturamento (Data)...", {}},
    // Verify validates nothing: the diet goes as typed.
    {"VerifyDietMode", &FilterScripted::AtVerifyDiet, "GetEfetData",
     {"0001", "00001", "F52998224725", JsonDate({2026, 12, 18}), "1", "N"},
     "Verificando efetivos para faturamento (Dieta)...", {}},
};

class FilterCallSites : public FilterScripted,
                        public ::testing::WithParamInterface<CallSiteCase> {};

TEST_P(FilterCallSites, SendItsMethodWithItsValuesInOrderAndTypes) {
  const CallSiteCase& c = GetParam();
  (this->*c.drive)();
  EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  EXPECT_EQ(server_.Methods(), c.calls.isEmpty() ? QStringList{c.method} : c.calls);
  const auto calls = server_.Calls(c.method);
  ASSERT_FALSE(calls.empty()) << "called: " << server_.Methods().join(' ').toStdString();
  // The site's call is the last of its method (a panel exit validates the fields first).
  const TScriptedServer::Call& call = calls.back();
  EXPECT_EQ(Json(call.params), Json(c.params));
  if (c.busy) {
    EXPECT_TRUE(call.busy.shown);
    EXPECT_TRUE(call.busy.inScreen);
    EXPECT_EQ(call.busy.kind, 6);
    EXPECT_EQ(call.busy.text, c.busy);
    EXPECT_EQ(call.busy.spoken, c.busy);
  } else {
    EXPECT_FALSE(call.busy.shown) << call.busy.text.toStdString();
  }
  ExpectIndicatorHidden();
}

INSTANTIATE_TEST_SUITE_P(Filter, FilterCallSites, ::testing::ValuesIn(kCallSites),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a server that fails at each site ----------------------------------------------------

// ok:false; a JSON-RPC error (a method or argument the server lacks); the connection cut
// during the call; the server down.
enum class Falha { Recusa, Erro, Queda, Fora };

class FilterServerFailures;

struct ServerFailureCase {
  const char* name;
  void (FilterServerFailures::*prepare)();  // leaves the dataset of the site filled and the focus set
  const char* method;                 // the call that fails
  bool first;                         // the trigger's first call: the server may be down
  void (FilterServerFailures::*trigger)();
  const char* focus;  // where the focus ends
  void (FilterServerFailures::*left)();  // what must be left as it was
  const char* busy;  // the indicator over the failing call; nullptr for none
};

struct ServerFailureParam {
  ServerFailureCase site;
  Falha falha;
};

void PrintTo(const ServerFailureParam& p, std::ostream* os) { *os << p.site.name; }

class FilterServerFailures : public FilterScripted,
                             public ::testing::WithParamInterface<ServerFailureParam> {
 public:
  // A client, Maria, found by its number: her mask is on and the focus in the service.
  void ClientFound() { Cliente(kMaria); }
  void ClientRetyped() {
    ClientFound();
    FocusField(s()->medCdCliente);
    Type(QString::fromLatin1(kSantaClara.nr));
  }
  void ServiceFound() {
    Cliente();
    Fill(s()->medCdServico, "1");
  }
  void ServiceRetyped() {
    ServiceFound();
    FocusField(s()->medCdServico);
    s()->medCdServico->SelectAll();
    Type("2");
  }
  void DietFound() {
    ServiceFound();
    DietMode();
    Tab();
    Type("1");
    BackTab();
  }
  void DietRetyped() {
    DietFound();
    Tab();
    s()->medCdDieta->SelectAll();
    Type("2");
  }
  void DietFoundFromService() {
    DietFound();
    FocusField(s()->medCdServico);
  }

  void LeaveForward() { Tab(); }
  void LeaveBackward() { BackTab(); }
  void ClickClientLookup() { Click(s()->btpCliente); }
  void ClickServiceLookup() { Click(s()->btpServico); }
  void ClickDietLookup() { Click(s()->btpDieta); }
  void ClickTheGrid() { FocusField(s()->dbgEfetDiet); }

  void ClientKept() {
    EXPECT_EQ(s()->cdsPesqCliente->RecordCount(), 1);
    EXPECT_EQ(s()->cdsPesqClienteCDCLIENTE->AsString(), kMaria.cd);
    EXPECT_EQ(stUltCliente, kMaria.nr);
  }
  void ServiceKept() {
    EXPECT_EQ(s()->cdsPesqServ->RecordCount(), 1);
    EXPECT_EQ(s()->cdsPesqServCDSERVFILI->AsString(), "00001");
  }
  void ServiceKeptWithItsName() {
    ServiceKept();
    EXPECT_EQ(s()->medCdServico->Text(), "00001");
    EXPECT_EQ(s()->edtNmServico->Text(), "Refeições de pacientes");
  }
  void ServiceRetypedLeft() {
    ServiceKept();
    EXPECT_EQ(s()->medCdServico->Text(), "00002");  // normalised before the call
    EXPECT_EQ(s()->edtNmServico->Text(), "");
  }
  void DietKept() {
    EXPECT_EQ(s()->cdsPesqDieta->RecordCount(), 1);
    EXPECT_EQ(s()->cdsPesqDietaCDDIETPAD->AsString(), "0001");
  }
  void DietKeptWithItsName() {
    DietKept();
    EXPECT_EQ(s()->medCdDieta->Text(), "0001");
    EXPECT_EQ(s()->lblDsDieta->Text(), "Dieta geral");
  }
  void DietRetypedLeft() {
    DietKept();
    EXPECT_EQ(s()->medCdDieta->Text(), "0002");
    EXPECT_EQ(s()->lblDsDieta->Text(), "");
  }

 protected:
  void Fail(Falha f, const QString& method) {
    switch (f) {
      case Falha::Recusa: server_.On(method, ScriptReply::Refused(kFalha)); break;
      case Falha::Erro: server_.On(method, ScriptReply::Error(-32602, kFalha)); break;
      case Falha::Queda: server_.On(method, ScriptReply::Close()); break;
      case Falha::Fora: server_.Stop(); break;
    }
  }
};

using F = FilterServerFailures;
const ServerFailureCase kServerFailureSites[] = {
    {"ClientExit", &F::ClientRetyped, "GetPesqCliente", true, &F::LeaveForward, "medCdCliente",
     &F::ClientKept, "Recebendo clientes do servidor..."},
    {"ClientLookup", &F::ClientFound, "GetPesqCliente", true, &F::ClickClientLookup,
     "medCdCliente", &F::ClientKept, "Recebendo clientes do servidor..."},
    {"ServiceExit", &F::ServiceRetyped, "GetPesqServ", true, &F::LeaveForward, "medCdServico",
     &F::ServiceRetypedLeft, nullptr},
    {"ServiceLookup", &F::ServiceFound, "GetPesqServ", true, &F::ClickServiceLookup,
     "medCdServico", &F::ServiceKeptWithItsName, nullptr},
    // The diet's validation leaves the focus where it was: the exit cancelled keeps it in the
    // diet field, the panel's exit in the service field.
    {"DietExit", &F::DietRetyped, "GetDieta", true, &F::LeaveBackward, "medCdDieta",
     &F::DietRetypedLeft, nullptr},
    {"DietOnPanelExit", &F::DietFoundFromService, "GetDieta", false, &F::ClickTheGrid,
     "medCdServico", &F::DietKeptWithItsName, "Verificando efetivos para faturamento (Dieta)..."},
    {"DietLookup", &F::DietFound, "GetDieta", true, &F::ClickDietLookup, "medCdDieta",
     &F::DietKeptWithItsName, nullptr},
};

std::vector<ServerFailureParam> ServerFailureParams() {
  std::vector<ServerFailureParam> out;
  for (const ServerFailureCase& c : kServerFailureSites)
    for (const Falha f : {Falha::Recusa, Falha::Erro, Falha::Queda, Falha::Fora})
      if (f != Falha::Fora || c.first) out.push_back({c, f});
  return out;
}

TEST_P(FilterServerFailures, ShowTheErrorLeaveTheFocusAndKeepTheAnswerBefore) {
  const ServerFailureCase& c = GetParam().site;
  const Falha falha = GetParam().falha;
  (this->*c.prepare)();
  ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  Fail(falha, c.method);
  std::optional<TBusySeen> atMessage;
  ui_->OnMessage = [&](const TRecordingPresenter::Entry&) { atMessage = TBusyWatch::Now(); };
  server_.Forget();
  (this->*c.trigger)();

  ASSERT_EQ(Messages().size(), 1) << Messages().join('\n').toStdString();
  ASSERT_TRUE(atMessage);
  EXPECT_FALSE(atMessage->shown) << "the error is shown under " << atMessage->text.toStdString();
  if (falha != Falha::Fora) {
    const auto calls = server_.Calls(c.method);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().busy.shown, c.busy != nullptr) << calls.back().busy.text.toStdString();
    if (c.busy) {
      EXPECT_EQ(calls.back().busy.text, c.busy);
    }
  }
  if (falha == Falha::Recusa || falha == Falha::Erro) {
    EXPECT_EQ(Message(), kFalha);
  } else {
    EXPECT_TRUE(Message().contains("servidor de aplicação")) << Message().toStdString();
    if (falha == Falha::Queda) {
      EXPECT_TRUE(Message().contains(c.method)) << Message().toStdString();
    }
  }
  EXPECT_EQ(FocusName(), c.focus);
  EXPECT_TRUE(Lookups().empty());
  (this->*c.left)();
  ExpectIndicatorHidden();
}

std::string ServerFailureName(const ::testing::TestParamInfo<ServerFailureParam>& info) {
  static const char* const kinds[] = {"Refused", "RpcError", "Cut", "Down"};
  return std::string(info.param.site.name) + kinds[static_cast<int>(info.param.falha)];
}

INSTANTIATE_TEST_SUITE_P(Filter, FilterServerFailures, ::testing::ValuesIn(ServerFailureParams()),
                         ServerFailureName);

// --- the validators' refusals -------------------------------------------------------------

class FilterRefusals;

struct RefusalCase {
  const char* name;
  void (FilterRefusals::*drive)();
  const char* message;  // nullptr: an error of its own, not one of the table's
  const char* focus;
  void (FilterRefusals::*left)();
  const char* busy;  // the indicator still up while the message shows; nullptr for none
  bool focusFirst;   // the focus is where it ends already while the message shows: the
                     // validators set it before their messages, the branch's does not
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class FilterRefusals : public FilterDemoServer, public ::testing::WithParamInterface<RefusalCase> {
 public:
  void LeavePanel() { FocusField(s()->dbgPadrao); }
  void QuietlyLeft() {
    EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  }

  void BranchEmptyOnPanelExit() {
    s()->medCdFilial->SelectAll();
    Key(Qt::Key_Backspace);
    Tab();
    QuietlyLeft();
    LeavePanel();
  }
  void BranchUnknown() { Fill(s()->medCdFilial, "9"); }
  void BranchDatabaseError() {
    DropLocalBranches();
    Fill(s()->medCdFilial, "2");
  }
  void BranchLookupDatabaseError() {
    Tab();
    DropLocalBranches();
    Click(s()->btpFilial);
  }
  void ClientEmptyOnPanelExit() {
    Tab();
    TBusyWatch::Forget();
    LeavePanel();
  }
  void ClientUnknown() {
    Cliente("52998224725");
    FocusField(s()->medCdCliente);
    Type("12345678909");
    TBusyWatch::Forget();
    Tab();
  }
  void ServiceEmptyOnPanelExit() {
    Cliente();
    Tab();
    QuietlyLeft();
    LeavePanel();
  }
  void ServiceUnknown() {
    Cliente();
    Fill(s()->medCdServico, "9");
  }
  void ToDiet() {
    Cliente();
    Fill(s()->medCdServico, "1");
    DietMode();
    Tab();
  }
  void DietEmptyOnPanelExit() {
    ToDiet();
    TBusyWatch::Forget();
    Tab();
  }
  void DietUnknown() {
    ToDiet();
    Type("9");
    BackTab();
  }
  void DateEmptyOnPanelExit() {
    Cliente();
    Fill(s()->medCdServico, "1");
    Tab();
    s()->depDataFatu->SelectAll();
    Key(Qt::Key_Backspace);
    TBusyWatch::Forget();
    Tab();
  }
  void DateInvalid() {
    Cliente();
    Fill(s()->medCdServico, "1");
    Tab();
    s()->depDataFatu->SelectAll();
    Type("31022026");
    Tab();
  }

  void Nothing() {}
  void BranchNotWritten() {
    EXPECT_EQ(s()->medCdFilial->Text(), "");
    EXPECT_EQ(s()->edtNmFilial->Text(), "");
  }
  void BranchNormalisedNameNotWritten() {
    EXPECT_EQ(s()->medCdFilial->Text(), "0009");
    EXPECT_EQ(s()->edtNmFilial->Text(), "");
  }
  // Shown before the empty test: by the field's exit, then by the panel's.
  void ClientIndicatorFlashedTwice() {
    EXPECT_EQ(TBusyWatch::Shown(), QStringList({kRecebendo, kRecebendo}));
  }
  void NoClientSelected() {
    EXPECT_EQ(TBusyWatch::Shown(), QStringList{kRecebendo});
    EXPECT_TRUE(s()->cdsPesqCliente->Active());
    EXPECT_TRUE(s()->cdsPesqCliente->IsEmpty());
    EXPECT_FALSE(s()->medCdCliente->IsMasked());  // as entering the field left it
    EXPECT_EQ(stUltCliente, "52998224725");
    EXPECT_EQ(s()->edtNmCliente->Text(), "");
  }
  void ServiceNormalisedNameNotWritten() {
    EXPECT_EQ(s()->medCdServico->Text(), "00009");
    EXPECT_TRUE(s()->cdsPesqServ->Active());
    EXPECT_TRUE(s()->cdsPesqServ->IsEmpty());
    EXPECT_EQ(s()->edtNmServico->Text(), "");
  }
  void DietLoadIndicatorFlashed() {
    EXPECT_TRUE(TBusyWatch::Shown().contains("Verificando efetivos para faturamento (Dieta)..."))
        << TBusyWatch::Shown().join(" | ").toStdString();
    EXPECT_FALSE(s()->cdsEfetData->Active());
  }
  void DietNormalisedNameNotWritten() {
    EXPECT_EQ(s()->medCdDieta->Text(), "0009");
    EXPECT_TRUE(s()->cdsPesqDieta->Active());
    EXPECT_TRUE(s()->cdsPesqDieta->IsEmpty());
    EXPECT_EQ(s()->lblDsDieta->Text(), "");
  }
  void DateLoadIndicatorFlashed() {
    EXPECT_TRUE(TBusyWatch::Shown().contains("Verificando efetivos para faturamento (Data)..."))
        << TBusyWatch::Shown().join(" | ").toStdString();
    EXPECT_FALSE(s()->cdsEfetData->Active());
  }
};

using R = FilterRefusals;
const RefusalCase kRefusals[] = {
    {"BranchEmptyOnPanelExit", &R::BranchEmptyOnPanelExit, "Filial deve ser informada.",
     "medCdFilial", &R::BranchNotWritten, nullptr, false},
    {"BranchUnknown", &R::BranchUnknown, "Filial não cadastrada.", "medCdFilial",
     &R::BranchNormalisedNameNotWritten, nullptr, false},
    // An error of its own is shown once the handler has ended, the focus set.
    {"BranchDatabaseError", &R::BranchDatabaseError, nullptr, "medCdFilial", &R::Nothing,
     nullptr, true},
    {"BranchLookupDatabaseError", &R::BranchLookupDatabaseError, nullptr, "medCdCliente",
     &R::Nothing, nullptr, true},
    {"ClientEmptyOnPanelExit", &R::ClientEmptyOnPanelExit, "Cliente deve ser informado.",
     "medCdCliente", &R::ClientIndicatorFlashedTwice, nullptr, true},
    {"ClientUnknown", &R::ClientUnknown, "Cliente não cadastrado.", "medCdCliente",
     &R::NoClientSelected, nullptr, true},
    {"ServiceEmptyOnPanelExit", &R::ServiceEmptyOnPanelExit, "Servico deve ser informado.",
     "medCdServico", &R::Nothing, nullptr, true},
    {"ServiceUnknown", &R::ServiceUnknown, "Servico não cadastrado.", "medCdServico",
     &R::ServiceNormalisedNameNotWritten, nullptr, true},
    {"DietEmptyOnPanelExit", &R::DietEmptyOnPanelExit, "Dieta deve ser informada.", "medCdDieta",
     &R::DietLoadIndicatorFlashed, "Verificando efetivos para faturamento (Dieta)...", true},
    {"DietUnknown", &R::DietUnknown, "Dieta não cadastrada.", "medCdDieta",
     &R::DietNormalisedNameNotWritten, nullptr, true},
    {"DateEmptyOnPanelExit", &R::DateEmptyOnPanelExit, "Data de faturamento deve ser informada",
     "depDataFatu", &R::DateLoadIndicatorFlashed,
     "Verificando efetivos para faturamento (Data)...", true},
    {"DateInvalid", &R::DateInvalid, "'31/02/2026' não é uma data válida", "depDataFatu",
     &R::Nothing, nullptr, false},
};

TEST_P(FilterRefusals, ShowTheMessageAndPutTheFocusWhereTheFieldIsFixed) {
  const RefusalCase& c = GetParam();
  std::optional<TBusySeen> atMessage;
  QString focusAtMessage;
  ui_->OnMessage = [&](const TRecordingPresenter::Entry&) {
    atMessage = TBusyWatch::Now();
    focusAtMessage = FocusName();
  };
  (this->*c.drive)();
  EXPECT_EQ(focusAtMessage == c.focus, c.focusFirst) << focusAtMessage.toStdString();
  ASSERT_EQ(Messages().size(), 1) << Messages().join('\n').toStdString();
  // The client's validation hides its indicator first; the load's is up until the error goes.
  ASSERT_TRUE(atMessage);
  EXPECT_EQ(atMessage->shown, c.busy != nullptr) << atMessage->text.toStdString();
  if (c.busy) {
    EXPECT_EQ(atMessage->text, c.busy);
  }
  if (c.message) {
    EXPECT_EQ(Message(), QString::fromUtf8(c.message));
  } else {
    EXPECT_FALSE(Message().isEmpty());
    EXPECT_NE(Message(), "Filial não cadastrada.");
  }
  EXPECT_EQ(FocusName(), c.focus);
  EXPECT_TRUE(Lookups().empty());
  (this->*c.left)();
  ExpectIndicatorHidden();
}

INSTANTIATE_TEST_SUITE_P(Filter, FilterRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the change cascade -------------------------------------------------------------------

enum Campo : unsigned {
  NmFilial = 1u << 0,
  CdCliente = 1u << 1,
  NmCliente = 1u << 2,
  CdServico = 1u << 3,
  NmServico = 1u << 4,
  CdDieta = 1u << 5,
  DsDieta = 1u << 6,
};

enum class Muda { Filial, Cliente, Servico, Dieta };

struct CascadeCase {
  const char* name;
  bool dieta;      // diet mode, else date mode
  bool validado;   // a client was validated since the package was loaded
  Muda muda;       // the field changed by one character
  unsigned vazios; // what the change empties
};

void PrintTo(const CascadeCase& c, std::ostream* os) { *os << c.name; }

constexpr unsigned kClienteAbaixo = NmCliente | CdServico | NmServico;
constexpr unsigned kDietaAbaixo = CdDieta | DsDieta;

const CascadeCase kCascade[] = {
    // Before any validation the emptied client equals the remembered (empty) text.
    {"DateModeBranchBeforeValidation", false, false, Muda::Filial, NmFilial | CdCliente},
    {"DateModeBranchAfterValidation", false, true, Muda::Filial,
     NmFilial | CdCliente | kClienteAbaixo},
    {"DateModeClientBeforeValidation", false, false, Muda::Cliente, kClienteAbaixo},
    {"DateModeClientAfterValidation", false, true, Muda::Cliente, kClienteAbaixo},
    {"DateModeService", false, true, Muda::Servico, NmServico},
    {"DietModeBranchBeforeValidation", true, false, Muda::Filial, NmFilial | CdCliente},
    {"DietModeBranchAfterValidation", true, true, Muda::Filial,
     NmFilial | CdCliente | kClienteAbaixo | kDietaAbaixo},
    {"DietModeClientBeforeValidation", true, false, Muda::Cliente, kClienteAbaixo | kDietaAbaixo},
    {"DietModeClientAfterValidation", true, true, Muda::Cliente, kClienteAbaixo | kDietaAbaixo},
    {"DietModeServiceBeforeValidation", true, false, Muda::Servico, NmServico | kDietaAbaixo},
    {"DietModeServiceAfterValidation", true, true, Muda::Servico, NmServico | kDietaAbaixo},
    {"DietModeDiet", true, true, Muda::Dieta, DsDieta},
};

class FilterCascade : public FilterDemoServer, public ::testing::WithParamInterface<CascadeCase> {
};

TEST_P(FilterCascade, AChangeEmptiesWhatDependsOnIt) {
  const CascadeCase& c = GetParam();
  // Every field filled: the client validated or only picked, the rest picked from the lists
  // (a pick validates nothing); the diet is picked in diet mode and kept on the way back.
  if (c.validado) {
    Cliente();
    ASSERT_TRUE(s()->medCdCliente->IsMasked());
  } else {
    Pick(0);
    Click(s()->btpCliente);
  }
  DietMode();
  Pick(0);
  Click(s()->btpServico);
  Pick(1);
  Click(s()->btpDieta);
  if (!c.dieta) {
    Key(Qt::Key_Up);
    ASSERT_EQ(s()->nbkFiltro->PageIndex(), 0);
  }
  ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  const TFiltro antes = Filtro();
  ASSERT_EQ(antes.nmFilial, "Matriz São Paulo");  // validated when the branch field was left
  ASSERT_EQ(antes.cliente, "11222333000181");
  ASSERT_EQ(antes.nmCliente, "Hospital Santa Clara S.A.");
  ASSERT_EQ(antes.servico, "00001");
  ASSERT_EQ(antes.nmServico, "Refeições de pacientes");
  ASSERT_EQ(antes.dieta, "0002");
  ASSERT_EQ(antes.dsDieta, "Dieta branda");

  TMaskEdit* const campo = c.muda == Muda::Filial    ? s()->medCdFilial
                           : c.muda == Muda::Cliente ? s()->medCdCliente
                           : c.muda == Muda::Servico ? s()->medCdServico
                                                     : s()->medCdDieta;
  FocusField(campo);
  ASSERT_EQ(Filtro().nmCliente, antes.nmCliente);  // entering the client field clears nothing
  Key(Qt::Key_End);
  Key(Qt::Key_Backspace);
  EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();

  const TFiltro depois = Filtro();
  const auto expect = [&](Campo f, const QString& now, const QString& before, const char* what) {
    if (c.vazios & f) {
      EXPECT_EQ(now, "") << what << " should be emptied";
    } else {
      EXPECT_EQ(now, before) << what << " should be kept";
    }
  };
  if (c.muda != Muda::Filial) {
    EXPECT_EQ(depois.filial, antes.filial);
  }
  expect(NmFilial, depois.nmFilial, antes.nmFilial, "branch name");
  if (c.muda != Muda::Cliente) expect(CdCliente, depois.cliente, antes.cliente, "client");
  expect(NmCliente, depois.nmCliente, antes.nmCliente, "client name");
  if (c.muda != Muda::Servico) expect(CdServico, depois.servico, antes.servico, "service");
  expect(NmServico, depois.nmServico, antes.nmServico, "service name");
  if (c.muda != Muda::Dieta) expect(CdDieta, depois.dieta, antes.dieta, "diet");
  expect(DsDieta, depois.dsDieta, antes.dsDieta, "diet description");
  if (c.muda == Muda::Filial) {
    EXPECT_FALSE(depois.mascara);
  }
}

INSTANTIATE_TEST_SUITE_P(Filter, FilterCascade, ::testing::ValuesIn(kCascade),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the client field ---------------------------------------------------------------------

TEST_F(FilterDemoServer, TheClientFieldTakesOnlyDigitsAndBackspace) {
  FocusField(s()->medCdCliente);
  Type("11.222.333/0001-81 x");
  EXPECT_EQ(s()->medCdCliente->Text(), "11222333000181");
  Key(Qt::Key_Backspace);
  Key(Qt::Key_Backspace);
  EXPECT_EQ(s()->medCdCliente->Text(), "112223330001");
  Type("81");
  Tab();
  EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  EXPECT_EQ(s()->edtNmCliente->Text(), "Hospital Santa Clara S.A.");
}

TEST_F(FilterDemoServer, AFoundClientIsShownUnderItsTypesMaskUntilTheFieldIsEntered) {
  const struct {
    const char* nr;
    const char* mascara;
    const char* mostrado;
    const char* nome;
  } cases[] = {{"11222333000181", "99.999.999/9999-99;0;_", "11.222.333/0001-81",
                "Hospital Santa Clara S.A."},
               {"52998224725", "999.999.999-99;0;_", "529.982.247-25", "Maria Aparecida Souza"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nr);
    Cliente(c.nr);
    ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
    EXPECT_EQ(s()->medCdCliente->EditMask(), c.mascara);
    EXPECT_EQ(s()->medCdCliente->EditText(), c.mostrado);
    EXPECT_EQ(s()->medCdCliente->Text(), c.nr);
    EXPECT_EQ(s()->edtNmCliente->Text(), QString::fromUtf8(c.nome));
    EXPECT_EQ(stUltCliente, c.nr);  // read with the mask on: the text without its literals
    Fill(s()->medCdServico, "1");
    ASSERT_EQ(s()->edtNmServico->Text().isEmpty(), false);

    // Entering again takes the mask off and selects the number; as the text reads the same,
    // nothing is emptied. Leaving validates again and puts the mask back.
    FocusField(s()->medCdCliente);
    EXPECT_FALSE(s()->medCdCliente->IsMasked());
    EXPECT_EQ(s()->medCdCliente->SelText(), c.nr);
    EXPECT_EQ(s()->edtNmCliente->Text(), QString::fromUtf8(c.nome));
    EXPECT_EQ(s()->medCdServico->Text(), "00001");
    Tab();
    EXPECT_EQ(s()->medCdCliente->EditMask(), c.mascara);
    EXPECT_EQ(s()->medCdServico->Text(), "00001");
    EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
    FocusField(s()->medCdCliente);  // the next number replaces the selected one
  }
}

TEST_F(FilterDemoServer, AClientFieldLeftEmptyFlashesTheIndicatorAndKeepsNoMask) {
  Cliente();
  ASSERT_TRUE(s()->medCdCliente->IsMasked());
  FocusField(s()->medCdCliente);
  Key(Qt::Key_Backspace);  // the whole number was selected
  ASSERT_EQ(s()->medCdCliente->Text(), "");
  TBusyWatch::Forget();
  Tab();
  EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  EXPECT_EQ(TBusyWatch::Shown(), QStringList{kRecebendo});
  ExpectIndicatorHidden();
  EXPECT_FALSE(s()->medCdCliente->IsMasked());
  EXPECT_EQ(FocusName(), "medCdServico");
  EXPECT_EQ(stUltCliente, "11222333000181");  // only a found client is remembered
}

TEST_F(FilterScripted, ANumberSeveralClientsShareSelectsTheFirstByCompanyName) {
  Cliente(kZeta);
  ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  EXPECT_EQ(s()->edtNmCliente->Text(), kAlfa.razao);
  EXPECT_EQ(s()->cdsPesqCliente->RecordCount(), 2);
  server_.Forget();
  Fill(s()->medCdServico, "1");
  const auto calls = server_.Calls("GetPesqServ");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls.at(0).params.at(1).toString(), kAlfa.cd);
}

TEST_F(FilterScripted, AClientNumberIsStrippedToItsDigitsBeforeItIsSent) {
  // A number stored with its punctuation reaches the field through the lookup's pick.
  TCli pontuado = kSantaClara;
  pontuado.nr = "11.222.333/0001-81";
  server_.On("GetPesqCliente", [pontuado](const QJsonArray& p) {
    return p.at(0).toString() == "T" ? Clientes({pontuado}) : PesqCliente(p);
  });
  FocusField(s()->medCdCliente);
  Pick(0);
  Key(Qt::Key_F4);
  ASSERT_EQ(s()->medCdCliente->Text(), pontuado.nr);  // stored text, not formatted
  EXPECT_EQ(s()->edtNmCliente->Text(), kSantaClara.razao);
  server_.Forget();
  Tab();
  ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  ASSERT_EQ(server_.Calls().size(), 1u);
  EXPECT_EQ(Json(server_.Calls().at(0).params), Json({kSantaClara.nr, "0001"}));
  EXPECT_EQ(s()->medCdCliente->Text(), kSantaClara.nr);
  EXPECT_EQ(s()->medCdCliente->EditText(), "11.222.333/0001-81");
  EXPECT_EQ(s()->edtNmCliente->Text(), kSantaClara.razao);
}

// The diet field takes the code as the server answered it; the service field keeps its own.
TEST_F(FilterScripted, TheDietTakesTheAnsweredCodeTheServiceKeepsItsOwn) {
  server_.On("GetPesqServ", Pares(Pkt::ServFields(), {{"01001", "Serviço do servidor"}}));
  server_.On("GetDieta", Pares(Pkt::DietaFields(), {{"0010", "Dieta do servidor"}}));
  Cliente();
  Fill(s()->medCdServico, "1");
  DietMode();
  Tab();
  Type("1");
  server_.Forget();
  BackTab();
  ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  EXPECT_EQ(s()->medCdServico->Text(), "00001");
  EXPECT_EQ(s()->edtNmServico->Text(), "Serviço do servidor");
  EXPECT_EQ(server_.Calls("GetDieta").at(0).params.at(3).toString(), "0001");
  EXPECT_EQ(s()->medCdDieta->Text(), "0010");
  // Written after the code, whose change empties it.
  EXPECT_EQ(s()->lblDsDieta->Text(), "Dieta do servidor");
}

// The indicator is painted without an event loop: nothing else runs before the call goes.
TEST_F(FilterScripted, NoOtherEventRunsWhileTheClientIsFetched) {
  std::atomic<bool> timerRan{false};
  std::atomic<bool> ranBeforeTheCall{false};
  server_.On("GetPesqCliente", [&](const QJsonArray& p) {
    ranBeforeTheCall = timerRan.load();
    return PesqCliente(p);
  });
  FocusField(s()->medCdCliente);
  Type(QString::fromLatin1(kSantaClara.nr));
  QTimer::singleShot(0, [&] { timerRan = true; });
  Tab();
  ASSERT_EQ(server_.Calls("GetPesqCliente").size(), 1u);
  EXPECT_FALSE(ranBeforeTheCall);
  QApplication::processEvents();
  EXPECT_TRUE(timerRan);
}

// --- the lookups --------------------------------------------------------------------------

class FilterLookups;

struct LookupCase {
  const char* name;
  void (FilterLookups::*before)();  // the fields the list depends on; the focus left in place
  TBtnPesquisa* TfrmEfeFatHosp::*button;
  const char* title;
  QStringList columns;
  QList<QStringList> rows;
  int pick;
  TMaskEdit* TfrmEfeFatHosp::*code;
  TEdit* TfrmEfeFatHosp::*nameBox;
  const char* picked;  // the code written
  const char* name_;   // the name written after it
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class FilterLookups : public FilterDemoServer, public ::testing::WithParamInterface<LookupCase> {
 public:
  void Nothing() {}
  void ClientFound() { Cliente(); }
  void ServiceInDietMode() {
    Cliente();
    Fill(s()->medCdServico, "1");
    DietMode();
  }
};

const LookupCase kLookups[] = {
    {"Branch", &FilterLookups::Nothing, &TfrmEfeFatHosp::btpFilial, "Filial", {"Código", "Nome"},
     {{"0001", "Matriz São Paulo"}, {"0002", "Filial Campinas"}, {"0003", "Filial Rio de Janeiro"}},
     2, &TfrmEfeFatHosp::medCdFilial, &TfrmEfeFatHosp::edtNmFilial, "0003",
     "Filial Rio de Janeiro"},
    // Each number under the mask of its own row's type; the pick writes the stored digits.
    {"Client", &FilterLookups::Nothing, &TfrmEfeFatHosp::btpCliente, "Cliente",
     {"Inscrição", "Razão Social", "Nome Fantasia"},
     {{"11.222.333/0001-81", "Hospital Santa Clara S.A.", "Santa Clara"},
      {"529.982.247-25", "Maria Aparecida Souza", "Maria Souza"}},
     1, &TfrmEfeFatHosp::medCdCliente, &TfrmEfeFatHosp::edtNmCliente, "52998224725",
     "Maria Aparecida Souza"},
    {"Service", &FilterLookups::ClientFound, &TfrmEfeFatHosp::btpServico, "Serviço",
     {"Código", "Nome"},
     {{"00001", "Refeições de pacientes"}, {"00002", "Refeições de acompanhantes"}}, 1,
     &TfrmEfeFatHosp::medCdServico, &TfrmEfeFatHosp::edtNmServico, "00002",
     "Refeições de acompanhantes"},
    {"Diet", &FilterLookups::ServiceInDietMode, &TfrmEfeFatHosp::btpDieta, "Dieta",
     {"Código", "Descrição"},
     {{"0001", "Dieta geral"}, {"0002", "Dieta branda"}, {"0003", "Dieta pastosa"},
      {"0004", "Dieta líquida"}},
     2, &TfrmEfeFatHosp::medCdDieta, &TfrmEfeFatHosp::lblDsDieta, "0003", "Dieta pastosa"},
};

TEST_P(FilterLookups, ListTheirRowsAndAPickWritesTheCodeThenTheName) {
  const LookupCase& c = GetParam();
  (this->*c.before)();
  ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  TWinControl* const focus = FocusedControl();
  Pick(c.pick);
  Click(s()->*c.button);

  ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  const auto lists = Lookups();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists.at(0).Text, QString::fromUtf8(c.title));
  EXPECT_EQ(lists.at(0).Data.value("Columns").toStringList(), c.columns);
  QList<QStringList> rows;
  for (const QVariant& r : lists.at(0).Data.value("Rows").toList()) rows << r.toStringList();
  EXPECT_EQ(rows, c.rows);
  // The name survives the code's change handling: it was written after the code.
  EXPECT_EQ((s()->*c.code)->Text(), c.picked);
  EXPECT_EQ((s()->*c.nameBox)->Text(), QString::fromUtf8(c.name_));
  EXPECT_EQ(FocusedControl(), focus);
  ExpectIndicatorHidden();
}

INSTANTIATE_TEST_SUITE_P(Filter, FilterLookups, ::testing::ValuesIn(kLookups),
                         [](const auto& info) { return std::string(info.param.name); });

// The list comes up with the indicator of its load hidden again.
TEST_F(FilterDemoServer, TheClientListIsShownOnceTheIndicatorIsHidden) {
  std::optional<TBusySeen> atList;
  ui_->OnModal = [&](const TModalRequest&) {
    atList = TBusyWatch::Now();
    return QVariant();
  };
  Click(s()->btpCliente);
  ASSERT_TRUE(atList);
  EXPECT_FALSE(atList->shown) << atList->text.toStdString();
  EXPECT_EQ(TBusyWatch::Shown(), QStringList{kRecebendo});
}

// A pick writes the stored number under whatever mask is on. The panel's exit then validates
// another client than the one remembered: putting its mask on runs the change handling,
// which empties the service before the name is written again, and the service is asked for.
TEST_F(FilterDemoServer, AClientPickedOverAnotherClientsMaskLosesTheServiceOnThePanelExit) {
  Cliente();
  Fill(s()->medCdServico, "1");
  ASSERT_EQ(s()->medCdCliente->EditMask(), "99.999.999/9999-99;0;_");
  Pick(1);
  Click(s()->btpCliente);
  EXPECT_EQ(s()->medCdCliente->Text(), "52998224725");
  EXPECT_EQ(s()->edtNmCliente->Text(), "Maria Aparecida Souza");
  EXPECT_EQ(s()->medCdServico->Text(), "");
  Fill(s()->medCdServico, "3");
  ASSERT_EQ(s()->edtNmServico->Text(), "Lanches");  // Maria's, the picked row's
  Tab();  // the date
  Tab();  // out of the panel
  EXPECT_EQ(Messages(), QStringList{"Servico deve ser informado."});
  EXPECT_EQ(FocusName(), "medCdServico");
  EXPECT_EQ(s()->medCdCliente->EditMask(), "999.999.999-99;0;_");
  EXPECT_EQ(s()->medCdCliente->EditText(), "529.982.247-25");
  EXPECT_EQ(s()->edtNmCliente->Text(), "Maria Aparecida Souza");
  EXPECT_EQ(stUltCliente, "52998224725");
  EXPECT_EQ(s()->medCdServico->Text(), "");
  EXPECT_FALSE(s()->cdsEfetData->Active());
  ExpectIndicatorHidden();
}

TEST_F(FilterDemoServer, PickingTheBranchAlreadyInTheFieldClearsNothing) {
  Cliente();
  Pick(0);
  Click(s()->btpFilial);
  EXPECT_EQ(s()->medCdFilial->Text(), "0001");
  EXPECT_EQ(s()->edtNmFilial->Text(), "Matriz São Paulo");
  EXPECT_EQ(s()->medCdCliente->Text(), "11222333000181");
  EXPECT_EQ(s()->edtNmCliente->Text(), "Hospital Santa Clara S.A.");
  EXPECT_TRUE(s()->medCdCliente->IsMasked());
}

TEST_F(FilterScripted, AnEmptyListShowsTheButtonsTextInstead) {
  // The scripted server answers no client, service or diet; the local database no branch.
  DietMode();
  server_.On("GetPesqCliente", Clientes({}));
  server_.On("GetPesqServ", Pares(Pkt::ServFields(), {}));
  server_.On("GetDieta", Pares(Pkt::DietaFields(), {}));
  QSqlQuery q(dtmDBGeral().adcGeral());
  ASSERT_TRUE(q.exec(QStringLiteral("DELETE FROM FILIAL")));
  const struct {
    TBtnPesquisa* button;
    const char* text;
  } cases[] = {{s()->btpFilial, "Não há filial cadastrada."},
               {s()->btpCliente, "Não há cliente cadastrado."},
               {s()->btpServico, "Não há serviço cadastrado."},
               {s()->btpDieta, "Não há dieta cadastrada."}};
  for (const auto& c : cases) {
    ui_->Clear();
    Click(c.button);
    EXPECT_EQ(Messages(), QStringList{QString::fromUtf8(c.text)});
  }
  EXPECT_TRUE(Lookups().empty());
  EXPECT_EQ(FocusName(), "cbbEfetivos");
  ExpectIndicatorHidden();
}

// --- the client lookup closed without a pick -------------------------------------------

class FilterClientLookupCancel;

struct CancelCase {
  const char* name;
  void (FilterClientLookupCancel::*before)();
  bool emptyList;   // the lookup's answer holds no client: nothing to list
  int pick;         // -1: closed without a pick
  const char* sent; // the client code the verify load sends
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class FilterClientLookupCancel : public FilterScripted,
                                 public ::testing::WithParamInterface<CancelCase> {
 public:
  void Nothing() {}
  void MariaFound() { Cliente(kMaria); }
  // Maria picked from a list where she is the second row.
  void MariaPicked() {
    Pick(1);
    Click(s()->btpCliente);
    ASSERT_EQ(s()->cdsPesqClienteCDCLIENTE->AsString(), kMaria.cd);
  }
};

const CancelCase kCancels[] = {
    {"AfterAValidationKeepsThatClient", &FilterClientLookupCancel::MariaFound, false, -1,
     "F52998224725"},
    {"AfterAPickKeepsThePickedRow", &FilterClientLookupCancel::MariaPicked, false, -1,
     "F52998224725"},
    {"BeforeAnyClientKeepsNone", &FilterClientLookupCancel::Nothing, false, -1, ""},
    {"WithNothingToListKeepsTheClient", &FilterClientLookupCancel::MariaFound, true, -1,
     "F52998224725"},
    {"APickSelectsThePickedClient", &FilterClientLookupCancel::MariaFound, false, 0,
     "J11222333000181"},
};

TEST_P(FilterClientLookupCancel, LeavesTheVerifyLoadWithTheClientSelectedBefore) {
  const CancelCase& c = GetParam();
  (this->*c.before)();
  ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  const QString numero = s()->medCdCliente->Text();
  if (c.emptyList) server_.On("GetPesqCliente", Clientes({}));
  if (c.pick < 0)
    NoPick();
  else
    Pick(c.pick);
  Click(s()->btpCliente);
  ASSERT_EQ(Lookups().empty(), c.emptyList);
  if (c.pick < 0) {
    EXPECT_EQ(s()->medCdCliente->Text(), numero);
  }
  server_.Forget();
  Key(Qt::Key_F5);
  const auto loads = server_.Calls("GetEfetData");
  ASSERT_EQ(loads.size(), 1u) << server_.Methods().join(' ').toStdString();
  EXPECT_EQ(loads.at(0).params.at(2).toString(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(Filter, FilterClientLookupCancel, ::testing::ValuesIn(kCancels),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the diet lookup's fourth value ----------------------------------------------------

class FilterDietLookupRow : public FilterScripted {
 protected:
  // Diet mode on service 00001: the load answers three rows whose diets differ from the
  // field's, so that the value sent shows where it was read.
  void LoadDietMode() {
    server_.On("GetEfetData", ScriptReply::Ok(QJsonArray{
                                  Pkt::Packet(Pkt::EfetFields(),
                                              {Pkt::EfetRow("0005", {2026, 12, 1}, 3),
                                               Pkt::EfetRow("0007", {2026, 12, 2}, 4),
                                               Pkt::EfetRow("0006", {2026, 12, 3}, 5)}),
                                  ""}));
    server_.On("GetDieta", [](const QJsonArray&) { return Dieta(QJsonArray{"", "", "", ""}); });
    Cliente();
    Fill(s()->medCdServico, "1");
    DietMode();
    Tab();
    Type("1");
    Tab();
    ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
    ASSERT_TRUE(s()->dbgEfetDiet->hasFocus());
    ASSERT_EQ(s()->cdsEfetData->RecordCount(), 3);
  }
  QString SentDiet() const {
    const auto calls = server_.Calls("GetDieta");
    return calls.empty() ? QStringLiteral("(no call)") : calls.back().params.at(3).toString();
  }
};

TEST_F(FilterDietLookupRow, ClickedFromTheGridSendsTheDietOfItsRow) {
  LoadDietMode();
  Key(Qt::Key_Down);
  ASSERT_EQ(s()->cdsEfetData->RecNo(), 2);
  server_.Forget();
  NoPick();
  Click(s()->btpDieta);
  EXPECT_EQ(SentDiet(), "0007");
  // The click took no focus: the grid keeps it, its rows open on the same row.
  EXPECT_TRUE(s()->dbgEfetDiet->hasFocus());
  EXPECT_TRUE(s()->cdsEfetData->Active());
  EXPECT_EQ(s()->cdsEfetData->RecNo(), 2);
  EXPECT_EQ(s()->medCdDieta->Text(), "0001");
  EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
}

TEST_F(FilterDietLookupRow, FromTheFilterAfterTheGridSendsNone) {
  LoadDietMode();
  FocusField(s()->medCdServico);
  ASSERT_FALSE(s()->cdsEfetData->Active());
  server_.Forget();
  NoPick();
  Click(s()->btpDieta);
  EXPECT_EQ(SentDiet(), "");
  EXPECT_EQ(FocusName(), "medCdServico");
}

}  // namespace

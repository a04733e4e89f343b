// TNetConnection against the scriptable server (odd answers, silence, cut connections)
// and against real kvr-appserver processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "tests/common/deadport.h"
#include "classlib/data/clientdataset.h"
#include <QJsonDocument>

#include "contracts/netconnection.h"
#include "tests/common/scriptserver.h"
#include "tests/common/screenenv.h"
#include "tests/common/tcpqueues.h"

namespace {

const QString kObject = QStringLiteral("Kvr21500.rdmEfeFatHosp");

std::unique_ptr<TNetConnection> connectionTo(quint16 port) {
  auto net = std::make_unique<TNetConnection>();
  net->ServerName = kObject;
  net->Host = QStringLiteral("127.0.0.1");
  net->Port = port;
  net->User = TestUser().name;
  net->Password = TestUser().password;
  return net;
}

template <class E, class F>
QString messageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no exception";
  return {};
}

// Echoes the call's parameters back as the payload.
ScriptReply echo(const QString&, const QJsonArray& params) { return ScriptReply::Ok(params); }

}  // namespace

// --- Connecting ---------------------------------------------------------------------------

TEST(NetConnect, RefusedConnectNamesHostAndPort) {
  const TDeadPort dead;
  ASSERT_NE(dead.Port(), 0);
  const quint16 port = quint16(dead.Port());
  auto net = connectionTo(port);
  const QString text = messageOf<ENetError>([&] { net->SetConnected(true); });
  EXPECT_EQ(text, QStringLiteral("Não foi possível conectar ao servidor de aplicação em 127.0.0.1:%1: conexão recusada.").arg(port));
  EXPECT_FALSE(net->Connected());
  EXPECT_EQ(net->LastError(), text);
}

TEST(NetConnect, BeforeConnectSetsHostAndPortAndOpensTheObject) {
  ScriptServer server(echo);
  ASSERT_NE(server.port(), 0);
  TNetConnection net;
  net.ServerName = kObject;
  int fired = 0;
  net.BeforeConnect = [&](TObject* sender) {
    EXPECT_EQ(sender, &net);
    EXPECT_FALSE(net.Connected());
    ++fired;
    net.Host = QStringLiteral("127.0.0.1");
    net.Port = server.port();
  };
  net.SetConnected(true);
  EXPECT_TRUE(net.Connected());
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(net.Methods(), (QStringList{"GetPesqCliente", "GetMaiorApur"}));
  const QList<QJsonObject> requests = server.requests();
  ASSERT_EQ(requests.size(), 1);
  EXPECT_EQ(requests[0].value("jsonrpc").toString(), "2.0");
  EXPECT_EQ(requests[0].value("method").toString(), "rpc.open");
  EXPECT_EQ(requests[0].value("params").toArray(), QJsonArray{kObject});

  net.SetConnected(true);  // already connected: nothing happens
  EXPECT_EQ(fired, 1);
  net.SetConnected(false);
  EXPECT_FALSE(net.Connected());
  net.AppServer().Call("GetMaiorApur", {"0001", "J1"});  // a call connects again
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(server.connections(), 2);
}

TEST(NetConnect, UnknownObjectFailsTheConnect) {
  ScriptServer server(echo);
  server.setOpenReply(ScriptReply::Error(-32001, QStringLiteral("Objeto desconhecido: Kvr21500.rdmEfeFatHosp")));
  auto net = connectionTo(server.port());
  const QString text = messageOf<ENetError>([&] { net->Open(); });
  EXPECT_TRUE(text.contains(kObject)) << text.toStdString();
  EXPECT_TRUE(text.contains("Objeto desconhecido")) << text.toStdString();
  EXPECT_FALSE(net->Connected());
}

TEST(NetConnect, ThrowExceptionFalseKeepsTheTextAndTheNextCallRetries) {
  quint16 port = 0;
  {
    ScriptServer gone(echo);
    port = gone.port();
  }
  auto net = connectionTo(port);
  net->ThrowException = false;
  EXPECT_NO_THROW(net->SetConnected(true));
  EXPECT_FALSE(net->Connected());
  const QString refused = net->LastError();
  EXPECT_TRUE(refused.contains(QStringLiteral("127.0.0.1:%1").arg(port))) << refused.toStdString();

  // Calls raise whatever ThrowException says.
  EXPECT_EQ(messageOf<ENetError>([&] { net->AppServer().Call("GetMaiorApur", {}); }), refused);

  ScriptServer back(echo, port);
  ASSERT_EQ(back.port(), port);
  const Variant result = net->AppServer().Call("GetMaiorApur", {"0001"});
  EXPECT_TRUE(net->Connected());
  EXPECT_TRUE(net->LastError().isEmpty());
  EXPECT_TRUE(result[0].AsBoolean());
}

TEST(NetConnect, DefinitionPropertiesAndEvent) {
  ScriptServer server(echo);
  std::unique_ptr<TComponent> c(TComponentRegistry::Create("TNetConnection", nullptr));
  auto* net = dynamic_cast<TNetConnection*>(c.get());
  ASSERT_NE(net, nullptr);
  int fired = 0;
  net->SetPropertyByName("ServerName", kObject);
  net->SetPropertyByName("Address", "127.0.0.1");
  net->SetPropertyByName("Port", server.port());
  net->SetPropertyByName("ThrowException", false);
  net->SetPropertyByName("CallTimeout", 5000);
  net->SetPropertyByName("Connected", true);
  net->BindEvent("BeforeConnect", std::any(TNotifyEvent([&](TObject*) { ++fired; })));
  EXPECT_FALSE(net->Connected());  // connects once the definition is loaded
  net->Loaded();
  EXPECT_TRUE(net->Connected());
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(net->ThrowException);
  EXPECT_EQ(net->CallTimeout, 5000);
  EXPECT_THROW(net->SetPropertyByName("Hots", "x"), EDefinitionError);
  EXPECT_THROW(net->BindEvent("BeforeConnect", std::any(42)), EDefinitionError);
}

// --- Calls ----------------------------------------------------------------------------------

TEST(NetCall, ArgumentsArePositionalAndTheEnvelopeComesBackAsAnArray) {
  ScriptServer server(echo);
  auto net = connectionTo(server.port());
  const TDateTime date = EncodeDate(2026, 12, 18);
  const Variant result =
      net->AppServer().Call("GetEfetData", {"0001", "00012", "J12345678000195",
                                            Variant::FromDateTime(date), "", "S"});
  ASSERT_EQ(result.ArrayLength(), 2);
  EXPECT_TRUE(result[0].AsBoolean());
  const Variant& payload = result[1];
  ASSERT_EQ(payload.ArrayLength(), 6);
  EXPECT_EQ(payload[0].AsString(), "0001");
  EXPECT_EQ(payload[3].type(), Variant::Type::DateTime);
  EXPECT_EQ(payload[3].AsDateTime(), date);
  EXPECT_EQ(payload[5].AsString(), "S");

  const QJsonObject sent = server.requests().last();
  EXPECT_EQ(sent.value("method").toString(), "GetEfetData");
  EXPECT_EQ(sent.value("id").toInt(), 2);  // rpc.open was 1
  EXPECT_EQ(sent.value("params").toArray().at(3).toObject().value("date").toString(),
            "2026-12-18T00:00:00");
}

TEST(NetCall, EnvelopeShapes) {
  struct Case {
    const char* name;
    QJsonValue result;
    bool ok;
    Variant second;
  };
  const QJsonObject packet{{"packet", QJsonObject{{"fields", QJsonArray{QJsonObject{
                                                      {"name", "DTFIMAPURAC"}, {"type", "datetime"}}}},
                                                  {"rows", QJsonArray{QJsonArray{"2026-11-30T00:00:00"}}}}}};
  DataPacket expectedPacket;
  expectedPacket.fields = {PacketField{"DTFIMAPURAC", FieldType::DateTime, 0}};
  expectedPacket.rows = {{Variant::FromDateTime(EncodeDate(2026, 11, 30))}};
  const std::vector<Case> cases = {
      {"text payload", QJsonObject{{"ok", true}, {"payload", "abc"}}, true, Variant("abc")},
      {"packet payload", QJsonObject{{"ok", true}, {"payload", packet}}, true, Variant(expectedPacket)},
      {"array payload", QJsonObject{{"ok", true}, {"payload", QJsonArray{packet, "N"}}}, true,
       Variant(QList<Variant>{Variant(expectedPacket), Variant("N")})},
      {"null payload", QJsonObject{{"ok", true}, {"payload", QJsonValue::Null}}, true, Variant::Null()},
      {"no payload", QJsonObject{{"ok", true}}, true, Variant::Null()},
      {"refusal", QJsonObject{{"ok", false}, {"error", "Data de faturamento já apurada."}}, false,
       Variant("Data de faturamento já apurada.")},
  };
  // Each answer twice: as the server writes it (read straight from its bytes) and with a
  // member the fast reader leaves to the JSON tree: both read alike.
  for (const Case& c : cases) {
    for (const bool tree : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (tree ? ", tree" : ", bytes"));
      const QByteArray extra =
          R"({"jsonrpc":"2.0","result":)" + QJsonDocument::fromVariant(c.result.toVariant()).toJson(QJsonDocument::Compact) +
          R"(,"id":2,"extra":0})";
      const QByteArray plain = c.result.isObject()
          ? QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", 2}, {"result", c.result}}).toJson(QJsonDocument::Compact)
          : QByteArray();
      ScriptServer server([&](const QString&, const QJsonArray&) { return ScriptReply::Raw(tree ? extra : plain); });
      auto net = connectionTo(server.port());
      const Variant result = net->AppServer().Call("SetEfeCliFatPah", {});
      ASSERT_EQ(result.ArrayLength(), 2);
      EXPECT_EQ(result[0].AsBoolean(), c.ok);
      EXPECT_EQ(result[1], c.second);
    }
  }
}

TEST(NetCall, RemoteErrorsRaiseTheirMessageAndKeepTheConnection) {
  struct Case {
    const char* name;
    ScriptReply reply;
    int code;
    QString text;
  };
  const std::vector<Case> cases = {
      {"unknown method", ScriptReply::Error(-32601, "Método desconhecido: GetNada"), -32601,
       "Método desconhecido: GetNada"},
      {"wrong count", ScriptReply::Error(-32602, "GetMaiorApur espera 2 parâmetros, recebeu 1"), -32602,
       "GetMaiorApur espera 2 parâmetros, recebeu 1"},
      {"null id", ScriptReply::Raw(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"JSON inválido"}})"),
       -32700, "JSON inválido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](const QString& method, const QJsonArray& params) {
      return method == "Good" ? echo(method, params) : c.reply;
    });
    auto net = connectionTo(server.port());
    try {
      net->AppServer().Call("Bad", {"x"});
      ADD_FAILURE() << "no exception";
    } catch (const ERemoteError& e) {
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_EQ(e.Message(), c.text);
    }
    EXPECT_TRUE(net->AppServer().Call("Good", {})[0].AsBoolean());
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST(NetCall, AnswersThatAreNoResponseFailAndReconnect) {
  struct Case {
    const char* name;
    ScriptReply reply;
    const char* words;
  };
  const std::vector<Case> cases = {
      {"not json", ScriptReply::Raw("<html>"), "não é JSON-RPC"},
      {"no envelope", ScriptReply::Result(QJsonArray{1, 2}), "sem envelope"},
      {"bad value", ScriptReply::Ok(QJsonObject{{"date", "ontem"}}), "valor inválido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](const QString& method, const QJsonArray& params) {
      return method == "Good" ? echo(method, params) : c.reply;
    });
    auto net = connectionTo(server.port());
    const QString text = messageOf<ENetError>([&] { net->AppServer().Call("Bad", {}); });
    EXPECT_TRUE(text.contains(c.words)) << text.toStdString();
    EXPECT_TRUE(text.contains("Bad")) << text.toStdString();
    EXPECT_TRUE(net->AppServer().Call("Good", {})[0].AsBoolean());
  }
}

// --- Faults ---------------------------------------------------------------------------------

TEST(NetFault, NoAnswerWithinTheTimeoutFailsAndDropsTheConnection) {
  std::atomic<bool> silent{true};
  ScriptServer server([&](const QString& method, const QJsonArray& params) {
    return silent ? ScriptReply::Silent() : echo(method, params);
  });
  auto net = connectionTo(server.port());
  net->CallTimeout = 300;
  net->Open();
  const QString text = messageOf<ENetError>([&] { net->AppServer().Call("GetMaiorApur", {"0001"}); });
  EXPECT_EQ(text, QStringLiteral("O servidor de aplicação em 127.0.0.1:%1 não respondeu à chamada GetMaiorApur em 300 ms.")
                      .arg(server.port()));
  EXPECT_FALSE(net->Connected());
  silent = false;
  EXPECT_TRUE(net->AppServer().Call("GetMaiorApur", {"0001"})[0].AsBoolean());
  EXPECT_EQ(server.connections(), 2);
}

TEST(NetFault, ConnectionCutDuringACallFailsItAndTheNextCallReconnects) {
  ScriptServer server([](const QString& method, const QJsonArray& params) {
    return method == "Cut" ? ScriptReply::Close() : echo(method, params);
  });
  auto net = connectionTo(server.port());
  int connects = 0;
  net->BeforeConnect = [&](TObject*) { ++connects; };
  net->Open();
  const QString text = messageOf<ENetError>([&] { net->AppServer().Call("Cut", {}); });
  EXPECT_TRUE(text.startsWith(QStringLiteral("A conexão com o servidor de aplicação em 127.0.0.1:%1 foi perdida durante a chamada Cut")
                                  .arg(server.port())))
      << text.toStdString();
  EXPECT_FALSE(net->Connected());
  EXPECT_TRUE(net->AppServer().Call("Good", {})[0].AsBoolean());
  EXPECT_EQ(connects, 2);
  // The new connection opened the object again before the call.
  const QList<QJsonObject> requests = server.requests();
  ASSERT_EQ(requests.size(), 4);
  EXPECT_EQ(requests[2].value("method").toString(), "rpc.open");
  EXPECT_EQ(requests[3].value("method").toString(), "Good");
}

TEST(NetFault, ServerRestartedWhileIdleIsReconnectedByTheNextCall) {
  auto first = std::make_unique<ScriptServer>(echo);
  const quint16 port = first->port();
  auto net = connectionTo(port);
  net->Open();
  first.reset();
  ScriptServer second(echo, port);
  ASSERT_EQ(second.port(), port);
  EXPECT_TRUE(net->AppServer().Call("GetMaiorApur", {"0001"})[0].AsBoolean());
  EXPECT_EQ(second.connections(), 1);
}

TEST(NetFault, MessagesOverTheLimitAreRefused) {
  ScriptServer server([](const QString& method, const QJsonArray& params) {
    return method == "Big" ? ScriptReply::Ok(QString(4096, 'x')) : echo(method, params);
  });
  auto net = connectionTo(server.port());
  net->MaxMessageSize = 1024;
  net->Open();

  // A request over the limit is not sent; the connection stays.
  QString text = messageOf<ENetError>([&] { net->AppServer().Call("Good", {QString(2000, 'y')}); });
  EXPECT_EQ(text, "A chamada Good excede o limite de 1024 bytes por mensagem.");
  EXPECT_TRUE(net->Connected());
  EXPECT_EQ(server.requests().size(), 1);

  // An answer over the limit drops the connection.
  text = messageOf<ENetError>([&] { net->AppServer().Call("Big", {}); });
  EXPECT_TRUE(text.contains("excede o limite de 1024 bytes")) << text.toStdString();
  EXPECT_FALSE(net->Connected());
  EXPECT_TRUE(net->AppServer().Call("Good", {})[0].AsBoolean());
}

// --- The real application server --------------------------------------------------------

namespace {

// kvr-appserver on `port` (0: a free one) over the SQLite file `db`, with the demo data.
std::unique_ptr<TAppServerProcess> StartAppServer(const QString& program, const QString& db, quint16 port) {
  TAppServerProcess::Options options;
  options.program = program;
  options.database = "sqlite:" + db;
  options.port = port;
  return std::make_unique<TAppServerProcess>(options);
}

class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = QCoreApplication::applicationDirPath() + "/kvr-appserver";
    if (!QFileInfo(program_).isExecutable()) GTEST_SKIP() << "kvr-appserver is not built";
    ASSERT_TRUE(dir_.isValid());
    server_ = StartAppServer(program_, db(), 0);
    ASSERT_NE(quint16(server_->Port()), 0) << "kvr-appserver did not start";
    net_ = connectionTo(quint16(server_->Port()));
  }

  QString db() const { return dir_.filePath("appserver.db"); }

  QString program_;
  QTemporaryDir dir_;
  std::unique_ptr<TAppServerProcess> server_;
  std::unique_ptr<TNetConnection> net_;
};

}  // namespace

TEST_F(RealServer, OpensTheObjectAndCallsItsMethods) {
  net_->Open();
  EXPECT_TRUE(net_->Methods().contains("GetPesqCliente"));
  EXPECT_TRUE(net_->Methods().contains("SetEfeCliFatPah"));
  const Variant result = net_->AppServer().Call("GetPesqCliente", {"T", "0001"});
  ASSERT_TRUE(result[0].AsBoolean()) << result[1].AsString().toStdString();
  const DataPacket& clients = result[1].AsPacket();
  EXPECT_GE(clients.FieldIndex("CDCLIENTE"), 0);
  EXPECT_GE(clients.rows.size(), 2);
}

TEST_F(RealServer, ProtocolErrorsRaiseWithTheServersText) {
  const QString unknown = messageOf<ERemoteError>([&] { net_->AppServer().Call("GetNada", {}); });
  EXPECT_TRUE(unknown.contains("GetNada")) << unknown.toStdString();
  const QString count = messageOf<ERemoteError>([&] { net_->AppServer().Call("GetMaiorApur", {"0001"}); });
  EXPECT_FALSE(count.isEmpty());
  EXPECT_TRUE(net_->AppServer().Call("GetMaiorApur", {"0001", "X"})[0].AsBoolean());

  auto other = connectionTo(quint16(server_->Port()));
  other->ServerName = "Kvr21500.rdmNada";
  const QString object = messageOf<ENetError>([&] { other->Open(); });
  EXPECT_TRUE(object.contains("Kvr21500.rdmNada")) << object.toStdString();
}

TEST_F(RealServer, StoppedServerTimesOutAndTheNextCallReconnects) {
  net_->Open();
  net_->CallTimeout = 500;
  ASSERT_TRUE(server_->Pause()) << "kvr-appserver did not stop";
  const QString text = messageOf<ENetError>([&] { net_->AppServer().Call("GetMaiorApur", {"0001", "X"}); });
  EXPECT_TRUE(text.contains("não respondeu à chamada GetMaiorApur")) << text.toStdString();
  EXPECT_FALSE(net_->Connected());
  server_->Signal(SIGCONT);
  net_->CallTimeout = 30000;
  EXPECT_TRUE(net_->AppServer().Call("GetMaiorApur", {"0001", "X"})[0].AsBoolean());
}

TEST_F(RealServer, ServerKilledDuringACallFailsIt) {
  net_->Open();
  ASSERT_TRUE(server_->Pause()) << "kvr-appserver did not stop";  // holds the call until the kill
  // Killed once the request waits at the paused server, not after a guessed time.
  std::thread killer([&] {
    EXPECT_TRUE(TcpQueues::UnreadAt(quint16(server_->Port())));
    server_->Signal(SIGKILL);
  });
  const QString text = messageOf<ENetError>([&] { net_->AppServer().Call("GetMaiorApur", {"0001", "X"}); });
  killer.join();
  EXPECT_TRUE(text.contains("perdida durante a chamada GetMaiorApur")) << text.toStdString();
  EXPECT_FALSE(net_->Connected());
}

TEST_F(RealServer, RestartedServerIsReconnectedByTheNextCall) {
  net_->Open();
  const quint16 port = quint16(server_->Port());
  server_.reset();
  const QString down = messageOf<ENetError>([&] { net_->AppServer().Call("GetMaiorApur", {"0001", "X"}); });
  EXPECT_TRUE(down.contains(QStringLiteral("127.0.0.1:%1").arg(port))) << down.toStdString();
  server_ = StartAppServer(program_, db(), port);
  ASSERT_EQ(quint16(server_->Port()), port);
  EXPECT_TRUE(net_->AppServer().Call("GetMaiorApur", {"0001", "X"})[0].AsBoolean());
  EXPECT_TRUE(net_->Connected());
}

namespace {

// The counts of client J, service 00001 at branch 0001 of the demo data, as the screen
// loads them: date mode ("S", one row per diet) or diet mode ("N", the month of one diet).
void LoadCounts(TNetConnection& net, TClientDataSet& cds, const QDate& date, const QString& dieta = {}) {
  const Variant result = net.AppServer().Call(
      "GetEfetData", {"0001", "00001", "J11222333000181", Variant::FromDateTime(DateTimeFromQDate(date)), dieta,
                      dieta.isEmpty() ? "S" : "N"});
  ASSERT_TRUE(result[0].AsBoolean()) << result[1].AsString().toStdString();
  cds.SetData(result[1][0]);
}

// Sends the dataset's delta as the screen's save does; the envelope's [ok, payload or text].
Variant SaveDelta(TNetConnection& net, TClientDataSet& cds) {
  const Variant result = net.AppServer().Call("SetEfeCliFatPah", {cds.Delta()});
  if (result[0].AsBoolean()) cds.MergeChangeLog();
  else cds.CancelUpdates();
  return result;
}

}  // namespace

// Date mode offers every diet of today without a count; the first save stores it, and a
// change after the merge saves with the stored row as its original.
TEST_F(RealServer, AnOfferedRowIsStoredByItsFirstSaveAndChangedAfterTheMerge) {
  const QDate today = QDate::currentDate();
  TClientDataSet offered;
  LoadCounts(*net_, offered, today);
  ASSERT_FALSE(offered.IsEmpty());
  ASSERT_TRUE(offered.FieldByName("QTCOMEFATPAH")->IsNull());
  EXPECT_TRUE(PacketToJson(offered.Delta().AsPacket()).value("delta").toBool());
  const Variant empty = SaveDelta(*net_, offered);  // no change: an empty delta
  ASSERT_TRUE(empty[0].AsBoolean()) << empty[1].AsString().toStdString();
  EXPECT_EQ(empty[1].AsFloat(), 0);
  const QString dieta = offered.FieldByName("CDDIETPAD")->AsString();
  offered.Edit();
  offered.FieldByName("QTCOMEFATPAH")->SetAsFloat(12.5);
  offered.Post();
  Variant saved = SaveDelta(*net_, offered);
  ASSERT_TRUE(saved[0].AsBoolean()) << saved[1].AsString().toStdString();
  EXPECT_EQ(offered.ChangeCount(), 0);
  // Changed again after the merge: the original is now the stored row.
  offered.Edit();
  offered.FieldByName("QTCOMEFATPAH")->SetAsFloat(13);
  offered.Post();
  saved = SaveDelta(*net_, offered);
  ASSERT_TRUE(saved[0].AsBoolean()) << saved[1].AsString().toStdString();
  TClientDataSet reread;
  LoadCounts(*net_, reread, today);
  ASSERT_TRUE(reread.Locate("CDDIETPAD", Variant(dieta)));
  EXPECT_EQ(reread.FieldByName("QTCOMEFATPAH")->AsFloat(), 13.0);
}

// Two clerks read the same stored row; the second save is refused and names the row.
TEST_F(RealServer, TheSecondOfTwoClerksSavingOneRowIsRefusedWithTheRow) {
  const QDate stored = QDate::currentDate().addDays(-5);
  TClientDataSet first, second;
  LoadCounts(*net_, first, stored);
  LoadCounts(*net_, second, stored);
  ASSERT_FALSE(first.FieldByName("QTCOMEFATPAH")->IsNull());
  const double readCount = second.FieldByName("QTCOMEFATPAH")->AsFloat();
  first.Edit();
  first.FieldByName("QTCOMEFATPAH")->SetAsFloat(7);
  first.Post();
  const Variant saved = SaveDelta(*net_, first);
  ASSERT_TRUE(saved[0].AsBoolean()) << saved[1].AsString().toStdString();
  second.Edit();
  second.FieldByName("QTCOMEFATPAH")->SetAsFloat(8);
  second.Post();
  const Variant late = SaveDelta(*net_, second);
  ASSERT_FALSE(late[0].AsBoolean());
  EXPECT_TRUE(late[1].AsString().contains("outro usuário")) << late[1].AsString().toStdString();
  EXPECT_TRUE(late[1].AsString().contains(stored.toString("dd/MM/yyyy"))) << late[1].AsString().toStdString();
  EXPECT_EQ(second.FieldByName("QTCOMEFATPAH")->AsFloat(), readCount);  // the change discarded
}

// Diet mode: a new date appended and posted, then deleted.
TEST_F(RealServer, ADietModeRowAppendedIsStoredAndItsDeleteRemovesIt) {
  const QDate fresh = QDate::currentDate().addDays(1);
  TClientDataSet diet;
  LoadCounts(*net_, diet, fresh, "0002");
  diet.Append();
  diet.FieldByName("CDFILIAL")->SetAsString("0001");
  diet.FieldByName("CDCLIENTE")->SetAsString("J11222333000181");
  diet.FieldByName("CDDIETPAD")->SetAsString("0002");
  diet.FieldByName("CDSERVFILI")->SetAsString("00001");
  diet.FieldByName("DTEFETFATPAH")->SetAsDateTime(DateTimeFromQDate(fresh));
  diet.FieldByName("QTCOMEFATPAH")->SetAsFloat(3);
  diet.Post();
  Variant saved = SaveDelta(*net_, diet);
  ASSERT_TRUE(saved[0].AsBoolean()) << saved[1].AsString().toStdString();
  const auto storedOn = [&](const QDate& d) {
    const Variant r = net_->AppServer().Call(
        "GetDadosValidacoes", {"0001", "00001", "J11222333000181", Variant::FromDateTime(DateTimeFromQDate(d)), "0002"});
    EXPECT_TRUE(r[0].AsBoolean());
    return r[1].AsPacket().rows.size();
  };
  EXPECT_EQ(storedOn(fresh), 1);
  ASSERT_TRUE(diet.Locate("DTEFETFATPAH", Variant::FromDateTime(DateTimeFromQDate(fresh))));
  diet.Delete();
  saved = SaveDelta(*net_, diet);
  ASSERT_TRUE(saved[0].AsBoolean()) << saved[1].AsString().toStdString();
  EXPECT_EQ(storedOn(fresh), 0);
}

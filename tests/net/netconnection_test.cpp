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
#include <QThread>
#include <QDeadlineTimer>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "classlib/data/clientdataset.h"
#include "tests/common/deadport.h"
#include <QJsonDocument>

#include "suite/net/netconnection.h"
#include "tests/common/screenenv.h"
#include "tests/common/scriptserver.h"
#include "tests/common/tcpqueues.h"
#include "tests/common/testcerts.h"

namespace {

// Drives TNetConnection through connecting, calling, signing in, TLS and resending, checking both
// the texts shown to the user and what reached the server. A typical test builds a connection with
// connectionTo or bareConnectionTo, scripts the answers in a ScriptServer handler, and turns the
// raised exception into its text with messageOf; the recorded requests and the connection count
// then tell a reconnect from a reuse. rpc.open is recorded too, so the first call on a fresh
// connection is its second request. The sign-in tests share the static state of TNetSession, which
// SessionScope resets around each case. The last part talks to a kvr-appserver process and skips
// itself when that program is not built.
const QString kObject = QStringLiteral("Kvr21500.rdmEfeFatHosp");

// The connection is returned unopened, so a test can still change timeouts, limits or events; Open
// connects it, and so does the first call. The user and password sit on the connection itself,
// which lets tests that are not about signing in do without a session or a prompt.
std::unique_ptr<TNetConnection> connectionTo(quint16 port) {
  auto net = std::make_unique<TNetConnection>();
  net->ServerName = kObject;
  net->Host = QStringLiteral("127.0.0.1");
  net->Port = port;
  net->User = TestUser().name;
  net->Password = TestUser().password;
  return net;
}

// The same, signing in only with what the session knows.
std::unique_ptr<TNetConnection> bareConnectionTo(quint16 port) {
  auto net = connectionTo(port);
  // With both fields empty the sign-in depends on TNetSession alone. A test that uses this needs a
  // SessionScope, otherwise the outcome would depend on what an earlier test left in the session.
  net->User.clear();
  net->Password.clear();
  return net;
}

// Runs f and returns the message of the E it has to throw. E is the first handler, so classes
// derived from it count as well. Another std::exception, or none at all, adds a failure and
// returns an empty text, so the caller's own comparison still runs instead of the test stopping
// here.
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
  // ThrowException keeps its default here, so the failed connect raises. The same text has to stay
  // readable in LastError afterwards, for callers that swallow the exception.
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
  // The event runs before the address is used: this connection has neither Host nor Port until the
  // handler sets them. Connected() must still be false inside it, and the handler has to run again
  // for the reconnect further down.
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
  // The parameters hold the object name alone because neither this connection nor the session has
  // a user and password. With a password known, rpc.open carries three parameters.
  EXPECT_EQ(requests[0].value("params").toArray(), QJsonArray{kObject});

  net.SetConnected(true);  // already connected: nothing happens
  EXPECT_EQ(fired, 1);
  net.SetConnected(false);
  EXPECT_FALSE(net.Connected());
  net.AppServer().Call("GetMaiorApur", {"0001", "J1"});  // a call connects again
  EXPECT_EQ(fired, 2);
  // One connection comes from SetConnected(true) and one from the call made after the close. The
  // repeated SetConnected(true) in between opened nothing.
  EXPECT_EQ(server.connections(), 2);
}

TEST(NetConnect, UnknownObjectFailsTheConnect) {
  ScriptServer server(echo);
  // rpc.open has its own reply, separate from the handler given to the constructor. The code used
  // here is also the one the sign-in tests use for a refusal; with no prompt installed, the
  // connect simply fails with the server's text.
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
    // This server exists just to obtain a port number. It is destroyed at the end of the block, so
    // nothing listens there when the client tries, and a later server can be started on the same
    // port.
    ScriptServer gone(echo);
    port = gone.port();
  }
  auto net = connectionTo(port);
  net->ThrowException = false;
  // With ThrowException off the failure shows in Connected() and LastError() alone, so code that
  // opens this way has to look at one of them.
  EXPECT_NO_THROW(net->SetConnected(true));
  EXPECT_FALSE(net->Connected());
  const QString refused = net->LastError();
  EXPECT_TRUE(refused.contains(QStringLiteral("127.0.0.1:%1").arg(port))) << refused.toStdString();

  // Calls raise whatever ThrowException says.
  EXPECT_EQ(messageOf<ENetError>([&] { net->AppServer().Call("GetMaiorApur", {}); }), refused);

  ScriptServer back(echo, port);
  ASSERT_EQ(back.port(), port);
  // The call finds the connection closed and opens it first, with no Open from the caller. Success
  // also has to empty LastError, or the old refusal would look current.
  const Variant result = net->AppServer().Call("GetMaiorApur", {"0001"});
  EXPECT_TRUE(net->Connected());
  EXPECT_TRUE(net->LastError().isEmpty());
  // A call returns a two-element array: element 0 is the ok flag and element 1 the payload, or the
  // error text when ok is false.
  EXPECT_TRUE(result[0].AsBoolean());
}

TEST(NetConnect, DefinitionPropertiesAndEvent) {
  ScriptServer server(echo);
  // Goes through the registry and the by-name setters, the route of a loaded definition, rather
  // than through the C++ fields the other tests use.
  std::unique_ptr<TComponent> c(TComponentRegistry::Create("TNetConnection", nullptr));
  auto* net = dynamic_cast<TNetConnection*>(c.get());
  ASSERT_NE(net, nullptr);
  int fired = 0;
  net->SetPropertyByName("ServerName", kObject);
  net->SetPropertyByName("Address", "127.0.0.1");
  net->SetPropertyByName("Port", server.port());
  net->SetPropertyByName("ThrowException", false);
  net->SetPropertyByName("CallTimeout", 5000);
  net->SetPropertyByName("CAFile", "/etc/ca.pem");
  net->SetPropertyByName("RetryCount", 1);
  // Setting Connected here must only note the wish. The event is bound on the next line, so a
  // connect at this point would miss it; Loaded() connects once everything is in place, and fired
  // ends at 1.
  net->SetPropertyByName("Connected", true);
  net->BindEvent("BeforeConnect", std::any(TNotifyEvent([&](TObject*) { ++fired; })));
  EXPECT_FALSE(net->Connected());  // connects once the definition is loaded
  net->Loaded();
  EXPECT_TRUE(net->Connected());
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(net->ThrowException);
  EXPECT_EQ(net->CallTimeout, 5000);
  EXPECT_EQ(net->CAFile, "/etc/ca.pem");
  EXPECT_EQ(net->RetryCount, 1);
  EXPECT_FALSE(net->TLS);
  // An unknown property name raises instead of being ignored, so a misspelling in a definition
  // shows up. The same goes for an event whose std::any holds something other than a TNotifyEvent,
  // here an int.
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
  // echo answers with the parameters it was sent, so the payload is the argument list after one
  // trip through the encoder and one through the decoder. The order of its six elements therefore
  // checks the positions as well.
  const Variant& payload = result[1];
  ASSERT_EQ(payload.ArrayLength(), 6);
  EXPECT_EQ(payload[0].AsString(), "0001");
  // A date travels as an object with a "date" member rather than as plain text, which is how it
  // comes back as a DateTime and not as a string. The empty string after it stays a parameter of
  // its own.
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
    // What element 1 of the result must be: the payload, or the server's error text when ok is
    // false. A refusal is thus an ordinary return value, not an exception.
    Variant second;
  };
  // A packet lists its fields first and then its rows as arrays in field order. The date in the
  // row is bare text, without the "date" object a single value uses, because the field's type
  // already says how to read it.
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
      // The id is fixed at 2: rpc.open took 1, and each round has a new connection whose first
      // call this is. An answer with another id would not be taken for this call's.
      const QByteArray extra =
          R"({"jsonrpc":"2.0","result":)" + QJsonDocument::fromVariant(c.result.toVariant()).toJson(QJsonDocument::Compact) +
          R"(,"id":2,"extra":0})";
      const QByteArray plain = c.result.isObject()
          ? QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", 2}, {"result", c.result}}).toJson(QJsonDocument::Compact)
          : QByteArray();
      // Raw replaces the whole answer line, so the bytes under test reach the client unchanged.
      // rpc.open does not come through this handler and still gets a regular answer.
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
  // The last case has a null id, which JSON-RPC uses when the server could not read the request
  // and so cannot name it. The client has to take it as the answer to the pending call; waiting
  // for its own id would end in a timeout.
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
    // The exception is caught here instead of through messageOf because the code is checked along
    // with the text.
    try {
      net->AppServer().Call("Bad", {"x"});
      ADD_FAILURE() << "no exception";
    } catch (const ERemoteError& e) {
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_EQ(e.Message(), c.text);
    }
    EXPECT_TRUE(net->AppServer().Call("Good", {})[0].AsBoolean());
    // An error is still a complete answer, so the following call goes over the same connection.
    // Only one connection may have been made for both.
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST(NetCall, AnswersThatAreNoResponseFailAndReconnect) {
  struct Case {
    const char* name;
    ScriptReply reply;
    const char* words;
  };
  // These answers arrive whole but cannot be used: text that is not JSON, a result without the ok
  // envelope, and an object shaped like a date whose text is no date. They raise ENetError, unlike
  // the server's own errors, which raise ERemoteError.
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
    // The text has to name the method, so that a user's report tells which call failed. The next
    // line checks that a later call works again.
    EXPECT_TRUE(text.contains("Bad")) << text.toStdString();
    EXPECT_TRUE(net->AppServer().Call("Good", {})[0].AsBoolean());
  }
}

// --- Faults ---------------------------------------------------------------------------------

TEST(NetFault, NoAnswerWithinTheTimeoutFailsAndDropsTheConnection) {
  // Read by the server's handler and changed by the test body while the server is running, hence
  // atomic.
  std::atomic<bool> silent{true};
  ScriptServer server([&](const QString& method, const QJsonArray& params) {
    return silent ? ScriptReply::Silent() : echo(method, params);
  });
  auto net = connectionTo(server.port());
  // The timeout is in milliseconds and appears in the message as "300 ms". Open still succeeds
  // because rpc.open is answered outside the silent handler.
  net->CallTimeout = 300;
  net->Open();
  const QString text = messageOf<ENetError>([&] { net->AppServer().Call("GetMaiorApur", {"0001"}); });
  EXPECT_EQ(text, QStringLiteral("O servidor de aplicação em 127.0.0.1:%1 não respondeu à chamada GetMaiorApur em 300 ms.")
                      .arg(server.port()));
  EXPECT_FALSE(net->Connected());
  silent = false;
  EXPECT_TRUE(net->AppServer().Call("GetMaiorApur", {"0001"})[0].AsBoolean());
  // The timed-out call dropped the first connection and the next call opened the second. The
  // failed call was not repeated by itself: a plain call may have been carried out before its
  // answer was lost.
  EXPECT_EQ(server.connections(), 2);
}

TEST(NetFault, ConnectionCutDuringACallFailsItAndTheNextCallReconnects) {
  ScriptServer server([](const QString& method, const QJsonArray& params) {
    return method == "Cut" ? ScriptReply::Close() : echo(method, params);
  });
  auto net = connectionTo(server.port());
  int connects = 0;
  // Counts the connects: one for Open and one made by the call to Good. A third would mean that
  // Cut had been repeated behind the caller's back.
  net->BeforeConnect = [&](TObject*) { ++connects; };
  net->Open();
  const QString text = messageOf<ENetError>([&] { net->AppServer().Call("Cut", {}); });
  // Only the start of the text is compared; whatever follows the method name is left open.
  EXPECT_TRUE(text.startsWith(QStringLiteral("A conexão com o servidor de aplicação em 127.0.0.1:%1 foi perdida durante a chamada Cut")
                                  .arg(server.port())))
      << text.toStdString();
  EXPECT_FALSE(net->Connected());
  EXPECT_TRUE(net->AppServer().Call("Good", {})[0].AsBoolean());
  EXPECT_EQ(connects, 2);
  // The new connection opened the object again before the call.
  const QList<QJsonObject> requests = server.requests();
  // The four requests are rpc.open, Cut, rpc.open and Good. The second rpc.open matters because
  // the opened object belongs to the connection and has to be opened anew on each one.
  ASSERT_EQ(requests.size(), 4);
  EXPECT_EQ(requests[2].value("method").toString(), "rpc.open");
  EXPECT_EQ(requests[3].value("method").toString(), "Good");
}

TEST(NetFault, ServerRestartedWhileIdleIsReconnectedByTheNextCall) {
  auto first = std::make_unique<ScriptServer>(echo);
  const quint16 port = first->port();
  auto net = connectionTo(port);
  net->Open();
  // The server goes away while no call is running, and the client still believes it is connected.
  // The next call must find that out and reconnect without failing, unlike a connection cut after
  // the request was sent, where the outcome is unknown.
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
  // The limit holds in both directions. rpc.open fits in 1024 bytes, the 2000-character argument
  // does not, and neither does the 4096-character answer. It is set before Open so that it applies
  // to the whole connection.
  net->MaxMessageSize = 1024;
  net->Open();

  // A request over the limit is not sent; the connection stays.
  QString text = messageOf<ENetError>([&] { net->AppServer().Call("Good", {QString(2000, 'y')}); });
  EXPECT_EQ(text, "A chamada Good excede o limite de 1024 bytes por mensagem.");
  EXPECT_TRUE(net->Connected());
  // The one request is rpc.open, which shows that the oversized call was stopped before a byte of
  // it reached the server.
  EXPECT_EQ(server.requests().size(), 1);

  // An answer over the limit drops the connection.
  text = messageOf<ENetError>([&] { net->AppServer().Call("Big", {}); });
  EXPECT_TRUE(text.contains("excede o limite de 1024 bytes")) << text.toStdString();
  EXPECT_FALSE(net->Connected());
  EXPECT_TRUE(net->AppServer().Call("Good", {})[0].AsBoolean());
}

// --- Signing in ---------------------------------------------------------------------------

namespace {

const QString kRefused = QStringLiteral("Usuário ou senha inválidos.");

// The session's sign-in as the host leaves it: no user, no password, no prompt; restored
// to that when the test ends.
class SessionScope {
 public:
  // Resets on entry as well as on exit, so a case does not depend on every earlier test having put
  // the session back.
  SessionScope() { reset(); }
  ~SessionScope() { reset(); }
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;

  // A prompt that records each refusal text it is shown and answers from `answers`
  // (user, password), cancelling once they run out.
  void Prompt(std::vector<std::pair<QString, QString>> answers) {
    answers_ = std::move(answers);
    // The lambda keeps a pointer to this scope, so the scope has to outlive any connect that may
    // ask. The destructor takes the prompt out of the session before the object goes away.
    TNetSession::SetSignInPrompt([this](QString& user, QString& password, const QString& refusal) {
      // The user arrives pre-filled and is recorded before the answer overwrites it, so `shown`
      // tells what the clerk would have seen. Returning false stands for a cancelled prompt.
      shown.push_back({user, refusal});
      if (answers_.empty()) return false;
      user = answers_.front().first;
      password = answers_.front().second;
      answers_.erase(answers_.begin());
      return true;
    });
  }

  std::vector<std::pair<QString, QString>> shown;  // (user pre-filled, refusal text)

 private:
  // The sign-in is static state, shared by every connection of the process, which is why it has to
  // be cleared between tests.
  static void reset() {
    TNetSession::SetUser({});
    TNetSession::ClearPassword();
    TNetSession::SetSignInPrompt({});
  }
  // Used up from the front, one pair for each time the prompt appears. A prompt that appears once
  // too often finds the list empty and cancels, which fails the connect.
  std::vector<std::pair<QString, QString>> answers_;
};

// rpc.open of a server that signs in `user` with `password` only.
ScriptServer::Handler signIn(const QString& user, const QString& password) {
  // Captures by value because the handler is kept by the server after the arguments are gone. The
  // parameters are object, user and password; a request that holds the object alone falls through
  // to the refusal, and this is what makes the client ask for credentials.
  return [=](const QString&, const QJsonArray& params) {
    if (params.size() == 3 && params[1].toString() == user && params[2].toString() == password)
      return ScriptReply::Result(QJsonArray{"GetMaiorApur"});
    return ScriptReply::Error(-32001, kRefused);
  };
}

}  // namespace

TEST(NetSignIn, TheServersRequestForCredentialsIsAnsweredByThePrompt) {
  struct Case {
    const char* name;
    QString user;                                   // of the session at start
    std::optional<QString> password;                // known at start
    std::vector<std::pair<QString, QString>> answers;  // of the prompt
    std::vector<std::pair<QString, QString>> shown;    // (user, refusal) the prompt saw
    bool connects;
    // Each sign-in attempt uses a new connection. "wrong twice" gives 3: the password known at the
    // start, the first answer of the prompt and the second one. "cancelled" gives 1, since no
    // attempt follows the prompt.
    int connections;
  };
  const std::vector<Case> cases = {
      {"known and right", "ana", "certa", {}, {}, true, 1},
      {"none known: asked without a refusal", "ana", std::nullopt, {{"ana", "certa"}}, {{"ana", ""}}, true, 2},
      {"wrong: asked with the server's text", "ana", "errada", {{"ana", "certa"}}, {{"ana", kRefused}}, true, 2},
      {"wrong twice", "ana", "errada", {{"ana", "outra"}, {"ana", "certa"}},
       {{"ana", kRefused}, {"ana", kRefused}}, true, 3},
      {"another user typed", "bia", "certa", {{"ana", "certa"}}, {{"bia", kRefused}}, true, 2},
      {"cancelled", "ana", std::nullopt, {}, {{"ana", ""}}, false, 1},
      {"cancelled after a refusal", "ana", "errada", {}, {{"ana", kRefused}}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop, so a password accepted in one case is forgotten before the next one
    // starts.
    SessionScope session;
    TNetSession::SetUser(c.user);
    if (c.password) TNetSession::SetPassword(*c.password);
    session.Prompt(c.answers);
    ScriptServer server(echo);
    server.setOpenHandler(signIn("ana", "certa"));
    auto net = bareConnectionTo(server.port());
    // Without exceptions the cancelled cases run through the same lines as the successful ones and
    // are told apart by Connected().
    net->ThrowException = false;
    net->Open();
    EXPECT_EQ(net->Connected(), c.connects) << net->LastError().toStdString();
    EXPECT_EQ(session.shown, c.shown);
    EXPECT_EQ(server.connections(), c.connections);
    if (c.connects) {
      // The session takes over whoever the prompt signed in: the case that starts as bia ends as
      // ana.
      EXPECT_EQ(TNetSession::User(), "ana");
      EXPECT_TRUE(TNetSession::HasPassword());
      EXPECT_EQ(net->Methods(), QStringList{"GetMaiorApur"});
    } else {
      // Cancelling has a text of its own, which takes the place of the server's refusal even when
      // the prompt had just shown that refusal.
      EXPECT_EQ(net->LastError(), QStringLiteral("Não foi possível conectar ao servidor de aplicação em 127.0.0.1:%1: acesso cancelado.")
                                      .arg(server.port()));
      EXPECT_FALSE(TNetSession::HasPassword());  // a refused password is not kept
    }
    // What went on the wire: the object, then the user and the password once known.
    const QList<QJsonObject> requests = server.requests();
    ASSERT_FALSE(requests.isEmpty());
    const QJsonArray first = requests[0].value("params").toArray();
    EXPECT_EQ(first.size(), c.password ? 3 : 1);
    EXPECT_EQ(first[0].toString(), kObject);
  }
}

TEST(NetSignIn, TheConnectionsOwnUserAndPasswordSignInUntilTheSessionKnowsOne) {
  struct Case {
    const char* name;
    QString user, password;                 // the connection's
    std::optional<QString> sessionPassword;
    // Compared with the first request alone. In the third case it holds just the object: a user
    // without a password is not sent, the server refuses, and the prompt opens with the
    // connection's user filled in.
    QJsonArray sent;                        // rpc.open's parameters
    std::vector<std::pair<QString, QString>> shown;
  };
  const std::vector<Case> cases = {
      {"its own", "ana", "certa", std::nullopt, {kObject, "ana", "certa"}, {}},
      {"the session's first", "ana", "velha", QString("certa"), {kObject, "ana", "certa"}, {}},
      {"a user without a password: asked", "ana", "", std::nullopt, {kObject}, {{"ana", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionScope session;
    if (c.sessionPassword) {
      TNetSession::SetUser("ana");
      TNetSession::SetPassword(*c.sessionPassword);
    }
    // Set for every case although just the last one needs it. An empty `shown` in the others
    // proves that the clerk was not asked, rather than that there was nobody to ask.
    session.Prompt({{"ana", "certa"}});
    ScriptServer server(echo);
    server.setOpenHandler(signIn("ana", "certa"));
    auto net = bareConnectionTo(server.port());
    net->User = c.user;
    net->Password = c.password;
    net->Open();
    EXPECT_TRUE(net->Connected()) << net->LastError().toStdString();
    EXPECT_EQ(server.requests().at(0).value("params").toArray(), c.sent);
    EXPECT_EQ(session.shown, c.shown);
  }
}

TEST(NetSignIn, WithoutAPromptARefusalAndTheThrottleFailTheConnectWithTheServersText) {
  const QString throttled = QStringLiteral("Muitas tentativas de acesso; aguarde 30 s.");
  // Two refusals with different codes, the second being the throttle. With no prompt installed
  // both end the connect, and the server's text follows the host and port.
  for (const auto& [code, text] : {std::pair{-32001, kRefused}, std::pair{-32002, throttled}}) {
    SCOPED_TRACE(code);
    SessionScope session;
    TNetSession::SetPassword("x");
    ScriptServer server(echo);
    server.setOpenReply(ScriptReply::Error(code, text));
    auto net = bareConnectionTo(server.port());
    EXPECT_EQ(messageOf<ENetError>([&] { net->Open(); }),
              QStringLiteral("Não foi possível conectar ao servidor de aplicação em 127.0.0.1:%1: %2")
                  .arg(server.port())
                  .arg(text));
  }
  // The throttle's text is shown in the prompt, whatever was sent.
  SessionScope session;
  // An empty list still installs a prompt: it records what it is shown and cancels at once.
  session.Prompt({});
  ScriptServer server(echo);
  server.setOpenReply(ScriptReply::Error(-32002, throttled));
  auto net = bareConnectionTo(server.port());
  EXPECT_THROW(net->Open(), ENetError);
  // The pre-filled user is empty because neither the session nor the connection has one. The
  // throttle's text is shown although no password was sent, whereas an ordinary refusal of a
  // sign-in without a password opens the prompt with an empty text.
  EXPECT_EQ(session.shown, (std::vector<std::pair<QString, QString>>{{"", throttled}}));
}

TEST(NetSignIn, ALostConnectionSignsInAgainWithTheRememberedPassword) {
  SessionScope session;
  // One answer for the whole test. Had the reconnect or the second connection asked again, the
  // prompt would have cancelled and the connect would have failed.
  session.Prompt({{"ana", "certa"}});
  ScriptServer server([](const QString& method, const QJsonArray& params) {
    return method == "Cut" ? ScriptReply::Close() : echo(method, params);
  });
  server.setOpenHandler(signIn("ana", "certa"));
  auto net = bareConnectionTo(server.port());
  net->Open();
  EXPECT_THROW(net->AppServer().Call("Cut", {}), ENetError);
  EXPECT_TRUE(net->AppServer().Call("Good", {})[0].AsBoolean());
  // A second connection of the session (another screen) signs in without asking either.
  auto other = bareConnectionTo(server.port());
  other->Open();
  EXPECT_EQ(session.shown.size(), 1u);
  int withPassword = 0;
  for (const QJsonObject& r : server.requests())
    if (r.value("method") == "rpc.open" && r.value("params").toArray().size() == 3) {
      EXPECT_EQ(r.value("params").toArray()[2].toString(), "certa");
      ++withPassword;
    }
  // The three are the sign-in after the prompt, the reconnect after Cut and the second connection.
  // The very first rpc.open is not counted: no password was known, so it had one parameter.
  EXPECT_EQ(withPassword, 3);
}

TEST(NetSignIn, ACallRefusedForTheSignInSignsInAgainAndIsSentOnceMore) {
  SessionScope session;
  TNetSession::SetUser("ana");
  TNetSession::SetPassword("certa");
  // Counts the method calls still to be refused. rpc.open is answered elsewhere and does not use
  // it up, so the sign-in succeeds while the call itself is turned down.
  std::atomic<int> refusals{1};
  ScriptServer server([&](const QString& method, const QJsonArray& params) {
    if (refusals > 0) {
      --refusals;
      return ScriptReply::Error(-32001, kRefused);
    }
    return echo(method, params);
  });
  auto net = bareConnectionTo(server.port());
  EXPECT_TRUE(net->AppServer().Call("GetMaiorApur", {"0001"})[0].AsBoolean());
  // The call is refused on the first connection, the client signs in on a second one and sends the
  // call again, and the caller sees nothing but the result.
  EXPECT_EQ(server.connections(), 2);
  // Refused again after signing in again: the refusal is raised, not sent a third time.
  refusals = 2;
  EXPECT_EQ(messageOf<ERemoteError>([&] { net->AppServer().Call("GetMaiorApur", {"0001"}); }), kRefused);
  // The refused call uses up one refusal on the second connection; the resend on the third uses up
  // the other and is raised. Raising after one resend keeps a server that refuses steadily from
  // causing an endless loop.
  EXPECT_EQ(server.connections(), 3);
}

// A call sent as one clerk is never sent again as another: when the reconnect that would
// resend it signs in as someone else (the prompt answered by another clerk), it fails.
TEST(NetSignIn, ACallIsNotSentAgainAfterSigningInAsAnotherUser) {
  struct Case {
    const char* name;
    ScriptReply first;  // what the first attempt of the save gets
    // Selects CallOnce or Call. A lost answer needs CallOnce, since a plain call is not sent again
    // after a cut; a call refused for the sign-in is resent even as a plain one.
    bool once;
  };
  const std::vector<Case> cases = {
      {"a save whose answer was lost", ScriptReply::Close(), true},
      {"a call refused for the sign-in", ScriptReply::Error(-32001, kRefused), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionScope session;
    // The answers are taken in order: ana for the first Open, bia for the reconnect once ana's
    // remembered password has been refused.
    session.Prompt({{"ana", "certa"}, {"bia", "outra"}});
    std::atomic<int> saves{0};
    ScriptServer server([&](const QString& method, const QJsonArray& params) {
      // Counts each save that arrives, and gives the first one the scripted fault. The counter is
      // the proof that nothing was resent, so it has to count before the fault is returned.
      if (method == "SetEfeCliFatPah" && saves++ == 0) return c.first;
      return echo(method, params);
    });
    // ana signs in once; afterwards her password no longer opens the object, and the
    // prompt is answered by bia.
    std::atomic<int> anaSignIns{0};
    server.setOpenHandler([&](const QString&, const QJsonArray& params) {
      const QString user = params.size() == 3 ? params[1].toString() : QString();
      // The counter comes last in the condition, so it moves only when ana's credentials are
      // right: the first time it reads 0 and she gets in, later she is refused. The very first
      // rpc.open carries no password and leaves it untouched.
      if ((user == "ana" && params[2].toString() == "certa" && anaSignIns++ == 0) ||
          (user == "bia" && params[2].toString() == "outra"))
        return ScriptReply::Result(QJsonArray{"SetEfeCliFatPah"});
      return ScriptReply::Error(-32001, kRefused);
    });
    auto net = bareConnectionTo(server.port());
    net->Open();
    const QString text = messageOf<ENetError>([&] {
      if (c.once)
        net->AppServer().CallOnce("SetEfeCliFatPah", {"delta"});
      else
        net->AppServer().Call("SetEfeCliFatPah", {"delta"});
    });
    EXPECT_EQ(text,
              "A chamada SetEfeCliFatPah não foi enviada de novo: o acesso ao servidor passou do usuário \"ana\" para "
              "\"bia\". Consulte os dados de novo antes de repeti-la.");
    // Just ana's attempt arrived. A 2 here would mean that her change had been stored under bia's
    // name.
    EXPECT_EQ(saves.load(), 1);
    // bia's own calls go through the connection she opened.
    EXPECT_TRUE(net->AppServer().Call("SetEfeCliFatPah", {"delta"})[0].AsBoolean());
    EXPECT_EQ(saves.load(), 2);
  }
}

// Requests are written straight to bytes: on the wire they are what Qt's encoder gives for
// the same values, and a value the writer refuses fails with the tree encoder's own text.
TEST(NetCall, ASavesDeltaGoesOnTheWireAsQtsEncoderWritesIt) {
  DataPacket delta;
  delta.isDelta = true;
  delta.fields = {{"CDFILIAL", FieldType::String, 4}, {"NMDIETA", FieldType::String, 60},
                  {"DTEFETFATPAH", FieldType::DateTime, 0}, {"QTCOMEFATPAH", FieldType::Float, 0},
                  {"NRSEQ", FieldType::Integer, 0}, {"IDATIVO", FieldType::Boolean, 0}};
  // Values that are easy to write differently: quotes, a backslash, line breaks and non-Latin
  // letters in the text; noon plus one millisecond (0.5 day and 1/86400000 of a day) in the date;
  // and 2 to the 53rd, the end of the range in which a double holds every integer.
  const QList<Variant> a = {Variant("0001"), Variant(QStringLiteral("Dieta pastosa, sem açúcar — ñ 日本 \"x\"\\\n\t")),
                            Variant::FromDateTime(EncodeDate(2026, 12, 18) + 0.5 + 1.0 / 86400000), Variant(12.5),
                            Variant(qint64(1) << 53), Variant(true)};
  const QList<Variant> b = {Variant("0002"), Variant::Null(), Variant::Null(), Variant(0.1), Variant(qint64(-3)),
                            Variant(false)};
  // More hard cases: a control character that JSON must escape, the line separator and delete
  // characters, which it need not, an early date, a negative fraction and a zero.
  const QList<Variant> c = {Variant("0003"), Variant(QString(QChar(1)) + QChar(0x2028) + QChar(0x7f)),
                            Variant::FromDateTime(EncodeDate(1900, 1, 1)), Variant(-0.5), Variant(qint64(0)),
                            Variant::Null()};
  // After the state come two value lists. An inserted row has only the second, a deleted row only
  // the first, and a modified row has both.
  delta.deltaRows = {{DeltaRow::State::Inserted, {}, a},
                     {DeltaRow::State::Modified, b, c},
                     {DeltaRow::State::Deleted, a, {}}};
  const QList<Variant> args = {Variant("0001"), Variant(delta), Variant::Null(), Variant(1e21), Variant(1.0 / 3),
                               Variant::FromDateTime(EncodeDate(2026, 1, 31)),
                               Variant(QList<Variant>{Variant("N"), Variant(qint64(7))})};
  // The expected parameters come from the other route: each value becomes a JSON tree node and Qt
  // writes the tree. Any difference between the two encoders then shows up as a difference in
  // bytes.
  QJsonArray tree;
  for (const Variant& arg : args) tree.append(VariantToJson(arg));
  const QByteArray params = QJsonDocument(tree).toJson(QJsonDocument::Compact);

  ScriptServer server([](const QString&, const QJsonArray&) { return ScriptReply::Ok(QJsonArray{}); });
  auto net = connectionTo(server.port());
  for (const bool once : {true, false}) {
    SCOPED_TRACE(once ? "CallOnce" : "Call");
    if (once)
      net->AppServer().CallOnce("SetEfeCliFatPah", args);
    else
      net->AppServer().Call("SetEfeCliFatPah", args);
    const QJsonObject sent = server.requests().last();
    // The id is taken from the request itself because it grows with each call. The members are
    // compared as text, so their order is fixed as well: jsonrpc, id, method, params and then the
    // key.
    QByteArray expected = R"({"jsonrpc":"2.0","id":)" + QByteArray::number(sent.value("id").toInteger()) +
                          R"(,"method":"SetEfeCliFatPah","params":)" + params;
    // Only CallOnce adds a key. It differs from call to call, so it is copied from the request,
    // and this line checks just its place and its form.
    if (once) expected += R"(,"key":")" + sent.value("key").toString().toLatin1() + '"';
    EXPECT_EQ(server.lines().last(), expected + '}');
  }

  DataPacket wrong = delta;
  wrong.deltaRows = {{DeltaRow::State::Inserted, {}, b}};
  // Index 4 is NRSEQ, an Integer field, so 1.5 does not fit it. The expected text is taken from
  // the tree encoder instead of being written out, which keeps both messages tied together. The
  // fault stays an EConvertError and is not turned into a network error.
  wrong.deltaRows[0].values[4] = Variant(1.5);
  const QString treeFault = messageOf<EConvertError>([&] { VariantToJson(Variant(wrong)); });
  EXPECT_FALSE(treeFault.isEmpty());
  EXPECT_EQ(messageOf<EConvertError>([&] { net->AppServer().CallOnce("SetEfeCliFatPah", {Variant(wrong)}); }),
            treeFault);
}

TEST(NetSignIn, ThePasswordGoesOnTheWireExactly) {
  // Quotes, a backslash, line breaks, non-ASCII letters, a control character and 10000 letters.
  // The server compares the decoded text, so one wrong escape is refused, and with no prompt
  // installed that refusal makes Open throw.
  const QStringList passwords = {
      QStringLiteral("aspas \" e \\ barra"), QStringLiteral("linha\nnova\ttab"),
      QStringLiteral("acentuação ç ñ 日本"), QString(QChar(1)) + "controle", QString(10000, 'p')};
  for (const QString& password : passwords) {
    SCOPED_TRACE(password.left(20).toStdString());
    SessionScope session;
    TNetSession::SetUser(QStringLiteral("usuário \"x\"\n"));
    TNetSession::SetPassword(password);
    ScriptServer server(echo);
    server.setOpenHandler(signIn(QStringLiteral("usuário \"x\"\n"), password));
    auto net = bareConnectionTo(server.port());
    net->Open();
    EXPECT_TRUE(net->Connected());
  }
}

// --- Several servers ------------------------------------------------------------------------

TEST(NetHosts, TheServersOfTheListAreTriedInTurn) {
  const TDeadPort dead;
  ScriptServer silent([](const QString&, const QJsonArray&) { return ScriptReply::Silent(); });
  silent.setOpenReply(ScriptReply::Silent());
  auto good = std::make_unique<ScriptServer>(echo);
  const quint16 goodPort = good->port();

  TNetConnection net;
  net.ServerName = kObject;
  // The timeout covers rpc.open too. It is kept short because it is the time the silent server
  // holds up the search before the next entry is tried.
  net.CallTimeout = 300;
  net.Port = goodPort;  // the port of an entry without one
  // The order matters: first a port that refuses, then a server that accepts but stays silent,
  // then an entry without a port, which falls back on Port and reaches the good one. The blanks
  // around the commas must be ignored.
  net.Host = QStringLiteral("127.0.0.1:%1, 127.0.0.1:%2 ,127.0.0.1").arg(dead.Port()).arg(silent.port());
  net.Open();
  EXPECT_TRUE(net.Connected());
  EXPECT_EQ(good->connections(), 1);
  EXPECT_EQ(silent.connections(), 1);  // its rpc.open went unanswered

  // The server that answered last is tried first.
  net.Close();
  net.Open();
  EXPECT_EQ(good->connections(), 2);
  // Still 1: the reopened connection went straight to the good server. Starting from the top of
  // the list would have reached the silent one again and cost its timeout.
  EXPECT_EQ(silent.connections(), 1);

  // None answers: each says why.
  good.reset();
  net.Close();
  const QString text = messageOf<ENetError>([&] { net.Open(); });
  EXPECT_TRUE(text.startsWith("Nenhum servidor de aplicação respondeu. ")) << text.toStdString();
  // Looks for each server's reason separately, so their order in the message is left open. The
  // good server is now down and has to appear as refused as well.
  for (const QString& part : {QStringLiteral("127.0.0.1:%1: conexão recusada.").arg(dead.Port()),
                              QStringLiteral("127.0.0.1:%1 não respondeu à chamada rpc.open em 300 ms.").arg(silent.port()),
                              QStringLiteral("127.0.0.1:%1: conexão recusada.").arg(goodPort)})
    EXPECT_TRUE(text.contains(part)) << text.toStdString();
}

TEST(NetHosts, EntriesThatAreNoServer) {
  struct Case {
    QString host;
    QString text;
  };
  // A port that is no number is reported as -1. A list of blanks and commas has no entry at all
  // and gets a text without an address, and a bracket that is never closed is reported with the
  // entry as it was typed.
  const std::vector<Case> cases = {
      {"127.0.0.1:0", "Não foi possível conectar ao servidor de aplicação em 127.0.0.1:0: porta inválida."},
      {"127.0.0.1:x", "Não foi possível conectar ao servidor de aplicação em 127.0.0.1:-1: porta inválida."},
      {" , ", "Não foi possível conectar ao servidor de aplicação: o endereço do servidor não foi informado."},
      {"[::1", "Não foi possível conectar ao servidor de aplicação em [::1: porta inválida."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.toStdString());
    TNetConnection net;
    net.ServerName = kObject;
    net.Host = c.host;
    EXPECT_EQ(messageOf<ENetError>([&] { net.Open(); }), c.text);
  }
}

// --- The answer's id ------------------------------------------------------------------------

// A late answer to an earlier request arriving first is skipped, in either reading path.
TEST(NetCall, AnAnswerWithAnEarlierIdIsNotTakenForTheCallsOwn) {
  for (const auto form : {ScriptReply::Stale::Bytes, ScriptReply::Stale::Tree}) {
    SCOPED_TRACE(form == ScriptReply::Stale::Bytes ? "bytes" : "tree");
    ScriptServer server([&](const QString&, const QJsonArray& params) {
      return ScriptReply::Ok(params).AfterStale(form);
    });
    auto net = connectionTo(server.port());
    // The payload repeats the argument, so it shows which request an answer belongs to. The second
    // call must return "segunda" and not something left over from the first.
    for (const char* arg : {"primeira", "segunda"}) {
      const Variant result = net->AppServer().Call("GetMaiorApur", {arg});
      ASSERT_EQ(result.ArrayLength(), 2);
      EXPECT_EQ(result[1], Variant(QList<Variant>{Variant(arg)}));
    }
  }
}

// --- Secure connections -----------------------------------------------------------------------

namespace {

// Provides two certificate authorities. The client is given the file of ca_ alone, so a
// certificate issued by other_ has no chain it can accept. Setup asserts that the directory and
// both authorities work, since a failure there would otherwise look like a refused connection.
class NetTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    ASSERT_TRUE(ca_.Ok());
    ASSERT_TRUE(other_.Ok());
  }

  std::unique_ptr<ScriptServer> Serve(const TestCertFiles& cert) {
    // EXPECT rather than ASSERT, because a function that returns a value cannot use gtest's fatal
    // assertions.
    EXPECT_FALSE(cert.cert.isEmpty());
    auto server = std::make_unique<ScriptServer>(echo, ScriptServer::Tls{cert.cert, cert.key});
    EXPECT_NE(server->port(), 0);
    return server;
  }

  // The host is a parameter because the name the client connects to is the one compared with the
  // names in the certificate. The user and password come from connectionTo as usual.
  std::unique_ptr<TNetConnection> SecureTo(quint16 port, const QString& host = "127.0.0.1") {
    auto net = connectionTo(port);
    net->Host = host;
    net->TLS = true;
    net->CAFile = ca_.CaFile();
    net->CallTimeout = 5000;
    return net;
  }

  // Has to stay the first member: both authorities take its path when they are constructed, and
  // members are constructed in the order of declaration.
  QTemporaryDir dir_;
  TestCa ca_{dir_.path(), "suite"};
  TestCa other_{dir_.path(), "outra"};
};

}  // namespace

TEST_F(NetTls, AGoodCertificateOpensTheConnectionAndCallsGoThroughIt) {
  // Issued for both names, as each of the two hosts below is checked against the certificate by
  // itself.
  auto server = Serve(ca_.Issue("server", {"localhost", "127.0.0.1"}));
  for (const QString host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host.toStdString());
    auto net = SecureTo(server->port(), host);
    net->Open();
    EXPECT_TRUE(net->Connected());
    EXPECT_EQ(net->AppServer().Call("GetMaiorApur", {"0001"})[1], Variant(QList<Variant>{Variant("0001")}));
    net->Close();  // and again, resuming the session
    EXPECT_TRUE(net->AppServer().Call("GetMaiorApur", {"0001"})[0].AsBoolean());
  }
  // Checks the server's side too: a handshake that failed there would be listed even if the client
  // got its answers in the end.
  EXPECT_TRUE(server->handshakeFailures().isEmpty()) << server->handshakeFailures().join('\n').toStdString();
}

TEST_F(NetTls, ARefusedSecureConnectionSaysWhy) {
  struct Case {
    const char* name;
    TestCertFiles cert;
    QString host;
    QString reason;
  };
  // Each case breaks one condition and keeps the others right. The two last numbers given to Issue
  // bound the validity relative to now: -2 to -1 has already ended, and 1 to 2 has not begun.
  const std::vector<Case> cases = {
      {"another authority", other_.Issue("foreign", {"127.0.0.1"}), "127.0.0.1",
       "não foi emitido por uma autoridade confiável"},
      {"another name", ca_.Issue("named", {"outro.exemplo"}), "127.0.0.1", "não é deste nome de servidor"},
      {"expired", ca_.Issue("expired", {"127.0.0.1"}, -2, -1), "127.0.0.1", "venceu em"},
      {"not yet valid", ca_.Issue("early", {"127.0.0.1"}, 1, 2), "127.0.0.1", "só vale a partir de"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Serve(c.cert);
    auto net = SecureTo(server->port(), c.host);
    net->ThrowException = false;
    net->Open();
    EXPECT_FALSE(net->Connected());
    const QString text = net->LastError();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Conexão segura com o servidor recusada: o certificado do servidor em %1:%2 ")
                                    .arg(c.host)
                                    .arg(server->port())))
        << text.toStdString();
    EXPECT_TRUE(text.contains(c.reason)) << text.toStdString();
    // The connection is refused before rpc.open is sent, so neither the object name nor the
    // password went to a server whose certificate failed the check.
    EXPECT_TRUE(server->requests().isEmpty());
  }
}

TEST_F(NetTls, OneSideSpeakingTlsIsARefusedSecureConnection) {
  // A plaintext client at a TLS port.
  auto secure = Serve(ca_.Issue("server", {"127.0.0.1"}));
  auto plain = connectionTo(secure->port());
  plain->CallTimeout = 5000;
  QString text = messageOf<ENetError>([&] { plain->Open(); });
  // The whole text is compared because it tells the user which setting to change.
  EXPECT_EQ(text, QStringLiteral("Conexão segura com o servidor recusada: o servidor em 127.0.0.1:%1 exige conexão segura (TLS=1 em [Servidor] nas configurações).")
                      .arg(secure->port()))
      << text.toStdString();
  // A TLS client at a plaintext port: the server answers its greeting as a bad message,
  // or waits for the rest of it.
  ScriptServer open(echo);
  auto net = SecureTo(open.port());
  // The plaintext server may just wait for more bytes, and then the timeout is what ends the
  // attempt. Since either outcome is possible, only the common start of the text is checked.
  net->CallTimeout = 1000;
  text = messageOf<ENetError>([&] { net->Open(); });
  EXPECT_TRUE(text.startsWith(QStringLiteral("Conexão segura com o servidor recusada: o servidor em 127.0.0.1:%1 ").arg(open.port())))
      << text.toStdString();
  // A trust file that holds no certificate.
  net = SecureTo(secure->port());
  net->CAFile = dir_.filePath("nada.pem");
  EXPECT_EQ(messageOf<ENetError>([&] { net->Open(); }),
            QStringLiteral("Conexão segura com o servidor recusada: o arquivo da autoridade certificadora %1 não existe.")
                .arg(dir_.filePath("nada.pem")));
}

// A password never crosses a network in plain text: without TLS it goes only to a server on
// this machine, and nothing is sent to any other (not even a connect is tried).
TEST(NetPlaintext, APasswordIsSentWithoutTlsOnlyToThisMachine) {
  ScriptServer local(echo);
  TNetConnection here;
  here.ServerName = QStringLiteral("Kvr21500.rdmEfeFatHosp");
  here.Host = QStringLiteral("127.0.0.1");
  here.Port = local.port();
  here.User = QStringLiteral("ana");
  here.Password = QStringLiteral("segredo");
  here.Open();
  EXPECT_TRUE(here.Connected());

  // One host is a number and the other a name, and neither has to exist. The refusal comes before
  // any lookup or connect, so the exact text below would differ if the client had tried to reach
  // them.
  for (const QString& host : {QStringLiteral("192.0.2.10"), QStringLiteral("servidor.exemplo")}) {
    SCOPED_TRACE(host.toStdString());
    TNetConnection away;
    away.ServerName = here.ServerName;
    away.Host = host;
    away.Port = 8211;
    away.User = here.User;
    away.Password = here.Password;
    EXPECT_EQ(messageOf<ENetError>([&] { away.Open(); }),
              QStringLiteral("Conexão segura com o servidor recusada: a senha não é enviada sem conexão segura ao servidor em "
                             "%1:8211 (TLS=1 em [Servidor] nas configurações).")
                  .arg(host));
  }
}

// --- A call whose answer is lost ----------------------------------------------------------------

TEST(NetCallOnce, ALostAnswerIsAskedForAgainWithTheSameKey) {
  struct Case {
    const char* name;
    ScriptReply first;
  };
  const std::vector<Case> cases = {
      {"no answer in time", ScriptReply::Silent()},
      {"connection cut", ScriptReply::Close()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> saves{0};
    ScriptServer server([&](const QString& method, const QJsonArray& params) {
      // The first save to arrive meets the fault and later ones are echoed. The server did receive
      // it, which is the situation where the client cannot know whether the save was done.
      if (method == "SetEfeCliFatPah" && saves++ == 0) return c.first;
      return echo(method, params);
    });
    auto net = connectionTo(server.port());
    net->CallTimeout = 300;
    const Variant result = net->AppServer().CallOnce("SetEfeCliFatPah", {"delta"});
    EXPECT_TRUE(result[0].AsBoolean());
    // The fault costs the first connection, so the second attempt comes over a new one after
    // another rpc.open.
    EXPECT_EQ(server.connections(), 2);
    QList<QJsonObject> sent;
    for (const QJsonObject& r : server.requests())
      if (r.value("method") == "SetEfeCliFatPah") sent << r;
    ASSERT_EQ(sent.size(), 2);
    const QString key = sent[0].value("key").toString();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(key).hasMatch()) << key.toStdString();
    // The repeat has the same key and the same parameters, which is what allows a receiver to tell
    // it from a second save with equal contents.
    EXPECT_EQ(sent[1].value("key").toString(), key);
    EXPECT_EQ(sent[1].value("params"), sent[0].value("params"));

    // Another save has a key of its own; a plain call carries none and is never resent.
    net->AppServer().CallOnce("SetEfeCliFatPah", {"delta"});
    EXPECT_NE(server.requests().last().value("key").toString(), key);
    net->AppServer().Call("GetMaiorApur", {});
    EXPECT_FALSE(server.requests().last().contains("key"));
  }
}

TEST(NetCallOnce, WhenNoAttemptIsAnsweredTheOutcomeIsSaidToBeUnknown) {
  ScriptServer server([](const QString& method, const QJsonArray& params) {
    return method == "SetEfeCliFatPah" ? ScriptReply::Silent() : echo(method, params);
  });
  auto net = connectionTo(server.port());
  net->CallTimeout = 200;
  // Counts the resends after the first attempt, so 2 gives three saves on the wire, each waiting
  // 200 ms.
  net->RetryCount = 2;
  const QString text = messageOf<ENetError>([&] { net->AppServer().CallOnce("SetEfeCliFatPah", {"d"}); });
  // The message must not claim that the save failed, as any of the attempts may have been carried
  // out. It wraps the last fault and tells the user to read the data again before repeating.
  EXPECT_EQ(text, QStringLiteral("Não se sabe se a chamada SetEfeCliFatPah foi feita: O servidor de aplicação em 127.0.0.1:%1 não respondeu à chamada SetEfeCliFatPah em 200 ms. Consulte os dados de novo antes de repeti-la.")
                      .arg(server.port()));
  int saves = 0;
  for (const QJsonObject& r : server.requests()) saves += r.value("method") == "SetEfeCliFatPah";
  EXPECT_EQ(saves, 3);

  // A plain call that times out is not sent again.
  ScriptServer quiet([](const QString&, const QJsonArray&) { return ScriptReply::Silent(); });
  auto other = connectionTo(quiet.port());
  other->CallTimeout = 200;
  EXPECT_THROW(other->AppServer().Call("GetMaiorApur", {}), ENetError);
  EXPECT_EQ(quiet.requests().size(), 2);  // rpc.open and the call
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

// Starts a server process and a database file of its own for each test, so what one test stores is
// not seen by another. When the program is not built, the skip in SetUp leaves out the test body
// as well.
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
  // Members are destroyed in reverse order: first the connection, then the process, and the
  // directory with the database last. Moving dir_ below this line would remove the file while the
  // server still uses it.
  std::unique_ptr<TAppServerProcess> server_;
  std::unique_ptr<TNetConnection> net_;
};

}  // namespace

TEST_F(RealServer, OpensTheObjectAndCallsItsMethods) {
  net_->Open();
  EXPECT_TRUE(net_->Methods().contains("GetPesqCliente"));
  EXPECT_TRUE(net_->Methods().contains("SetEfeCliFatPah"));
  const Variant result = net_->AppServer().Call("GetPesqCliente", {"T", "0001"});
  // On a refusal element 1 is the server's text, and printing it makes a failed assertion explain
  // itself. It also stops the test before AsPacket is called on a text.
  ASSERT_TRUE(result[0].AsBoolean()) << result[1].AsString().toStdString();
  const DataPacket& clients = result[1].AsPacket();
  EXPECT_GE(clients.FieldIndex("CDCLIENTE"), 0);
  EXPECT_GE(clients.rows.size(), 2);
}

TEST_F(RealServer, ProtocolErrorsRaiseWithTheServersText) {
  const QString unknown = messageOf<ERemoteError>([&] { net_->AppServer().Call("GetNada", {}); });
  EXPECT_TRUE(unknown.contains("GetNada")) << unknown.toStdString();
  // One argument where the method wants two. The server counts them and answers with an error; the
  // call after it shows that the connection survives both errors.
  const QString count = messageOf<ERemoteError>([&] { net_->AppServer().Call("GetMaiorApur", {"0001"}); });
  EXPECT_FALSE(count.isEmpty());
  EXPECT_TRUE(net_->AppServer().Call("GetMaiorApur", {"0001", "X"})[0].AsBoolean());

  auto other = connectionTo(quint16(server_->Port()));
  other->ServerName = "Kvr21500.rdmNada";
  // An unknown object fails while connecting, so it is raised as ENetError, while the unknown
  // method above raised ERemoteError from a call.
  const QString object = messageOf<ENetError>([&] { other->Open(); });
  EXPECT_TRUE(object.contains("Kvr21500.rdmNada")) << object.toStdString();
}

TEST_F(RealServer, StoppedServerTimesOutAndTheNextCallReconnects) {
  // Opened before the pause, so that the timeout falls on the call and not on rpc.open, which
  // would give a different text.
  net_->Open();
  net_->CallTimeout = 500;
  ASSERT_TRUE(server_->Pause()) << "kvr-appserver did not stop";
  const QString text = messageOf<ENetError>([&] { net_->AppServer().Call("GetMaiorApur", {"0001", "X"}); });
  EXPECT_TRUE(text.contains("não respondeu à chamada GetMaiorApur")) << text.toStdString();
  EXPECT_FALSE(net_->Connected());
  server_->Signal(SIGCONT);
  // Back to a long timeout, so that a server slow to wake up does not fail the check of the
  // reconnect.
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
  // Joined before the checks because the thread uses server_, which the fixture destroys after the
  // test. A std::thread destroyed while still joinable would end the whole program.
  killer.join();
  EXPECT_TRUE(text.contains("perdida durante a chamada GetMaiorApur")) << text.toStdString();
  EXPECT_FALSE(net_->Connected());
}

TEST_F(RealServer, RestartedServerIsReconnectedByTheNextCall) {
  net_->Open();
  const quint16 port = quint16(server_->Port());
  server_.reset();
  // The call notices the loss, tries to reconnect and is refused, so the message names the host
  // and port. The connection object stays usable for the restart below.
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
  // An empty dieta selects date mode and sends "S"; any other value selects diet mode with "N".
  // The assertion after the call returns from this helper alone, so on a refusal the caller goes
  // on with an unloaded dataset.
  const Variant result = net.AppServer().Call(
      "GetEfetData", {"0001", "00001", "J11222333000181", Variant::FromDateTime(DateTimeFromQDate(date)), dieta,
                      dieta.isEmpty() ? "S" : "N"});
  ASSERT_TRUE(result[0].AsBoolean()) << result[1].AsString().toStdString();
  // The payload is an array here, and its first element is the packet with the rows.
  cds.SetData(result[1][0]);
}

// Sends the dataset's delta as the screen's save does; the envelope's [ok, payload or text].
Variant SaveDelta(TNetConnection& net, TClientDataSet& cds) {
  const Variant result = net.AppServer().Call("SetEfeCliFatPah", {cds.Delta()});
  // After a good save the posted values become the new originals, which the next delta is compared
  // with. After a refusal the changes are dropped and the rows show what was read.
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
  // A null count marks a row that is offered but not stored yet. The whole test rests on starting
  // from such a row.
  ASSERT_TRUE(offered.FieldByName("QTCOMEFATPAH")->IsNull());
  // Even with no change the packet is marked as a delta, so the server can tell an empty save from
  // ordinary data; it answers such a save with 0.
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
  // The row is found again by its diet code, because the new dataset need not stand on the same
  // row.
  ASSERT_TRUE(reread.Locate("CDDIETPAD", Variant(dieta)));
  EXPECT_EQ(reread.FieldByName("QTCOMEFATPAH")->AsFloat(), 13.0);
}

// Two clerks read the same stored row; the second save is refused and names the row.
TEST_F(RealServer, TheSecondOfTwoClerksSavingOneRowIsRefusedWithTheRow) {
  const QDate stored = QDate::currentDate().addDays(-5);
  TClientDataSet first, second;
  LoadCounts(*net_, first, stored);
  // Both datasets are read before either saves, so the second still holds the old count as its
  // original when the first one stores 7.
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
  // The stored count is now 7 while this delta names the count read earlier as its original. The
  // server compares the two and refuses, and the text gives the date so the clerk can find the
  // row.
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
  // Passing a diet code switches LoadCounts to diet mode, which fills the dataset with the month
  // that contains this date.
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
  // Asks the server for the stored rows instead of looking at the dataset, which would show the
  // local change whether or not it had been saved.
  const auto storedOn = [&](const QDate& d) {
    const Variant r = net_->AppServer().Call(
        "GetDadosValidacoes", {"0001", "00001", "J11222333000181", Variant::FromDateTime(DateTimeFromQDate(d)), "0002"});
    EXPECT_TRUE(r[0].AsBoolean());
    return r[1].AsPacket().rows.size();
  };
  EXPECT_EQ(storedOn(fresh), 1);
  ASSERT_TRUE(diet.Locate("DTEFETFATPAH", Variant::FromDateTime(DateTimeFromQDate(fresh))));
  // The insert was merged by the save before this, so the delete goes out as the removal of a
  // stored row. Without the merge it would merely cancel the pending insert and leave nothing to
  // send.
  diet.Delete();
  saved = SaveDelta(*net_, diet);
  ASSERT_TRUE(saved[0].AsBoolean()) << saved[1].AsString().toStdString();
  EXPECT_EQ(storedOn(fresh), 0);
}

// --- The real application server over TLS ---------------------------------------------------

TEST(RealServerTls, TheClientTrustsTheServersCertificateAndRefusesAnyOther) {
  const QString program = QCoreApplication::applicationDirPath() + "/kvr-appserver";
  if (!QFileInfo(program).isExecutable()) GTEST_SKIP() << "kvr-appserver is not built";

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  TestCa ca(dir.path(), "suite");
  TestCa other(dir.path(), "outra");
  const auto serve = [&](const TestCertFiles& cert) {
    TAppServerProcess::Options options;
    options.program = program;
    // Takes the last part of the certificate's path, so good.pem gives good.pem.db. Each server
    // started here thus has a database of its own, and its log is named after the certificate in
    // the same way.
    options.database = "sqlite:" + dir.filePath(cert.cert.section('/', -1) + ".db");
    // Its log says how each handshake went.
    options.arguments = {"--tls-cert", cert.cert, "--tls-key", cert.key, "--log-file", cert.cert + ".log"};
    auto server = std::make_unique<TAppServerProcess>(options);
    EXPECT_TRUE(server->Started()) << server->Error().toStdString();
    return server;
  };
  const auto secureTo = [&](int port) {
    auto net = connectionTo(quint16(port));
    net->TLS = true;
    net->CAFile = ca.CaFile();
    return net;
  };

  auto good = serve(ca.Issue("good", {"127.0.0.1", "localhost"}));
  auto net = secureTo(good->Port());
  EXPECT_TRUE(net->AppServer().Call("GetMaiorApur", {"0001", "X"})[0].AsBoolean());
  net->Close();
  EXPECT_TRUE(net->AppServer().Call("GetMaiorApur", {"0001", "X"})[0].AsBoolean());
  // The reconnect resumed the session.
  const auto log = [&] {
    QFile f(dir.filePath("good.pem.log"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  // The client can have its answer before the server's log line reaches the file, so the test
  // polls for up to ten seconds. The check after the loop looks once more and prints the log on
  // failure.
  const QDeadlineTimer logged(10000);
  while (!log().contains("session resumed") && !logged.hasExpired()) QThread::msleep(5);
  EXPECT_TRUE(log().contains("session resumed")) << log().toStdString();
  // The same server reached without TLS: the real program must lead the client to the same message
  // as the scripted one.
  auto plain = connectionTo(quint16(good->Port()));
  EXPECT_EQ(messageOf<ENetError>([&] { plain->Open(); }),
            QStringLiteral("Conexão segura com o servidor recusada: o servidor em 127.0.0.1:%1 exige conexão segura (TLS=1 em [Servidor] nas configurações).")
                .arg(good->Port()));

  struct Case {
    const char* name;
    TestCertFiles cert;
    QString reason;
  };
  const std::vector<Case> cases = {
      {"another authority", other.Issue("foreign", {"127.0.0.1"}), "não foi emitido por uma autoridade confiável"},
      {"another name", ca.Issue("named", {"outro.exemplo"}), "não é deste nome de servidor"},
      {"expired", ca.Issue("expired", {"127.0.0.1"}, -2, -1), "venceu em"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(c.cert);
    // The client always expects the first authority, whatever certificate the server shows. The
    // server started in each round is stopped at the end of it.
    auto refused = secureTo(server->Port());
    const QString text = messageOf<ENetError>([&] { refused->Open(); });
    EXPECT_TRUE(text.startsWith("Conexão segura com o servidor recusada: ")) << text.toStdString();
    EXPECT_TRUE(text.contains(c.reason)) << text.toStdString();
  }
}

// TLS on the server's connections: certificates made for each test by an authority of its
// own; clients that refuse the server, or that do not speak TLS, are logged and the clients
// already served go on being served.
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCipher>
#include <QThread>

#include "fixture.h"
#include "tests/common/tcpqueues.h"
#include "tests/common/testcerts.h"

using namespace demo;

namespace {

// Runs real server processes with certificates issued on the spot and looks at each connection
// from both ends: what the client sees, and the line the server logs about it. The fixture holds
// one temporary folder, an authority and a good certificate; a server's name picks its database
// and log file, so two servers in one test stay apart, and the same name is later used to search
// the log. Log checks poll, because the server writes from another process. The tests cover full
// and resumed handshakes, refused ones beside clients still being served, and a key update while
// answers are held up. The last two tests need no fixture and check which start options are
// refused, accepted or warned about.
class Tls : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    ASSERT_TRUE(ca_.Ok());
    // Both names are needed: clients here verify the server as localhost and also by its address.
    good_ = ca_.Issue(QStringLiteral("good"), {QStringLiteral("localhost"), QStringLiteral("127.0.0.1")});
    ASSERT_FALSE(good_.cert.isEmpty());
  }

  // A server on a database of its own, logging to a file of its own.
  std::unique_ptr<ServerProcess> Serve(const QString& name, const QStringList& extra) {
    // A failed start is recorded as a test failure and yields null, so callers assert on the
    // pointer before they use it.
    auto server = std::make_unique<ServerProcess>();
    QString error;
    const bool started = server->Start(
        QStringList{"--database", "sqlite:" + dir_.filePath(name + ".sqlite"), "--demo", "--log-file", LogFile(name)} + extra, error);
    EXPECT_TRUE(started) << error.toStdString();
    return started ? std::move(server) : nullptr;
  }
  QStringList WithCert(const TestCertFiles& files) const { return {"--tls-cert", files.cert, "--tls-key", files.key}; }
  QString LogFile(const QString& name) const { return dir_.filePath(name + ".log"); }

  // Waits for a line of the server's log to match.
  bool Logged(const QString& name, const QString& pattern, int timeoutMs = 10000) {
    // With the multiline option $ matches at the end of each log line, which patterns such as
    // "full handshake$" rely on.
    const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
    const QDeadlineTimer deadline(timeoutMs);
    QString log;
    // The whole file is read again on each pass, and at least once even with a timeout of zero. A
    // file that does not exist yet just means another try. The text read last goes into the
    // failure message.
    do {
      QFile f(LogFile(name));
      if (f.open(QIODevice::ReadOnly) && re.match(log = QString::fromUtf8(f.readAll())).hasMatch()) return true;
      QThread::msleep(5);
    } while (!deadline.hasExpired());
    ADD_FAILURE() << "not in the log of " << name.toStdString() << ": " << pattern.toStdString() << "\n" << log.toStdString();
    return false;
  }

  void ExpectServing(RpcClient& c) { EXPECT_EQ(Rows(c.Payload("GetMaiorApur", {kFilial, kClienteJ})).size(), 1); }

  // The order of these members matters: the authority is constructed with the folder's path, so
  // the folder must be declared, and so built, before it.
  QTemporaryDir dir_;
  TestCa ca_{dir_.path(), QStringLiteral("kvr-test")};
  TestCertFiles good_;
};

TEST_F(Tls, CallsAreAnsweredOverTlsAndAReconnectResumesItsSession) {
  auto server = Serve("server", WithCert(good_));
  ASSERT_TRUE(server);
  const struct {
    const char* name;
    QSsl::SslProtocol protocol;
    QString version;
  } cases[] = {{"TLS 1.3", QSsl::TlsV1_3, "TLSv1.3"}, {"TLS 1.2", QSsl::TlsV1_2, "TLSv1.2"}};
  // Counts the connections the server has accepted, to match the conn number in its log: 1 and 2
  // for the TLS 1.3 case, 3 and 4 for TLS 1.2. A further connection to this server inside the loop
  // would have to be counted as well.
  int connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QSslConfiguration config = TrustingTls(ca_.CaFile());
    // Pins the client to one version, so that the version in the log is the one under test and not
    // the best both sides support.
    config.setProtocol(c.protocol);
    RpcClient first;
    QString error;
    ASSERT_TRUE(first.ConnectTls(server->Port(), config, "localhost", error)) << error.toStdString();
    first.Open();
    ExpectServing(first);
    ++connections;
    EXPECT_TRUE(Logged("server", QStringLiteral("conn=%1 TLS %2 \\S+, full handshake$").arg(connections).arg(c.version)));
    EXPECT_TRUE(first.Socket().sessionCipher().usedBits() >= 128);

    // The ticket is taken only after a call has been answered: in TLS 1.3 the server sends tickets
    // after the handshake, so the client must have read something from it first.
    config.setSessionTicket(first.Socket().sslConfiguration().sessionTicket());
    // Without a ticket the second connection would quietly make a full handshake, and the failure
    // would only show later as a missing log line.
    ASSERT_FALSE(config.sessionTicket().isEmpty());
    RpcClient again;
    ASSERT_TRUE(again.ConnectTls(server->Port(), config, "localhost", error)) << error.toStdString();
    again.Open();
    ExpectServing(again);
    ++connections;
    EXPECT_TRUE(Logged("server", QStringLiteral("conn=%1 TLS %2 \\S+, session resumed$").arg(connections).arg(c.version)));
    // The first connection has stayed open all along and must still work after another one resumed
    // its session.
    ExpectServing(first);
  }
  // By its address too: the certificate names it.
  RpcClient byAddress;
  QString error;
  ASSERT_TRUE(byAddress.ConnectTls(server->Port(), TrustingTls(ca_.CaFile()), "127.0.0.1", error)) << error.toStdString();
  byAddress.Open();
  ExpectServing(byAddress);
}

TEST_F(Tls, RefusedHandshakesAreLoggedAndTheOtherClientsServed) {
  const TestCertFiles expired = ca_.Issue("expired", {"localhost"}, -30, -1);
  TestCa other(dir_.path(), "other");
  ASSERT_TRUE(other.Ok());
  // The 2 seconds are what the silent client's case waits for and what its log text, "not done
  // within 2 s", repeats. The value must stay well under the 10 seconds that case allows for the
  // server to close.
  auto server = Serve("server", WithCert(good_) + QStringList{"--message-timeout", "2"});
  auto outdated = Serve("outdated", WithCert(expired));
  ASSERT_TRUE(server && outdated);
  // Clients served before and during the refusals: one trusting the good server, and one
  // that takes whatever the outdated server shows.
  RpcClient served, servedAnyway;
  QString error;
  ASSERT_TRUE(served.ConnectTls(server->Port(), TrustingTls(ca_.CaFile()), "localhost", error)) << error.toStdString();
  QSslConfiguration anything = TrustingTls(ca_.CaFile());
  // Without verification the expired certificate is accepted, which gives the outdated server a
  // working client to keep serving while it is being refused by another.
  anything.setPeerVerifyMode(QSslSocket::VerifyNone);
  ASSERT_TRUE(servedAnyway.ConnectTls(outdated->Port(), anything, "localhost", error)) << error.toStdString();
  served.Open();
  servedAnyway.Open();

  // The first three are TLS clients that reject what the server shows. The other four open a bare
  // TCP connection and fail before any certificate is judged.
  enum Client { TrustsOtherCa, WrongName, Trusting, PlainText, Garbage, Silent, Leaves };
  // The server field is used twice: it picks the port to connect to and the log to search. For the
  // bare TCP clients the refusal is NoError and is not looked at.
  const struct {
    const char* name;
    const char* server;
    Client client;
    QSslError::SslError refusal;  // the client's, for a TLS client
    const char* logged;           // the server's reason
  } cases[] = {
      {"a client trusting another authority", "server", TrustsOtherCa, QSslError::UnableToGetLocalIssuerCertificate, "refuses the certificate"},
      {"a certificate for another name", "server", WrongName, QSslError::HostNameMismatch, "refuses the certificate"},
      {"an expired certificate", "outdated", Trusting, QSslError::CertificateExpired, "refuses the certificate"},
      {"a client speaking plain text", "server", PlainText, QSslError::NoError, "plain text"},
      {"a handshake message a server never gets", "server", Garbage, QSslError::NoError, "unexpected"},
      {"a client that never begins", "server", Silent, QSslError::NoError, "not done within 2 s"},
      {"a client that leaves at once", "server", Leaves, QSslError::NoError, "before sending anything"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const quint16 port = QLatin1String(c.server) == QLatin1String("server") ? server->Port() : outdated->Port();
    quint16 localPort = 0;
    if (c.client == PlainText || c.client == Garbage || c.client == Silent || c.client == Leaves) {
      RpcClient raw;
      ASSERT_TRUE(raw.Connect(port));
      // Kept now because a Qt socket reports port 0 once it is disconnected, and the log line is
      // searched by this port.
      localPort = raw.Socket().localPort();
      if (c.client == PlainText) {
        // Told in plain text what it talks to, then closed.
        raw.SendRaw(R"({"jsonrpc":"2.0","id":1,"method":"rpc.open","params":["Kvr21500.rdmEfeFatHosp"]})" "\n");
        const std::optional<QJsonObject> answer = raw.ReadAnswer(10000);
        ASSERT_TRUE(answer);
        const QJsonObject e = answer->value("error").toObject();
        // -32000 belongs to the range JSON-RPC leaves to servers for errors of their own.
        EXPECT_EQ(e.value("code").toInt(), -32000);
        EXPECT_EQ(e.value("message").toString(), QStringLiteral("O servidor de aplicação aceita apenas conexões seguras (TLS)."));
      } else if (c.client == Garbage) {
        // A handshake record holding an empty ServerHello.
        raw.SendRaw(QByteArray("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9));
      } else if (c.client == Leaves) {
        // Nothing has been sent by this point, so the server sees the connection end with no bytes
        // in it.
        raw.Socket().disconnectFromHost();
      }
      // Shared by the four bare clients. For the silent one this is where the server's 2 second
      // limit runs out.
      EXPECT_TRUE(raw.ClosedByServer(10000));
    } else {
      // Trusting just the other authority leaves the good certificate without a known issuer,
      // which is the refusal that case expects.
      QSslConfiguration config = TrustingTls((c.client == TrustsOtherCa ? other : ca_).CaFile());
      QSslSocket socket;
      socket.setSslConfiguration(config);
      // The port has to be caught when TCP connects: the failed handshake closes the socket before
      // waitForEncrypted returns, and localPort would then give 0.
      QObject::connect(&socket, &QSslSocket::connected, [&] { localPort = socket.localPort(); });
      socket.connectToHostEncrypted("127.0.0.1", port, c.client == WrongName ? "elsewhere.example" : "localhost");
      EXPECT_FALSE(socket.waitForEncrypted(10000));
      QList<QSslError::SslError> errors;
      for (const QSslError& e : socket.sslHandshakeErrors()) errors << e.error();
      // One certificate can raise several errors at once, so the expected one only has to be among
      // them.
      EXPECT_TRUE(errors.contains(c.refusal)) << socket.errorString().toStdString();
    }
    // A zero would mean that the client never connected, and the pattern below would then wait for
    // a port no log line can have.
    ASSERT_NE(localPort, 0);
    // The port ties the log line to this very client. Several cases expect the same reason, so a
    // line left by an earlier one would otherwise satisfy a later one.
    EXPECT_TRUE(Logged(c.server, QStringLiteral("conn=\\d+ TLS handshake failed from 127\\.0\\.0\\.1:%1: .*%2")
                                     .arg(localPort)
                                     .arg(QRegularExpression::escape(c.logged))));
    ExpectServing(served);
    ExpectServing(servedAnyway);
  }
}

TEST_F(Tls, AKeyUpdateAskedWhileAnswersWaitIsAnsweredInTurn) {
  // The answers outgrow what the kernel holds, so the server's writes wait; meanwhile the
  // client asks for new keys both ways. The server's own key update cannot pass the record
  // that waits: it is read, and sent, once that is out.
  // Every answer comes, in order.
  auto server = Serve("server", WithCert(good_) + QStringList{"--max-unsent", "1073741824"});
  ASSERT_TRUE(server);
  OpenSslClient client(server->Port(), ca_.CaFile(), "localhost");
  ASSERT_TRUE(client.Ok()) << client.Error().toStdString();
  const auto call = [](int id, const QString& method, const QJsonArray& params) {
    return QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}).toJson(QJsonDocument::Compact) +
           '\n';
  };
  // Id 1 opens the session, so ids 2 to 8000 make 7999 data requests.
  constexpr int kRequests = 8000;
  QByteArray requests = call(1, "rpc.open", {"Kvr21500.rdmEfeFatHosp"});
  const QJsonArray args{kFilial, kServico, kClienteJ, DateJson(QDate::currentDate().addDays(-10)), "0001", "N"};
  for (int id = 2; id <= kRequests; ++id) requests += call(id, "GetEfetData", args);
  // All the requests go out before any answer is read. That is what makes the answers pile up
  // until the server can write no more.
  ASSERT_TRUE(client.Send(requests));
  // The server's write waits once the kernel's queues of both ends hold still.
  std::optional<std::pair<qlonglong, qlonglong>> before;
  const QDeadlineTimer deadline(60000);
  // Takes one figure from each end every 50 ms and wants four readings in a row equal to the one
  // before, five in all. Both must be above zero, since empty queues also hold still but mean that
  // nothing is waiting. A change or a zero starts the count again.
  for (int still = 0; still < 4 && !deadline.hasExpired(); QThread::msleep(50)) {
    const auto mine = TcpQueues::Of(client.LocalPort(), server->Port());
    const auto theirs = TcpQueues::Of(server->Port(), client.LocalPort());
    ASSERT_TRUE(mine && theirs);
    const std::pair now{mine->second, theirs->first};
    still = before == now && now.first > 0 && now.second > 0 ? still + 1 : 0;
    before = now;
  }
  // If time ran out, the server's writes were not seen to stall, and going on would test a key
  // update on an idle connection.
  ASSERT_FALSE(deadline.hasExpired());
  // Each round puts a key update ahead of one more call, with ids 8001 to 8003, so the server must
  // process the update before it can decrypt the call.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(client.RequestKeyUpdate());
    ASSERT_TRUE(client.Send(call(kRequests + 1 + round, "GetMaiorApur", {kFilial, kClienteJ})));
  }
  // Reading starts only here and frees the queues, so the server can write on. The ids must run
  // from 1 to 8003 without a gap or a swap; a record sent under the wrong keys would end the
  // reading with an error.
  for (int id = 1; id <= kRequests + 3; ++id) {
    const std::optional<QByteArray> line = client.ReadLine();
    ASSERT_TRUE(line) << id << ": " << client.Error().toStdString();
    ASSERT_EQ(QJsonDocument::fromJson(*line).object().value("id").toInt(), id);
  }
}

TEST(TlsStart, UnusableCertificatesAndPlainTextOnTheNetworkStopTheStart) {
  QTemporaryDir dir;
  TestCa ca(dir.path(), "kvr-test");
  ASSERT_TRUE(ca.Ok());
  const TestCertFiles good = ca.Issue("good", {"localhost"});
  const QString loneKey = ca.LoneKey("lone");
  const QString missing = dir.filePath("missing.pem");
  // The messages are compared as beginnings, so a case may stop early: the one with a folder for
  // the key ends after the colon and leaves out the system's reason.
  const struct {
    const char* name;
    QStringList arguments;
    QString message;
  } cases[] = {
      {"a key of another certificate", {"--tls-cert", good.cert, "--tls-key", loneKey},
       QStringLiteral("the key in --tls-key %1 does not belong to the certificate in --tls-cert %2").arg(loneKey, good.cert)},
      {"no certificate file", {"--tls-cert", missing, "--tls-key", good.key},
       QStringLiteral("cannot read --tls-cert %1: No such file or directory").arg(missing)},
      {"a folder for the key", {"--tls-cert", good.cert, "--tls-key", dir.path()},
       QStringLiteral("cannot read --tls-key %1: ").arg(dir.path())},
      {"a key for the certificate", {"--tls-cert", good.key, "--tls-key", good.key},
       QStringLiteral("--tls-cert %1 holds no usable PEM certificate").arg(good.key)},
      {"a certificate for the key", {"--tls-cert", good.cert, "--tls-key", good.cert},
       QStringLiteral("--tls-key %1 holds no usable PEM private key").arg(good.cert)},
      {"a certificate without its key", {"--tls-cert", good.cert}, "--tls-cert and --tls-key go together"},
      {"plain text on every address", {"--listen", "0.0.0.0:0"},
       "refusing to listen on 0.0.0.0 without TLS: on the network anyone could read and change the traffic. "
       "Give --tls-cert and --tls-key, or --allow-plaintext to serve plain text anyway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QProcess p;
    p.start(KVR_APPSERVER_PATH,
            QStringList{"--listen", "127.0.0.1:0", "--database", "sqlite:" + dir.filePath("db.sqlite")} + c.arguments);
    // A server that accepted the options would go on running, so reaching the end of this wait is
    // itself a failure.
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 2);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_TRUE(err.startsWith("kvr-appserver: " + c.message)) << err.toStdString();
    EXPECT_FALSE(p.readAllStandardOutput().contains("listening"));
  }
}

TEST(TlsStart, PlainTextOnTheNetworkIsServedWhenAllowedWithAWarning) {
  QTemporaryDir dir;
  TestCa ca(dir.path(), "kvr-test");
  const TestCertFiles good = ca.Issue("good", {"127.0.0.1"});
  const struct {
    const char* name;
    QStringList arguments;
    bool tls, warned;
  } cases[] = {
      {"plain text allowed", {"--allow-plaintext"}, false, true},
      {"TLS", {"--tls-cert", good.cert, "--tls-key", good.key}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case logs to its own file; in a shared one the plain text warning would still be there
    // when the TLS case checks that it is absent.
    const QString log = dir.filePath(QString::fromLatin1(c.name) + ".log");
    ServerProcess server;
    QString error;
    ASSERT_TRUE(server.Start(QStringList{"--listen", "0.0.0.0:0", "--database", "sqlite:" + dir.filePath("db.sqlite"), "--demo",
                                         "--log-file", log} + c.arguments,
                             error))
        << error.toStdString();
    RpcClient client;
    if (c.tls) ASSERT_TRUE(client.ConnectTls(server.Port(), TrustingTls(ca.CaFile()), "127.0.0.1", error)) << error.toStdString();
    else ASSERT_TRUE(client.Connect(server.Port()));
    client.Open();
    EXPECT_EQ(Rows(client.Payload("GetMaiorApur", {kFilial, kClienteJ})).size(), 1);
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The log is read once, without polling, so the warning must be written before the first call
    // is answered. With TLS the same listening address must give no warning.
    EXPECT_EQ(f.readAll().contains("warning: serving plain text on 0.0.0.0 (--allow-plaintext)"), c.warned);
  }
}

}  // namespace

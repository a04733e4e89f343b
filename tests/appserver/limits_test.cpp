// The server under abuse: bounded threads, descriptors, database connections and memory,
// and a clean stop however many connections come and go.
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <atomic>
#include <csignal>
#include <sys/wait.h>
#include <thread>

#include "fixture.h"

using namespace demo;

namespace {

// Loads a real server with connections, silent or slow clients, unread answers and oversized
// deltas, and checks what it refuses, closes or leaves unread. Small limits given on the command
// line bring a bound within reach of a short test, and ExpectServing then sends a plain query to
// show that service goes on. Json and Call build raw request lines for SendRaw, which lets a test
// pile up requests or break one off. DatabaseConnections counts from outside the server, through
// /proc or PostgreSQL's session list.
QByteArray Json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// The newline ends the request, so several results can be joined and sent in one write. The id
// comes back in the answer and is what the ordering check relies on.
QByteArray Call(int id, const QString& method, const QJsonArray& params) {
  return Json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}) + '\n';
}

class Limits : public AppServerTest {
 protected:
  void ExpectServing(RpcClient& c) { EXPECT_EQ(Rows(c.Payload("GetMaiorApur", {kFilial, kClienteJ})).size(), 1); }

  // Database connections the server process holds.
  int DatabaseConnections(qint64 pid) {
    if (GetParam() == Backend::SQLite) {
      const QString file = QFileInfo(url_.mid(7)).canonicalFilePath();
      int n = 0;
      const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
      for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        if (QFile::symLinkTarget(fds.filePath(fd)) == file) ++n;
      return n;
    }
    QUrl admin(url_);
    const QString database = admin.path().mid(1);
    admin.setPath(QStringLiteral("/postgres"));
    UrlDb db(admin.toString());
    if (!db.IsOpen()) return -1;
    QSqlQuery q(db.Db());
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = ?"));
    q.addBindValue(database);
    return q.exec() && q.next() ? q.value(0).toInt() : -1;
  }
};

TEST_P(Limits, StopWhileConnectionsComeAndGoExitsCleanly) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto server = StartServer();
    ASSERT_TRUE(server);
    const quint16 port = server->Port();
    std::atomic<bool> run{true};
    std::vector<std::thread> churn;
    for (int t = 0; t < 8; ++t)
      churn.emplace_back([&] {
        while (run) {
          RpcClient c;
          if (!c.Connect(port)) return;
          c.SendRaw(Call(1, "rpc.open", OpenParams()) + Call(2, "GetMaiorApur", {kFilial, kClienteJ}));
          c.ReadAnswer(2000);
        }
      });
    QThread::msleep(300);
    // Connections end in the middle of the stop: none of them may bring the server down.
    EXPECT_EQ(server->Terminate(), 0);
    run = false;
    for (std::thread& t : churn) t.join();
  }
}

TEST_P(Limits, ConnectionsBeyondTheCapAreRefusedClearlyAndTheRestServed) {
  struct Case {
    const char* what;
    QStringList arguments;
    int fileLimit, connections;
  };
  const Case cases[] = {
      {"cap given", {"--max-connections", "5"}, 0, 8},
      // Once a thread pipe per connection, 256 descriptors gave out at about 120 connections.
      {"cap from the open-file limit", {"--max-per-address", "1000"}, 256, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = std::make_unique<ServerProcess>();
    server->SetFileLimit(c.fileLimit);
    QString error;
    ASSERT_TRUE(server->Start(QStringList{"--database", url_} + c.arguments, error)) << error.toStdString();
    RpcClient first;
    ASSERT_TRUE(first.Connect(server->Port()));
    first.Open();
    std::vector<std::unique_ptr<RpcClient>> idle;
    int refused = 0;
    for (int i = 1; i < c.connections; ++i) {
      auto client = std::make_unique<RpcClient>();
      ASSERT_TRUE(client->Connect(server->Port()));
      client->SendRaw(Call(1, "rpc.open", OpenParams()));
      const std::optional<QJsonObject> answer = client->ReadAnswer(20000);
      ASSERT_TRUE(answer) << "connection " << i;
      if (answer->contains("error")) {
        ++refused;
        EXPECT_EQ(answer->value("error").toObject().value("code").toInt(), -32000);
        EXPECT_TRUE(answer->value("error").toObject().value("message").toString().contains("limite")) << i;
        EXPECT_TRUE(client->ClosedByServer());
      } else {
        idle.push_back(std::move(client));
      }
    }
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(server->Running());
    ExpectServing(first);
    idle.clear();
    // Once the idle ones are gone, newcomers are served again.
    QThread::msleep(200);
    RpcClient later;
    ASSERT_TRUE(later.Connect(server->Port()));
    later.Open();
    ExpectServing(later);
    EXPECT_EQ(server->Terminate(), 0);
  }
}

TEST_P(Limits, IdleAndUnfinishedConnectionsAreCutOff) {
  // The loop below runs for 4 seconds, longer than both timeouts, so the three bad connections
  // should be cut by its end.
  auto server = StartServer({"--idle-timeout", "2", "--message-timeout", "1"});
  ASSERT_TRUE(server);
  RpcClient idle, unfinished, trickle, busy;
  for (RpcClient* c : {&idle, &unfinished, &trickle, &busy}) ASSERT_TRUE(c->Connect(server->Port()));
  busy.Open();
  unfinished.SendRaw(R"({"jsonrpc":"2.0","id":1,"method":"GetMaiorApur","par)");
  // A message sent a byte at a time is held no longer than a whole one.
  const QByteArray slow = Call(1, "GetMaiorApur", {kFilial, kClienteJ});
  QElapsedTimer clock;
  clock.start();
  bool trickleCut = false, unfinishedCut = false;
  for (qsizetype i = 0; clock.elapsed() < 4000; ++i) {
    // The remainder by size - 1 never picks the last byte, the newline, so the message never
    // completes however often the text is repeated.
    trickle.SendRaw(slow.mid(i % (slow.size() - 1), 1));
    ExpectServing(busy);  // a connection in use is never idle
    QThread::msleep(100);
    // No event loop runs here, so waitForReadyRead(0) is called just to let the socket notice a
    // close; its result is dropped and the state is read afterwards. The flag stays true once set.
    trickleCut = trickleCut || trickle.Socket().state() != QAbstractSocket::ConnectedState ||
                 (trickle.Socket().waitForReadyRead(0), trickle.Socket().state() != QAbstractSocket::ConnectedState);
    unfinishedCut = unfinishedCut || (unfinished.Socket().waitForReadyRead(0), unfinished.Socket().state() != QAbstractSocket::ConnectedState);
  }
  EXPECT_TRUE(unfinishedCut || unfinished.ClosedByServer(5000));
  EXPECT_TRUE(trickleCut || trickle.ClosedByServer(5000));
  // This socket was not polled in the loop, so its close is first seen by this read.
  EXPECT_TRUE(idle.ClosedByServer(5000));
  ExpectServing(busy);
}

TEST_P(Limits, AClientThatDoesNotReadItsAnswersIsNoLongerRead) {
  auto server = StartServer({"--max-unsent", "65536"});
  ASSERT_TRUE(server);
  RpcClient greedy;
  ASSERT_TRUE(greedy.Connect(server->Port()));
  QByteArray requests = Call(1, "rpc.open", OpenParams());
  constexpr int kRequests = 8000;
  // A month of one diet's counts: some kilobytes an answer.
  const QJsonArray args{kFilial, kServico, kClienteJ, DateJson(today_.addDays(-10)), "0001", "N"};
  for (int id = 2; id <= kRequests; ++id) requests += Call(id, "GetEfetData", args);
  greedy.SendRaw(requests);
  // Its answers outgrow what the kernel buffers between the two ends; from then on the
  // server leaves its requests unread instead of queueing answers without end.
  EXPECT_FALSE(greedy.ServerHasRead(3000));
  auto bystander = NewClient();
  ExpectServing(*bystander);
  // Once it reads, every request is answered, in order.
  for (int id = 1; id <= kRequests; ++id) {
    const std::optional<QJsonObject> answer = greedy.ReadAnswer();
    ASSERT_TRUE(answer) << id;
    ASSERT_EQ(answer->value("id").toInt(), id);
  }
}

TEST_P(Limits, AllClientsShareABoundedSetOfDatabaseConnections) {
  // One connection per worker and one per thread checking passwords; PostgreSQL counts
  // those of every process, the first server's among them.
  client_.reset();
  server_.reset();
  auto server = StartServer({"--workers", "3", "--sign-in-threads", "1"});
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<RpcClient>> clients;
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<RpcClient>();
    ASSERT_TRUE(c->Connect(server->Port()));
    c->Open();
    ExpectServing(*c);
    clients.push_back(std::move(c));
  }
  const int connections = DatabaseConnections(server->Pid());
  EXPECT_GE(connections, 1);
  // SQLite: one per worker and one holding the WAL open; PostgreSQL: its database threads,
  // 4 per worker by default.
  EXPECT_LE(connections, GetParam() == Backend::PostgreSQL ? 13 : 5);
}

TEST_P(Limits, ADeltaOfManyFieldsIsCheckedInLinearTime) {
  // 100,000 fields took minutes when each name was compared with every earlier one.
  QJsonArray fields = EfetFieldsJson();
  for (int i = 0; i < 100000; ++i) fields.append(QJsonObject{{"name", QStringLiteral("X%1").arg(i)}, {"type", "float"}});
  // No rows are sent, so the field list is practically all there is to check.
  const QJsonObject packet{{"fields", fields}, {"rows", QJsonArray{}}, {"delta", true}};
  const std::optional<QJsonObject> many = [&] {
    client_->SendRaw(Call(1, "SetEfeCliFatPah", {QJsonObject{{"packet", packet}}}));
    // The 60-second wait is the time check: a slower answer gives nullopt and fails the assertion
    // below.
    return client_->ReadAnswer(60000);
  }();
  ASSERT_TRUE(many);
  EXPECT_TRUE(many->value("result").toObject().value("ok").toBool()) << Json(*many).left(300).toStdString();
  // Names still compare without case.
  fields.append(QJsonObject{{"name", "x17"}, {"type", "float"}});
  client_->SendRaw(Call(2, "SetEfeCliFatPah", {QJsonObject{{"packet", QJsonObject{{"fields", fields}, {"rows", QJsonArray{}}, {"delta", true}}}}}));
  const std::optional<QJsonObject> repeated = client_->ReadAnswer(60000);
  ASSERT_TRUE(repeated);
  // -32602 is JSON-RPC's code for invalid parameters: a repeated field is a malformed request, not
  // a save refused in the result envelope.
  EXPECT_EQ(repeated->value("error").toObject().value("code").toInt(), -32602);
  EXPECT_TRUE(repeated->value("error").toObject().value("message").toString().contains("repetido"));
}

TEST_P(Limits, ASaveOverTheRowLimitIsRefusedWhole) {
  auto server = StartServer({"--max-delta-rows", "3"});
  ASSERT_TRUE(server);
  RpcClient c;
  ASSERT_TRUE(c.Connect(server->Port()));
  c.Open();
  // Builds n rows on consecutive days from day0, all with the default diet, so that no two rows of
  // a delta clash.
  const auto rows = [&](int n, int day0) {
    QList<QJsonObject> delta;
    for (int i = 0; i < n; ++i) {
      EfetRow r;
      r.data = today_.addDays(day0 + i);
      r.quantidade = 5;
      delta << Inserted(r);
    }
    return Delta(delta);
  };
  const QJsonObject over = c.Call("SetEfeCliFatPah", rows(4, 100));
  EXPECT_FALSE(over.value("ok").toBool());
  EXPECT_TRUE(over.value("error").toString().contains("no máximo 3")) << over.value("error").toString().toStdString();
  // The first of the four rows would have fitted the limit; its absence shows that the delta was
  // not stored up to the third row.
  EXPECT_TRUE(Rows(c.Payload("GetDadosValidacoes", {kFilial, kServico, kClienteJ, DateJson(today_.addDays(100)), "0001"})).isEmpty());
  // Exactly 3 rows are still accepted, so the limit is inclusive. Days 200 to 202 stay clear of
  // the refused days 100 to 103.
  EXPECT_EQ(c.Payload("SetEfeCliFatPah", rows(3, 200)).toDouble(), 3.0);
}

INSTANTIATE_TEST_SUITE_P(Backends, Limits, testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

}  // namespace

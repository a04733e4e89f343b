// The workers' database connections: bounded by --db-connections whatever the workers, and a
// connection PostgreSQL refuses told to the clerk and in the log as what it is.
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <atomic>
#include <thread>

#include "fixture.h"

using namespace demo;

namespace {

class DbConnections : public AppServerTest {
 protected:
  // The connections of the server `pid` to its database now: PostgreSQL's sessions of the
  // application name given, or SQLite's descriptors open on the file (at least its connections).
  int Open(qint64 pid, const QString& application) {
    if (GetParam() == Backend::PostgreSQL) {
      UrlDb db(url_);
      if (!db.IsOpen()) return -1;
      QSqlQuery q(db.Db());
      q.prepare("SELECT count(*) FROM pg_stat_activity WHERE application_name = ?");
      q.addBindValue(application);
      return q.exec() && q.next() ? q.value(0).toInt() : -1;
    }
    const QString file = QFileInfo(url_.mid(7)).canonicalFilePath();
    int n = 0;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& fd : fds.entryList(QDir::Files | QDir::System))
      if (QFileInfo(fds.filePath(fd)).symLinkTarget() == file) ++n;
    return n;
  }
};

TEST_P(DbConnections, WorkersShareNoMoreConnectionsThanSet) {
  constexpr int kClerks = 12, kCallsEach = 16, kConnections = 2;
  const QString application = "kvr_pool_test";
  QUrl url(url_);
  if (GetParam() == Backend::PostgreSQL) {
    QUrlQuery query;
    query.addQueryItem("application_name", application);
    url.setQuery(query);
  }
  const QString shared = GetParam() == Backend::PostgreSQL ? url.toString() : url_;
  auto server = std::make_unique<ServerProcess>();
  QString error;
  ASSERT_TRUE(server->Start({"--database", shared, "--workers", "8", "--db-connections", QString::number(kConnections),
                             "--sign-in-threads", "1"},
                            error))
      << error.toStdString();
  // The thread checking passwords holds a connection of its own.
  const int bound = kConnections + 1;

  std::atomic<int> failures{0}, most{0};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      const int n = Open(server->Pid(), application);
      if (n > most) most = n;
    }
  });
  std::vector<std::thread> clerks;
  for (int t = 0; t < kClerks; ++t) {
    clerks.emplace_back([&, t] {
      RpcClient c;
      if (!c.Connect(server->Port())) {
        ++failures;
        return;
      }
      c.Open();
      for (int j = 0; j < kCallsEach; ++j) {
        EfetRow r;
        r.dieta = QString("000%1").arg(1 + j % 4);
        r.data = today_.addDays(30 + t * kCallsEach + j);
        r.quantidade = t * 100 + j;
        if (!c.Request("SetEfeCliFatPah", Delta({Inserted(r)})).value("result").toObject().value("ok").toBool()) ++failures;
        if (!c.Request("GetMaiorApur", {kFilial, kClienteJ}).value("result").toObject().value("ok").toBool()) ++failures;
      }
    });
  }
  for (std::thread& t : clerks) t.join();
  done = true;
  watcher.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GE(most, 1);
  // SQLite keeps a closed connection's descriptor while another holds a lock on the file:
  // only PostgreSQL's count is exact.
  if (GetParam() == Backend::PostgreSQL) {
    EXPECT_LE(most, bound);
    EXPECT_LE(Open(server->Pid(), application), bound);
  }
  const QJsonArray stored = Rows(client_->Payload("GetDadosValidacoes", {kFilial, kServico, kClienteJ, DateJson(today_.addDays(30)), "0001"}));
  EXPECT_EQ(stored.size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, DbConnections, testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

// A cluster of its own, whose max_connections is smaller than the server's pool.
class SmallCluster {
 public:
  explicit SmallCluster(int maxConnections) : dir_("/tmp/kvr-pg-small-XXXXXX") {
    // As root the cluster runs as postgres, which must pass through the folder.
    QFile::setPermissions(dir_.path(), QFile::permissions(dir_.path()) | QFileDevice::ExeOther | QFileDevice::ExeGroup);
    QProcess script;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KVR_PG_MAX_CONNECTIONS", QString::number(maxConnections));
    script.setProcessEnvironment(env);
    script.start("bash", {KVR_PG_SCRIPT, "start", dir_.path() + "/cluster"});
    if (!script.waitForFinished(120000) || script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0) {
      notInstalled_ = script.exitStatus() == QProcess::NormalExit && script.exitCode() == 3;
      failure_ = QString::fromUtf8(script.readAllStandardError()).trimmed();
      return;
    }
    uri_ = QString::fromUtf8(script.readAllStandardOutput()).trimmed();
  }
  ~SmallCluster() {
    if (uri_.isEmpty()) return;
    QProcess script;
    script.start("bash", {KVR_PG_SCRIPT, "stop", dir_.path() + "/cluster"});
    script.waitForFinished(120000);
  }
  QString Uri() const { return uri_; }
  QString Failure() const { return failure_; }
  bool NotInstalled() const { return notInstalled_; }

 private:
  QTemporaryDir dir_;
  QString uri_, failure_;
  bool notInstalled_ = false;
};

TEST(DbConnectionsRefused, AClusterTooSmallForThePoolIsNamedToTheClerkAndInTheLog) {
  constexpr int kMax = 6;
  SmallCluster cluster(kMax);
  if (cluster.NotInstalled()) GTEST_SKIP() << cluster.Failure().toStdString();
  ASSERT_FALSE(cluster.Uri().isEmpty()) << cluster.Failure().toStdString();
  ServerProcess server;
  server.KeepErrors();
  QString error;
  ASSERT_TRUE(server.Start({"--database", cluster.Uri(), "--demo", "--workers", "8", "--db-connections", "8"}, error)) << error.toStdString();
  EXPECT_TRUE(server.Output().contains("database connections: up to 8 (PostgreSQL's max_connections 6"))
      << server.Output().toStdString();
  EXPECT_TRUE(server.Output().contains("warning: only 6 of PostgreSQL's connections are free for the 8 of --db-connections"))
      << server.Output().toStdString();

  // Signed in first (on the sign-in thread's connection); then other programs take every
  // slot before any worker has opened its connection.
  RpcClient clerk;
  ASSERT_TRUE(clerk.Connect(server.Port()));
  clerk.Open();
  std::vector<std::unique_ptr<UrlDb>> fillers;
  for (int i = 0; i < kMax + 2; ++i) {
    fillers.push_back(std::make_unique<UrlDb>(cluster.Uri()));
    if (!fillers.back()->IsOpen()) break;
  }
  ASSERT_LE(fillers.size(), kMax + 1) << "the cluster took more connections than its max_connections";

  const QJsonObject refused = clerk.Call("GetMaiorApur", {kFilial, kClienteJ});
  EXPECT_FALSE(refused.value("ok").toBool());
  EXPECT_EQ(refused.value("error").toString().toStdString(),
            "O banco de dados recusou a conexão do servidor de aplicação: todas as conexões que ele permite estão em "
            "uso (max_connections do PostgreSQL). Tente novamente em instantes; se persistir, avise o suporte.");
  EfetRow r;
  r.data = QDate::currentDate().addDays(2);
  r.quantidade = 5;
  const QJsonObject save = clerk.Call("SetEfeCliFatPah", Delta({Inserted(r)}));
  EXPECT_EQ(save.value("error").toString(), refused.value("error").toString());

  // A slot given back: a call gets it once PostgreSQL's backend for it has exited, which
  // happens a little after the client closes.
  fillers.front()->Db().close();
  int refusedAgain = 0;
  QDeadlineTimer deadline(10000);
  bool served = false;
  while (!(served = clerk.Call("GetMaiorApur", {kFilial, kClienteJ}).value("ok").toBool()) && !deadline.hasExpired()) {
    ++refusedAgain;
    QThread::msleep(50);
  }
  EXPECT_TRUE(served);
  fillers.clear();
  EXPECT_EQ(server.Terminate(), 0);
  const QByteArray log = server.Output();
  EXPECT_EQ(log.count("failed: database connection refused"), 2 + refusedAgain) << log.toStdString();
  EXPECT_EQ(log.count("FATAL:  sorry, too many clients already"), 2 + refusedAgain) << log.toStdString();
}

}  // namespace

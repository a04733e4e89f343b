// The PostgreSQL password reaching libpq the ways an operator gives it, for a role of the
// test cluster that must give it, and never showing in what the server writes or exposes.
#include <QFile>
#include <QProcessEnvironment>
#include <QUrl>
#include <algorithm>

#include "fixture.h"

using namespace demo;

namespace {

enum class Where { Environment, File, Url, UrlQuery, Nowhere };

struct PasswordCase {
  const char* name;
  Where where;
  bool right;  // the role's password, or another one
  QFileDevice::Permissions fileMode;
  const char* refusal;  // libpq's reason when the server cannot start; nullptr: it starts
};

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

const PasswordCase kCases[] = {
    {"InPgpassword", Where::Environment, true, kOwnerOnly, nullptr},
    {"InPgpassfile", Where::File, true, kOwnerOnly, nullptr},
    {"InTheUrl", Where::Url, true, kOwnerOnly, nullptr},
    {"InTheUrlQuery", Where::UrlQuery, true, kOwnerOnly, nullptr},
    {"WrongInPgpassword", Where::Environment, false, kOwnerOnly, "password authentication failed"},
    {"WrongInPgpassfile", Where::File, false, kOwnerOnly, "password authentication failed"},
    // libpq ignores a password file that others may read.
    {"PgpassfileReadableByOthers", Where::File, true, kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther,
     "no password supplied"},
    {"Nowhere", Where::Nowhere, true, kOwnerOnly, "no password supplied"},
};

void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }

class PgPassword : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    QString reason;
    auto made = PgCluster::Instance().NewPasswordDatabase(reason);
    if (!made) {
      if (PgCluster::Instance().NotInstalled()) GTEST_SKIP() << reason.toStdString();
      FAIL() << reason.toStdString();
    }
    db_ = *made;
    wrong_ = db_.password;
    std::reverse(wrong_.begin(), wrong_.end());
    log_ = dir_.filePath("server.log");
  }

  // The test's environment without a password of its own: no PGPASSWORD, and a password
  // file that does not exist in place of ~/.pgpass. libpq's own reasons untranslated.
  QProcessEnvironment Environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("PGPASSWORD");
    env.insert("PGPASSFILE", dir_.filePath("no-such-pgpass"));
    env.remove("LC_ALL");
    env.insert("LC_MESSAGES", "C");
    return env;
  }

  // Every password this test knows, none of which the server may show.
  void ExpectNoPassword(const QByteArray& text, const char* where) const {
    for (const QString& password : {db_.password, wrong_})
      EXPECT_FALSE(text.contains(password.toLatin1())) << "a password in " << where << ":\n" << text.toStdString();
  }

  QByteArray Log() const {
    QFile file(log_);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  QTemporaryDir dir_;
  PgCluster::PasswordDatabase db_;
  QString wrong_, log_;
};

class PgPasswordWays : public PgPassword, public testing::WithParamInterface<PasswordCase> {};

TEST_P(PgPasswordWays, ReachesLibpqAndNothingTheServerShows) {
  const PasswordCase& c = GetParam();
  const QString password = c.right ? db_.password : wrong_;
  QProcessEnvironment env = Environment();
  QUrl url(db_.uri);
  switch (c.where) {
    case Where::Environment: env.insert("PGPASSWORD", password); break;
    case Where::File: {
      const QString path = dir_.filePath("pgpass");
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(QStringLiteral("%1:%2:%3:%4:%5\n")
                     .arg(url.host())
                     .arg(url.port())
                     .arg(url.path().mid(1), db_.role, password)
                     .toUtf8());
      file.close();
      ASSERT_TRUE(QFile::setPermissions(path, c.fileMode));
      env.insert("PGPASSFILE", path);
      break;
    }
    case Where::Url: url.setPassword(password); break;
    case Where::UrlQuery: url.setQuery("sslmode=disable&password=" + password); break;
    case Where::Nowhere: break;
  }
  const bool inUrl = c.where == Where::Url || c.where == Where::UrlQuery;

  ServerProcess server;
  server.SetEnvironment(env);
  server.KeepErrors();
  QString error;
  const bool started = server.Start({"--database", url.toString(), "--demo", "--log-file", log_}, error);
  if (c.refusal) {
    EXPECT_FALSE(started);
    // A clear refusal to start, not a crash.
    EXPECT_EQ(server.Terminate(), 2);
    const QString text = QString::fromUtf8(server.Output());
    EXPECT_TRUE(text.contains("cannot open the database " + QUrl(db_.uri).toString())) << text.toStdString();
    EXPECT_TRUE(text.contains(c.refusal)) << text.toStdString();
  } else {
    ASSERT_TRUE(started) << error.toStdString();
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(server.Pid()));
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    const QByteArray arguments = cmdline.readAll();
    EXPECT_TRUE(arguments.contains("--database")) << arguments.toStdString();
    if (!inUrl) ExpectNoPassword(arguments, "/proc/PID/cmdline");

    RpcClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    client.Open();
    EXPECT_EQ(Rows(client.Payload("GetMaiorApur", {kFilial, kClienteJ})).size(), 1);
    EXPECT_EQ(server.Terminate(), 0);
  }
  ExpectNoPassword(server.Output(), "standard output or error");
  const QByteArray log = Log();
  ExpectNoPassword(log, "the log");
  // Only a password on the command line is warned about.
  EXPECT_EQ(log.contains("warning: a password in --database"), inUrl) << log.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, PgPasswordWays, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<PasswordCase>& info) { return std::string(info.param.name); });

// A password changed while the server runs fails the calls that open a connection, with the
// database failure the screen shows; the server goes on and recovers with the password.
TEST_F(PgPassword, ChangedWhileRunningFailsTheCallAndTheServerGoesOn) {
  QProcessEnvironment env = Environment();
  env.insert("PGPASSWORD", db_.password);
  ServerProcess server;
  server.SetEnvironment(env);
  server.KeepErrors();
  QString error;
  // One worker: its connection opens at the first call, after the change.
  ASSERT_TRUE(server.Start({"--database", db_.uri, "--demo", "--workers", "1", "--log-file", log_}, error))
      << error.toStdString();
  // Signed in first: the password is checked on a connection of its own, the worker's
  // opens at the first call.
  RpcClient client;
  ASSERT_TRUE(client.Connect(server.Port()));
  client.Open();
  QString reason;
  // Generated here, letters and digits only.
  ASSERT_TRUE(PgCluster::Instance().Admin(QStringLiteral("ALTER ROLE %1 PASSWORD '%2'").arg(db_.role, wrong_), reason))
      << reason.toStdString();

  const QJsonObject failed = client.Call("GetMaiorApur", {kFilial, kClienteJ});
  EXPECT_FALSE(failed.value("ok").toBool());
  EXPECT_EQ(failed.value("error").toString(),
            QString::fromUtf8("O servidor de aplicação não conseguiu conectar-se ao banco de dados. Tente novamente em "
                              "instantes; se persistir, avise o suporte."));
  EXPECT_TRUE(server.Running());

  ASSERT_TRUE(PgCluster::Instance().Admin(QStringLiteral("ALTER ROLE %1 PASSWORD '%2'").arg(db_.role, db_.password), reason))
      << reason.toStdString();
  EXPECT_EQ(Rows(client.Payload("GetMaiorApur", {kFilial, kClienteJ})).size(), 1);
  EXPECT_EQ(server.Terminate(), 0);

  const QByteArray log = Log();
  EXPECT_TRUE(log.contains("password authentication failed")) << log.toStdString();
  ExpectNoPassword(log, "the log");
  ExpectNoPassword(server.Output(), "standard output or error");
}

}  // namespace

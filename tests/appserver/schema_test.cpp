// Schema versions: a database that the server made before it recorded versions is upgraded
// at start with every row kept; a newer schema is refused; servers started together on one
// database create or upgrade its schema once.
#include <QFile>
#include <QJsonDocument>
#include <QProcess>

#include "fixture.h"

using namespace demo;

namespace {

// Contents reads just these tables. KVRVERSAO and KVRAUDITORIA are left out, so an upgrade or a
// start may write to them without breaking a before-and-after comparison.
const char* const kVersion1Tables[] = {"FILIAL",   "CLIENTE",  "FILICLIE",  "SERVFILI",
                                       "DIETPAD",  "SERVDIET", "APURACFAT", "EFECLIFATPAH"};

// The statements of a fixture file: each ends with ';' at the end of its line.
QStringList Statements(const QString& file) {
  QFile f(QStringLiteral(KVR_APPSERVER_TEST_DATA) + '/' + file);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
  QStringList statements;
  QString current;
  for (const QString& line : QString::fromUtf8(f.readAll()).split('\n')) {
    // Skipped even in the middle of a statement; a "--" further along a line stays in the text.
    if (line.startsWith("--") || line.trimmed().isEmpty()) continue;
    current += line + '\n';
    // A ';' inside a line ends nothing, so a value such as the client name "Hospital D'Ávila; ..."
    // stays whole. The line is trimmed first, then the ';' is chopped off.
    if (line.trimmed().endsWith(';')) {
      statements << current.trimmed().chopped(1);
      current.clear();
    }
  }
  // Text left over is a last statement without its ';', which would otherwise be dropped in
  // silence.
  EXPECT_TRUE(current.isEmpty()) << file.toStdString();
  return statements;
}

class Schema : public testing::TestWithParam<Backend> {
 protected:
  // A failure is recorded but does not stop the test: the caller goes on with an empty URL.
  QString Fresh() {
    QString reason;
    const std::optional<QString> url = FreshDatabase(GetParam(), dir_, reason);
    if (!url) ADD_FAILURE() << reason.toStdString();
    return url.value_or(QString());
  }
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The database made here is a probe that no test uses; each test takes its own from Fresh.
    // PostgreSQL not being installed skips the test, while any other reason fails it.
    if (GetParam() == Backend::PostgreSQL) {
      QString reason;
      const std::optional<QString> url = PgCluster::Instance().NewDatabase(reason);
      if (!url) {
        if (PgCluster::Instance().NotInstalled()) GTEST_SKIP() << reason.toStdString();
        FAIL() << reason.toStdString();
      }
    }
  }
  // A database as the server of schema version 1 made it, with counts and closures.
  void LoadVersion1(const QString& url) {
    SqlSession db(GetParam(), url);
    const QString tables = GetParam() == Backend::SQLite ? "schema1-sqlite.sql" : "schema1-postgresql.sql";
    for (const QString& sql : Statements(tables) + Statements("schema1-rows.sql")) {
      QString error;
      // The assertion returns from this helper only, so the load stops at the first failing
      // statement while the calling test goes on. The tables come before the rows that fill them.
      ASSERT_TRUE(db.Exec(sql, error)) << sql.toStdString() << ": " << error.toStdString();
    }
  }
  // Every row of the tables of version 1, one line each, sorted.
  QStringList Contents(const QString& url) {
    SqlSession db(GetParam(), url);
    QStringList lines;
    for (const char* table : kVersion1Tables)
      for (const QStringList& row : db.Rows(QStringLiteral("SELECT * FROM %1").arg(table)))
        lines << QString::fromLatin1(table) + '|' + row.join('|');
    // A SELECT without ORDER BY promises no order, so two equal databases could otherwise compare
    // as different.
    lines.sort();
    return lines;
  }
  QStringList Versions(const QString& url) {
    SqlSession db(GetParam(), url);
    QStringList versions;
    for (const QStringList& row : db.Rows("SELECT NRVERSAO FROM KVRVERSAO ORDER BY NRVERSAO")) versions << row.at(0);
    return versions;
  }
  // A failed start is recorded and the object is still returned, so callers check Running() before
  // they use it.
  std::unique_ptr<ServerProcess> Serve(const QString& url, const QStringList& extra = {}) {
    auto server = std::make_unique<ServerProcess>();
    QString error;
    EXPECT_TRUE(server->Start(QStringList{"--database", url} + extra, error)) << error.toStdString();
    return server;
  }

  // Removed with the fixture, which is built anew for each test.
  QTemporaryDir dir_;
};

TEST_P(Schema, AnUpgradeFromVersion1KeepsEveryRow) {
  const QString url = Fresh();
  LoadVersion1(url);
  const QStringList before = Contents(url);
  // One term for each table, 226 rows in all. Without this check, an empty load would let the
  // comparison after the upgrade pass with nothing kept.
  ASSERT_EQ(before.size(), 3 + 4 + 5 + 6 + 6 + 19 + 3 + 180);
  EXPECT_TRUE(before.contains("CLIENTE|F11144477735|F|11144477735|Hospital D'Ávila; \"ala\" norte|"));

  auto server = Serve(url);
  ASSERT_TRUE(server->Running());
  EXPECT_EQ(Versions(url), (QStringList{"1", "2"}));
  EXPECT_EQ(Contents(url), before);

  // The upgraded database serves: its closures hold, and a save is recorded in the new trail.
  RpcClient client;
  ASSERT_TRUE(client.Connect(server->Port()));
  client.Open();
  const QJsonArray closure = Rows(client.Payload("GetMaiorApur", {kFilial, kClienteJ}));
  ASSERT_EQ(closure.size(), 1);
  EXPECT_EQ(closure.at(0).toArray().at(0).toString(), "2026-12-11T00:00:00");
  EfetRow row;
  // The day of the closure is itself closed: a count on 2026-12-11 is refused, while one on
  // 2027-01-04, after it, is stored.
  row.data = QDate(2026, 12, 11);
  row.quantidade = 5;
  const QJsonObject refused = client.Call("SetEfeCliFatPah", Delta({Inserted(row)}));
  EXPECT_FALSE(refused.value("ok").toBool());
  EXPECT_TRUE(refused.value("error").toString().contains("já apurada")) << refused.value("error").toString().toStdString();
  row.data = QDate(2027, 1, 4);
  EXPECT_TRUE(client.Payload("SetEfeCliFatPah", Delta({Inserted(row)})).isDouble());
  {
    SqlSession db(GetParam(), url);
    // Exactly one row: the refused save has left nothing in the trail.
    EXPECT_EQ(db.Rows("SELECT IDOPERACAO, DTEFETFATPAH, QTPOSTERIOR FROM KVRAUDITORIA"),
              (QList<QStringList>{{"insert", "2027-01-04", "5"}}));
  }
  EXPECT_EQ(server->Terminate(), 0);

  // Started again, it finds the version it knows and changes nothing.
  const QStringList upgraded = Contents(url);
  server = Serve(url);
  ASSERT_TRUE(server->Running());
  EXPECT_EQ(Versions(url), (QStringList{"1", "2"}));
  EXPECT_EQ(Contents(url), upgraded);
}

TEST_P(Schema, ANewerSchemaIsRefused) {
  const QString url = Fresh();
  // Run only to make the schema at the version this server knows, and ended before the version row
  // is added.
  Serve(url)->Terminate();
  {
    SqlSession db(GetParam(), url);
    QString error;
    // Only the number changes, from 2 to 3; the tables stay as they were, so the refusal rests on
    // the recorded version alone.
    ASSERT_TRUE(db.Exec("INSERT INTO KVRVERSAO (NRVERSAO, DTHRVERSAO) VALUES (3, '2027-06-01T00:00:00.000Z')", error))
        << error.toStdString();
  }
  const QStringList before = Contents(url);
  const CommandRun server = RunCommand({"--listen", "127.0.0.1:0", "--database", url});
  EXPECT_EQ(server.exitCode, 2);
  EXPECT_TRUE(server.err.contains("the database's schema is version 3, newer than this kvr-appserver knows (2)"))
      << server.err.toStdString();
  EXPECT_FALSE(server.out.contains("listening"));
  const CommandRun audit = RunCommand({"audit", "--database", url});
  EXPECT_EQ(audit.exitCode, 2);
  EXPECT_TRUE(audit.err.contains("newer than this kvr-appserver knows")) << audit.err.toStdString();
  const CommandRun close = RunCommand({"close", "--database", url, "--branch", kFilial, "--client", kClienteJ, "--until", "2027-01-01"});
  EXPECT_EQ(close.exitCode, 2);
  EXPECT_TRUE(close.err.contains("newer than this kvr-appserver knows")) << close.err.toStdString();
  const CommandRun users = RunCommand({"user", "list", "--database", url});
  EXPECT_NE(users.exitCode, 0);
  EXPECT_TRUE(users.err.contains("newer than this kvr-appserver knows")) << users.err.toStdString();
  // Neither the server nor the three commands changed the versions or the rows before giving up.
  EXPECT_EQ(Versions(url), (QStringList{"1", "2", "3"}));
  EXPECT_EQ(Contents(url), before);
}

// Ten times on a fresh database (and three on one of version 1): three servers with the
// demo data started at once all serve, and the schema and the demo data are made once.
TEST_P(Schema, ServersStartedTogetherMakeTheSchemaOnce) {
  constexpr int kServers = 3, kFresh = 10, kUpgrades = 3;
  for (int round = 0; round < kFresh + kUpgrades; ++round) {
    SCOPED_TRACE(round);
    // Rounds 0 to 9 start on an empty database, rounds 10 to 12 on one of version 1.
    const bool upgrade = round >= kFresh;
    const QString url = Fresh();
    QStringList before;
    if (upgrade) {
      LoadVersion1(url);
      before = Contents(url);
    }
    std::vector<std::unique_ptr<QProcess>> servers;
    for (int i = 0; i < kServers; ++i) {
      servers.push_back(std::make_unique<QProcess>());
      // start() does not wait for the process to be ready, so the three overlap while they open
      // the database. Port 0 gives each a free port of its own.
      servers.back()->start(QStringLiteral(KVR_APPSERVER_PATH), {"--listen", "127.0.0.1:0", "--database", url, "--demo"});
    }
    for (auto& p : servers) {
      QByteArray out;
      // Output is gathered because the phrase may arrive split over two reads. The wait ends when
      // it is found, when the process exits or after 60 seconds without output.
      while (!out.contains("listening on") && p->state() != QProcess::NotRunning && p->waitForReadyRead(60000))
        out += p->readAllStandardOutput();
      EXPECT_TRUE(out.contains("listening on")) << p->readAllStandardError().right(2000).toStdString();
    }
    // A version recorded twice would show here as a repeated entry, such as 1, 2, 2.
    EXPECT_EQ(Versions(url), (QStringList{"1", "2"}));
    if (upgrade) {
      // These servers were given --demo too, yet a database that already has its rows gains none.
      EXPECT_EQ(Contents(url), before);
    } else {
      SqlSession db(GetParam(), url);
      // Demo data stored by more than one of the three servers would raise these counts.
      EXPECT_EQ(db.Rows("SELECT COUNT(*) FROM FILIAL"), (QList<QStringList>{{"3"}}));
      EXPECT_EQ(db.Rows("SELECT COUNT(*) FROM EFECLIFATPAH"), (QList<QStringList>{{"180"}}));
    }
    for (auto& p : servers) {
      if (p->state() == QProcess::NotRunning) continue;  // failed above
      p->terminate();
      EXPECT_TRUE(p->waitForFinished(30000));
      EXPECT_EQ(p->exitCode(), 0);
    }
  }
}

// Each test runs once per backend, which it reads through GetParam().
INSTANTIATE_TEST_SUITE_P(Backends, Schema, testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

}  // namespace

// kvr-appserver backup: a consistent copy of a live SQLite database while clerks save, restored
// as docs/appserver.md says; and what it answers when it cannot or should not copy.
#include <QFile>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"

using namespace demo;

namespace {

// Steady clock ticks never go back and compare across threads, so stamps taken by the clerks can
// be ordered against those of the main thread.
qint64 Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// One save the server confirmed: the parts of the row's key that vary, and the quantity to look
// for in the copy.
struct Ack {
  QString dieta;
  QDate data;
  double quantidade;
  qint64 at;  // steady clock, when the answer came
};

// Gives each clerk and j a key of its own. Four diets share a day: clerk 2 with j = 5 gets diet
// 0002, 6101 days from today, quantity 200005. A clerk has 3000 days, enough for j up to 11999; a
// larger j would run into the next clerk's dates.
EfetRow SoakRow(int clerk, int j) {
  EfetRow r;
  r.dieta = QStringLiteral("000%1").arg(1 + j % 4);
  r.data = QDate::currentDate().addDays(100 + clerk * 3000 + j / 4);
  r.quantidade = clerk * 100000 + j;
  return r;
}

// Runs `kvr-appserver ARGS`; its exit code, and standard output and error.
int RunCommand(const QStringList& arguments, QString* output) {
  QProcess p;
  p.start(KVR_APPSERVER_PATH, arguments);
  // Also false when the program could not start, so -1 stands for no start, a timeout after two
  // minutes or, below, a crash. In the first two cases output is left untouched.
  if (!p.waitForFinished(120000)) return -1;
  if (output) *output = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

TEST(Backup, ACopyTakenWhileClerksSaveHoldsEverySaveAcknowledgedBeforeItAndRestores) {
  // 12000 saves at four a day fill exactly the 3000 days SoakRow keeps for a clerk; raise one only
  // with the other.
  constexpr int kClerks = 8, kMaxEach = 12000;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("live.sqlite"), dest = dir.filePath("copy.sqlite");
  auto server = std::make_unique<ServerProcess>();
  QString error;
  ASSERT_TRUE(server->Start({"--database", "sqlite:" + path, "--demo"}, error)) << error.toStdString();

  std::vector<std::vector<Ack>> acks(kClerks);  // read once the clerks are done
  std::vector<std::atomic<qint64>> lastAck(kClerks);  // 0 before the first
  std::vector<std::atomic<int>> acked(kClerks);
  std::atomic<int> failures{0}, started{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clerks;
  for (int t = 0; t < kClerks; ++t) {
    clerks.emplace_back([&, t] {
      RpcClient c;
      if (!c.Connect(server->Port())) {
        // Counting the failure also ends the main thread's waiting loops, which would otherwise
        // wait for this clerk forever.
        ++failures;
        return;
      }
      c.Open();
      ++started;
      for (int j = 0; j < kMaxEach && !stop; ++j) {
        const EfetRow r = SoakRow(t, j);
        const QJsonObject answer = c.Request("SetEfeCliFatPah", Delta({Inserted(r)}));
        if (answer.value("result").toObject().value("ok").toBool()) {
          // Each clerk writes only its own list, which the main thread leaves alone until the
          // join. Progress is told through the atomics, set after the entry is stored.
          acks[t].push_back({r.dieta, r.data, r.quantidade.toDouble(), Now()});
          lastAck[t] = acks[t].back().at;
          ++acked[t];
        } else {
          ++failures;
        }
      }
    });
  }
  // The copy starts once every clerk has saved a while.
  const auto saved = [&] {
    for (const auto& a : acked)
      if (a < 100) return false;
    return true;
  };
  while ((started < kClerks || !saved()) && failures == 0) std::this_thread::yield();
  // The two stamps enclose the whole command, its start and exit included, so a save stamped
  // earlier than this one was acknowledged before any copying began.
  const qint64 before = Now();
  QString output;
  const int rc = RunCommand({"backup", "--database", "sqlite:" + path, dest}, &output);
  const qint64 after = Now();
  // Saves go on past the copy's end, then stop.
  const auto savedAfter = [&] {
    for (const auto& a : lastAck)
      if (a <= after) return false;
    return true;
  };
  while (!savedAfter() && failures == 0) std::this_thread::yield();
  stop = true;
  for (std::thread& t : clerks) t.join();
  // Checked only after the join: ASSERT returns from the test, and destroying a thread that is
  // still joinable would end the program.
  ASSERT_EQ(rc, 0) << output.toStdString();
  EXPECT_TRUE(output.contains("integrity ok")) << output.toStdString();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(QFile::exists(dest + ".partial"));
  int during = 0;
  for (const auto& a : acks)
    for (const Ack& k : a) during += k.at > before && k.at < after;
  EXPECT_GT(during, 0) << "no save was acknowledged while the copy ran";

  // The restore of docs/appserver.md: the server stopped, its -wal and -shm gone, the copy in place.
  EXPECT_EQ(server->Terminate(), 0);
  // The empty suffix removes the database itself, since QFile::copy does not overwrite. A -wal
  // left from the old file could be applied to the copy and damage it.
  for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(path + suffix);
  ASSERT_TRUE(QFile::copy(dest, path));
  ASSERT_TRUE(server->Start({"--database", "sqlite:" + path}, error)) << error.toStdString();

  {
    UrlDb db("sqlite:" + path);
    ASSERT_TRUE(db.IsOpen()) << db.ErrorText();
    QSqlQuery q(db.Db());
    ASSERT_TRUE(q.exec("PRAGMA integrity_check") && q.next());
    EXPECT_EQ(q.value(0).toString(), "ok");
    ASSERT_TRUE(q.prepare("SELECT QTCOMEFATPAH FROM EFECLIFATPAH WHERE CDFILIAL = ? AND CDCLIENTE = ? AND CDSERVFILI = ?"
                          " AND CDDIETPAD = ? AND DTEFETFATPAH = ?"));
    int missing = 0, checked = 0;
    for (const auto& a : acks) {
      for (const Ack& k : a) {
        // One clerk's stamps only rise, so the rest of its list is later too. Saves acknowledged
        // during the copy may be in it or not, and are not checked.
        if (k.at >= before) break;
        q.addBindValue(kFilial);
        q.addBindValue(kClienteJ);
        q.addBindValue(kServico);
        q.addBindValue(k.dieta);
        q.addBindValue(k.data.toString(Qt::ISODate));
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
        ++checked;
        // An absent row and a wrong quantity both count as missing. Comparing doubles exactly
        // works because the quantities are small whole numbers.
        if (!q.next() || q.value(0).toDouble() != k.quantidade) ++missing;
      }
    }
    EXPECT_GT(checked, 0);
    EXPECT_EQ(missing, 0) << "of " << checked << " saves acknowledged before the copy began";
  }

  // The restored database serves and takes saves.
  RpcClient c;
  ASSERT_TRUE(c.Connect(server->Port()));
  c.Open();
  const Ack& first = acks.front().front();
  const QJsonArray rows = Rows(c.Payload("GetDadosValidacoes", {kFilial, kServico, kClienteJ, DateJson(first.data), first.dieta}));
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows.at(0).toArray().at(8).toDouble(), first.quantidade);
  // Clerk number kClerks is one past the last that ran, so this key is new and the insert cannot
  // collide with a soaked row.
  EXPECT_TRUE(c.Call("SetEfeCliFatPah", Delta({Inserted(SoakRow(kClerks, 0))})).value("ok").toBool());
}

TEST(Backup, RefusesWhatItCannotCopyAndNamesPostgreSqlsOwnTools) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString live = dir.filePath("live.sqlite"), dest = dir.filePath("copy.sqlite");
  {
    UrlDb db("sqlite:" + live);
    ASSERT_TRUE(db.IsOpen()) << db.ErrorText();
    // SQLite writes its file only when something is stored; the table makes sure there is a real
    // database to copy.
    QSqlQuery(db.Db()).exec("CREATE TABLE T (X)");
  }
  struct Case {
    const char* what;
    QStringList arguments;
    QStringList fragments;
  };
  const Case cases[] = {
      {"a PostgreSQL database", {"--database", "postgresql://clerk@db.example:5432/billing", dest},
       {"db.example:5432/billing is a PostgreSQL database; nothing was written", "pg_dump --format=custom", "pg_restore",
        "pg_basebackup"}},
      {"no database", {dest}, {"give --database sqlite:PATH"}},
      {"no destination", {"--database", "sqlite:" + live}, {"give one DEST file to write"}},
      {"a database that is not there", {"--database", "sqlite:" + dir.filePath("none.sqlite"), dest}, {"no database at"}},
      {"the database as its own copy", {"--database", "sqlite:" + live, live}, {"DEST is the database itself"}},
      {"a folder that is not there", {"--database", "sqlite:" + live, dir.filePath("none/copy.sqlite")}, {"no folder"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QString output;
    EXPECT_EQ(RunCommand(QStringList{"backup"} + c.arguments, &output), 2) << output.toStdString();
    for (const QString& fragment : c.fragments) EXPECT_TRUE(output.contains(fragment)) << output.toStdString();
    EXPECT_FALSE(QFile::exists(dest));
    // Opening a missing path with SQLite normally creates an empty file, so a refusal has to come
    // before that.
    EXPECT_FALSE(QFile::exists(dir.filePath("none.sqlite")));
  }
}

}  // namespace

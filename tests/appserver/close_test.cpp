// `kvr-appserver close`: what a closure records and refuses, and the closure lock of the
// save held against closures recorded while clerks save, with one server and with two.
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>
#include <atomic>
#include <map>
#include <thread>

#include "fixture.h"

using namespace demo;

namespace {

class Close : public AppServerTest {
 protected:
  CommandRun Run(const QString& filial, const QString& cliente, const QDate& until) {
    return RunCommand({"close", "--database", url_, "--branch", filial, "--client", cliente, "--until", until.toString(Qt::ISODate)});
  }
  // "closure NUMBER: N rows billed": the number, and N; an empty number when the output is not that.
  static std::pair<QString, int> Recorded(const CommandRun& run) {
    static const QRegularExpression line(QStringLiteral("^closure (\\d{10}): (\\d+) rows billed\\n$"));
    const QRegularExpressionMatch m = line.match(run.out);
    if (!m.hasMatch()) return {QString(), -1};
    return {m.captured(1), m.captured(2).toInt()};
  }
  qlonglong Unbilled(DirectDb& db, const QDate& until, const QString& filial = kFilial, const QString& cliente = kClienteJ) {
    return db.Count("SELECT COUNT(*) FROM EFECLIFATPAH WHERE CDFILIAL = ? AND CDCLIENTE = ? AND DTEFETFATPAH <= ?"
                    " AND NRAPURACFAT IS NULL",
                    {filial, cliente, until});
  }
  qlonglong BilledBy(DirectDb& db, const QString& number, const QString& filial = kFilial, const QString& cliente = kClienteJ) {
    return db.Count("SELECT COUNT(*) FROM EFECLIFATPAH WHERE CDFILIAL = ? AND CDCLIENTE = ? AND NRAPURACFAT = ? AND CDFILIFATU = ?",
                    {filial, cliente, number, filial});
  }
  QDate LatestEnd(RpcClient& c) {
    const QJsonArray rows = Rows(c.Payload("GetMaiorApur", {kFilial, kClienteJ}));
    return rows.isEmpty() ? QDate() : QDate::fromString(rows.at(0).toArray().at(0).toString().left(10), Qt::ISODate);
  }
};

TEST_P(Close, RecordsTheClosureAndBillsTheRowsLeftOpenUpToItsEnd) {
  DirectDb db(GetParam(), url_);
  const QDate until = today_.addDays(-10);
  const qlonglong open = Unbilled(db, until), later = db.Count("SELECT COUNT(*) FROM EFECLIFATPAH WHERE NRAPURACFAT IS NULL") - open;
  const qlonglong billedBefore = BilledBy(db, "0000000042"), otherBranch = BilledBy(db, "0000000007", "0002");
  ASSERT_GT(open, 0);

  const CommandRun run = Run(kFilial, kClienteJ, until);
  ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
  EXPECT_EQ(Recorded(run), std::make_pair(QString("0000000043"), int(open))) << run.out.toStdString();
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM APURACFAT WHERE CDFILIAL = ? AND CDCLIENTE = ? AND NRAPURACFAT = ?"
                     " AND CDFILIFATU = ? AND DTFIMAPURAC = ?",
                     {kFilial, kClienteJ, "0000000043", kFilial, until}),
            1);
  EXPECT_EQ(BilledBy(db, "0000000043"), open);
  EXPECT_EQ(Unbilled(db, until), 0);
  // Rows after the end, rows billed before and other clients' rows stay as they were.
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM EFECLIFATPAH WHERE NRAPURACFAT IS NULL"), later);
  EXPECT_EQ(BilledBy(db, "0000000042"), billedBefore);
  EXPECT_EQ(BilledBy(db, "0000000007", "0002"), otherBranch);

  // The server holds the new end at once.
  EXPECT_EQ(LatestEnd(*client_), until);
  EfetRow row;
  row.data = until;
  row.dieta = "0004";
  row.quantidade = 1;
  const QJsonObject refused = client_->Call("SetEfeCliFatPah", Delta({Inserted(row)}));
  const QString error = refused.value("error").toString();
  EXPECT_TRUE(error.startsWith("Data de faturamento já apurada (apuração até " + until.toString("dd/MM/yyyy") + "): linha 1 "))
      << error.toStdString();

  // The same end again bills what is left open; a later one numbers on; the first
  // closure of a client starts at 1.
  const CommandRun again = Run(kFilial, kClienteJ, until);
  EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
  EXPECT_EQ(Recorded(again), std::make_pair(QString("0000000044"), 0));
  const CommandRun next = Run(kFilial, kClienteJ, today_.addDays(-5));
  EXPECT_EQ(next.exitCode, 0) << next.err.toStdString();
  EXPECT_EQ(Recorded(next).first, "0000000045");
  EXPECT_EQ(Recorded(next).second, BilledBy(db, "0000000045"));
  const CommandRun first = Run(kFilial, kClienteF, today_);
  EXPECT_EQ(first.exitCode, 0) << first.err.toStdString();
  EXPECT_EQ(Recorded(first).first, "0000000001");
  EXPECT_EQ(Recorded(first).second, BilledBy(db, "0000000001", kFilial, kClienteF));
  EXPECT_EQ(Unbilled(db, today_, kFilial, kClienteF), 0);
}

TEST_P(Close, RefusesAnEarlierEndAPairNotServedAndBadArgumentsAndRecordsNothing) {
  DirectDb db(GetParam(), url_);
  const QString end = today_.addDays(-20).toString(Qt::ISODate);
  struct Case {
    const char* what;
    QStringList arguments;
    int exitCode;
    QString error;  // a part of standard error
  };
  const QStringList pair = {"--database", url_, "--branch", kFilial, "--client", kClienteJ};
  const Case cases[] = {
      {"before the latest end", pair + QStringList{"--until", today_.addDays(-21).toString(Qt::ISODate)}, 1,
       "is before the end of the latest closure of branch 0001 and client J11222333000181, " + end},
      {"a client the branch does not serve",
       {"--database", url_, "--branch", "0003", "--client", kClienteJ, "--until", today_.toString(Qt::ISODate)}, 1,
       "branch 0003 does not serve client J11222333000181"},
      {"no date", pair, 2, "--until is required"},
      {"not a date", pair + QStringList{"--until", "31/12/2026"}, 2, "--until wants a date YYYY-MM-DD"},
      {"no branch", {"--database", url_, "--client", kClienteJ, "--until", end}, 2, "--branch is required"},
      {"an unknown option", pair + QStringList{"--until", end, "--force"}, 2, "force"},
      {"no such SQLite file",
       {"--database", "sqlite:" + dir_.filePath("none.sqlite"), "--branch", kFilial, "--client", kClienteJ, "--until", end}, 2,
       "no database at"},
  };
  const CommandRun help = RunCommand({"close", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.out.startsWith("Usage: kvr-appserver close --database URL --branch B --client C --until DATE\n"))
      << help.out.toStdString();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CommandRun run = RunCommand(QStringList{"close"} + c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_TRUE(run.err.contains(c.error)) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM APURACFAT"), 3);
  }
}

// 16 clerks save rows on the days around the closure end while closures move it on, day
// by day: no row is stored inside a closed period, every row billed lies inside its
// closure, no clerk's acknowledged save is lost, and every save refused is refused for the
// closure, with the end it met.
TEST_P(Close, RacedAgainstSavingClerksLetsNoRowIntoAClosedPeriod) {
  constexpr int kClerks = 16, kClosures = 30;
  DirectDb db(GetParam(), url_);
  // A service of its own per clerk, so that only a closure can refuse a clerk's save.
  const auto service = [](int t) { return QStringLiteral("9%1").arg(t, 4, 10, QLatin1Char('0')); };
  for (int t = 0; t < kClerks; ++t) {
    db.Exec("INSERT INTO SERVFILI (CDFILIAL, CDCLIENTE, CDSERVFILI, NMSERVICO) VALUES (?, ?, ?, ?)",
            {kFilial, kClienteJ, service(t), "Serviço de teste"});
    db.Exec("INSERT INTO SERVDIET (CDFILIAL, CDCLIENTE, CDSERVFILI, CDDIETPAD) VALUES (?, ?, ?, ?)",
            {kFilial, kClienteJ, service(t), "0001"});
  }
  struct Clerk {
    std::map<QDate, double> rows;  // as acknowledged
    // Per phase; raced: refused for a closure recorded after the clerk read the end.
    int acknowledged[2] = {}, closed[2] = {}, raced[2] = {};
    QStringList faults;
  };
  std::vector<Clerk> clerks(kClerks);
  // Phase 1: every clerk on the first server; phase 2: half of them on the second. The
  // threads share nothing but atomics until they are joined, and start before any command
  // runs (ThreadSanitizer stops a program that starts a thread once it has spawned a
  // process while threads ran).
  auto second = StartServer();
  ASSERT_TRUE(second);
  const quint16 ports[2] = {server_->Port(), second->Port()};
  std::atomic<int> phase{1}, saves{0};
  std::atomic<bool> done{false};
  const auto work = [&](int t) {
    Clerk& me = clerks[size_t(t)];
    QRandomGenerator random(quint32(t + 1));
    const QRegularExpression closedText(
        QStringLiteral("^Data de faturamento já apurada \\(apuração até (\\d\\d/\\d\\d/\\d{4})\\): linha 1 do pacote "));
    std::unique_ptr<RpcClient> c;
    int connected = 0;
    for (int j = 0; !done && me.faults.isEmpty(); ++j) {
      const int p = phase;
      if (p != connected) {
        c = std::make_unique<RpcClient>();
        if (!c->Connect(ports[p == 1 ? 0 : t % 2])) {
          me.faults << "no connection";
          break;
        }
        c->Open();
        connected = p;
      }
      const QDate latest = LatestEnd(*c);
      EfetRow row;
      row.servico = service(t);
      row.data = latest.addDays(random.bounded(3));
      row.quantidade = t * 100000.0 + p * 10000 + j;
      EfetRow original = row;
      QJsonObject change;
      const double after = row.quantidade.toDouble();
      bool kept = true;  // the row is stored once the save is acknowledged
      const auto stored = me.rows.find(row.data);
      if (stored == me.rows.end()) {
        change = Inserted(row);
      } else {
        original.quantidade = stored->second;
        if (random.bounded(2)) {
          change = Modified(original, row);
        } else {
          change = Deleted(original);
          kept = false;
        }
      }
      const QJsonObject envelope = c->Call("SetEfeCliFatPah", Delta({change}));
      ++saves;
      if (envelope.value("ok").toBool()) {
        ++me.acknowledged[p - 1];
        if (kept) me.rows[row.data] = after;
        else me.rows.erase(row.data);
        continue;
      }
      const QString error = envelope.value("error").toString();
      const QRegularExpressionMatch m = closedText.match(error);
      if (m.hasMatch() && QDate::fromString(m.captured(1), "dd/MM/yyyy") >= row.data) {
        ++me.closed[p - 1];
        if (row.data > latest) ++me.raced[p - 1];
      } else {
        me.faults << row.data.toString(Qt::ISODate) + ": " + error;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kClerks; ++t) threads.emplace_back(work, t);
  struct Made {
    QString number;
    int rows = 0;
    QDate previousEnd;
  };
  std::vector<Made> recorded[2];
  QDate end = today_.addDays(-20);
  for (const int p : {1, 2}) {
    phase = p;
    for (int i = 0; i < kClosures; ++i) {
      // Some saves between two closures, else the clerks may never meet one.
      const int before = saves;
      for (int k = 0; k < 5000 && saves < before + kClerks; ++k) QThread::msleep(1);
      const CommandRun run = Run(kFilial, kClienteJ, end.addDays(1));
      EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
      const auto [number, rows] = Recorded(run);
      EXPECT_FALSE(number.isEmpty()) << run.out.toStdString();
      recorded[p - 1].push_back({number, rows, end});
      end = end.addDays(1);
    }
  }
  done = true;
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(Unbilled(db, end), 0) << "rows stored inside a closed period";
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM EFECLIFATPAH e JOIN APURACFAT a ON a.CDFILIAL = e.CDFILIAL"
                     " AND a.CDCLIENTE = e.CDCLIENTE AND a.NRAPURACFAT = e.NRAPURACFAT WHERE e.DTEFETFATPAH > a.DTFIMAPURAC"),
            0)
      << "rows billed by a closure that ends before them";
  qint64 raced = 0;
  for (const int p : {1, 2}) {
    SCOPED_TRACE(testing::Message() << (p == 1 ? "one server" : "two servers"));
    qlonglong billed = 0;
    for (const Made& r : recorded[p - 1]) {
      EXPECT_EQ(BilledBy(db, r.number), r.rows) << r.number.toStdString();
      // A later closure bills a row let into a closed period; it must not find one.
      EXPECT_EQ(db.Count("SELECT COUNT(*) FROM EFECLIFATPAH WHERE CDFILIAL = ? AND CDCLIENTE = ? AND NRAPURACFAT = ?"
                         " AND DTEFETFATPAH <= ?",
                         {kFilial, kClienteJ, r.number, r.previousEnd}),
                0)
          << "rows stored inside the period closed before " << r.number.toStdString();
      billed += r.rows;
    }
    EXPECT_GT(billed, 0);
    int acknowledged = 0, closed = 0;
    for (const Clerk& me : clerks) {
      acknowledged += me.acknowledged[p - 1];
      closed += me.closed[p - 1];
      raced += me.raced[p - 1];
    }
    EXPECT_GT(acknowledged, 0);
    EXPECT_GT(closed, 0);
  }
  // The clerks met closures recorded while their saves were on the way.
  EXPECT_GT(raced, 0);
  for (int t = 0; t < kClerks; ++t) {
    SCOPED_TRACE(testing::Message() << "clerk " << t);
    const Clerk& me = clerks[size_t(t)];
    EXPECT_TRUE(me.faults.isEmpty()) << me.faults.join('\n').toStdString();
    std::map<QDate, double> stored;
    QSqlQuery q = db.Exec("SELECT DTEFETFATPAH, QTCOMEFATPAH FROM EFECLIFATPAH WHERE CDFILIAL = ? AND CDCLIENTE = ? AND CDSERVFILI = ?",
                          {kFilial, kClienteJ, service(t)});
    while (q.next()) stored[DirectDb::Date(q.value(0))] = q.value(1).toDouble();
    EXPECT_EQ(stored, me.rows);
  }
  client_.reset();
  EXPECT_EQ(second->Terminate(), 0);
  EXPECT_EQ(server_->Terminate(), 0);
  EXPECT_EQ(db.Deadlocks(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, Close, testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

}  // namespace

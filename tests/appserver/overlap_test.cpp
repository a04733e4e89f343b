// PostgreSQL: calls run on the database threads, so that one worker's connections overlap
// their calls. A clerk whose save waits on a row lock holds no other clerk of its worker up;
// the calls beyond the threads wait their turn without another database connection; a stop
// answers every call under way or waiting; each connection's calls keep their order.
#include <QDeadlineTimer>
#include <QSqlError>
#include <QJsonDocument>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <csignal>

#include "fixture.h"

using namespace demo;

namespace {

const QString kApplication = QStringLiteral("kvr_overlap_test");

QByteArray Line(int id, const QString& method, const QJsonArray& params) {
  return QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}})
             .toJson(QJsonDocument::Compact) +
         '\n';
}

bool Ok(const std::optional<QJsonObject>& answer) { return answer && answer->value("result").toObject().value("ok").toBool(); }

std::string Text(const std::optional<QJsonObject>& answer) {
  return answer ? QJsonDocument(*answer).toJson(QJsonDocument::Compact).toStdString() : std::string("no answer");
}

// Row locks held by a transaction of the test's own until released.
class RowLocks {
 public:
  explicit RowLocks(const QString& url) : db_(url) {
    EXPECT_TRUE(db_.IsOpen()) << db_.ErrorText();
    EXPECT_TRUE(db_.Db().transaction()) << db_.ErrorText();
  }
  ~RowLocks() { Release(); }
  void Lock(const EfetRow& r) {
    QSqlQuery q(db_.Db());
    q.prepare("SELECT 1 FROM EFECLIFATPAH WHERE CDFILIAL = ? AND CDCLIENTE = ? AND CDSERVFILI = ? AND CDDIETPAD = ?"
              " AND DTEFETFATPAH = ? FOR UPDATE");
    for (const QVariant& v : QVariantList{r.filial, r.cliente, r.servico, r.dieta, r.data}) q.addBindValue(v);
    EXPECT_TRUE(q.exec() && q.next()) << "no row locked: " << q.lastError().text().toStdString();
  }
  void Release() {
    if (released_) return;
    released_ = true;
    db_.Db().rollback();
  }

 private:
  UrlDb db_;
  bool released_ = false;
};

class Overlap : public AppServerTest {
 protected:
  // A server of one worker, `threads` database threads and one sign-in thread, its sessions
  // named for counting.
  void StartOneWorker(int threads) {
    QUrl url(url_);
    QUrlQuery query;
    query.addQueryItem("application_name", kApplication);
    url.setQuery(query);
    auto server = std::make_unique<ServerProcess>();
    QString error;
    ASSERT_TRUE(server->Start({"--database", url.toString(), "--workers", "1", "--db-connections", QString::number(threads),
                               "--sign-in-threads", "1"},
                              error))
        << error.toStdString();
    one_ = std::move(server);
  }
  std::unique_ptr<RpcClient> Clerk() {
    auto c = std::make_unique<RpcClient>();
    EXPECT_TRUE(c->Connect(one_->Port()));
    c->Open();
    return c;
  }
  // The server's sessions, and those of them waiting on a lock.
  int Sessions(DirectDb& db, bool waiting = false) {
    return int(db.Count(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = ?") +
                            (waiting ? QStringLiteral(" AND wait_event_type = 'Lock'") : QString()),
                        {kApplication}));
  }
  bool AwaitWaiting(DirectDb& db, int n) {
    const QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired()) {
      if (Sessions(db, true) == n) return true;
      QThread::msleep(5);
    }
    return false;
  }
  EfetRow Row(const QString& dieta, int day, double quantidade) const {
    EfetRow r;
    r.dieta = dieta;
    r.data = today_.addDays(day);
    r.quantidade = quantidade;
    return r;
  }
  double Stored(DirectDb& db, const EfetRow& r) {
    QSqlQuery q = db.Exec("SELECT QTCOMEFATPAH FROM EFECLIFATPAH WHERE CDFILIAL = ? AND CDCLIENTE = ? AND CDSERVFILI = ?"
                          " AND CDDIETPAD = ? AND DTEFETFATPAH = ?",
                          {r.filial, r.cliente, r.servico, r.dieta, r.data});
    return q.next() ? q.value(0).toDouble() : -1;
  }

  std::unique_ptr<ServerProcess> one_;
};

TEST_P(Overlap, AClerksSaveWaitingOnARowLockHoldsNoOtherClerkOfItsWorkerUp) {
  StartOneWorker(3);
  auto slow = Clerk(), other = Clerk();
  const EfetRow held = Row("0001", 40, 1);
  ASSERT_TRUE(slow->Call("SetEfeCliFatPah", Delta({Inserted(held)})).value("ok").toBool());
  RowLocks locks(url_);
  locks.Lock(held);
  EfetRow changed = held;
  changed.quantidade = 2;
  slow->SendRaw(Line(500, "SetEfeCliFatPah", Delta({Modified(held, changed)})));
  DirectDb watch(GetParam(), url_);
  ASSERT_TRUE(AwaitWaiting(watch, 1));

  // The same worker serves the other clerk's reads and saves meanwhile.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(other->Call("GetMaiorApur", {kFilial, kClienteJ}).value("ok").toBool());
    EXPECT_TRUE(other->Call("GetEfetData", {kFilial, kServico, kClienteJ, DateJson(today_.addDays(-2)), "", "S"}).value("ok").toBool());
    const EfetRow mine = Row("0002", 41 + i, 10 + i);
    EXPECT_TRUE(other->Call("SetEfeCliFatPah", Delta({Inserted(mine)})).value("ok").toBool());
    EXPECT_EQ(Stored(watch, mine), 10 + i);
  }
  EXPECT_EQ(slow->Socket().bytesAvailable(), 0);
  EXPECT_EQ(Stored(watch, held), 1);

  locks.Release();
  const std::optional<QJsonObject> answer = slow->ReadAnswer();
  EXPECT_TRUE(Ok(answer)) << Text(answer);
  EXPECT_EQ(answer->value("id").toInt(), 500);
  EXPECT_EQ(Stored(watch, held), 2);
}

TEST_P(Overlap, CallsBeyondTheThreadsWaitWithoutAConnectionAndAStopAnswersThemAll) {
  constexpr int kThreads = 3;
  StartOneWorker(kThreads);
  std::vector<std::unique_ptr<RpcClient>> held;
  std::vector<EfetRow> rows;
  for (int i = 0; i < kThreads; ++i) {
    held.push_back(Clerk());
    rows.push_back(Row(QString("000%1").arg(i + 1), 50, i));
    ASSERT_TRUE(held.back()->Call("SetEfeCliFatPah", Delta({Inserted(rows.back())})).value("ok").toBool());
  }
  auto queued = Clerk();
  DirectDb watch(GetParam(), url_);
  RowLocks locks(url_);
  for (const EfetRow& r : rows) locks.Lock(r);
  for (int i = 0; i < kThreads; ++i) {
    EfetRow changed = rows[size_t(i)];
    changed.quantidade = 100 + i;
    held[size_t(i)]->SendRaw(Line(600 + i, "SetEfeCliFatPah", Delta({Modified(rows[size_t(i)], changed)})));
  }
  ASSERT_TRUE(AwaitWaiting(watch, kThreads));
  // Every thread is held: the next call waits for one, on no connection of its own (the
  // sign-in thread holds the one more).
  queued->SendRaw(Line(700, "GetMaiorApur", {kFilial, kClienteJ}));
  ASSERT_TRUE(queued->ServerHasRead());
  EXPECT_LE(Sessions(watch), kThreads + 1);
  EXPECT_FALSE(queued->Socket().waitForReadyRead(300));

  ::kill(pid_t(one_->Pid()), SIGTERM);
  EXPECT_TRUE(one_->Running());
  locks.Release();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    const std::optional<QJsonObject> answer = held[size_t(i)]->ReadAnswer();
    EXPECT_TRUE(Ok(answer)) << Text(answer);
    EXPECT_EQ(Stored(watch, rows[size_t(i)]), 100 + i);
  }
  const std::optional<QJsonObject> answer = queued->ReadAnswer();
  EXPECT_TRUE(Ok(answer)) << Text(answer);
  for (const auto& c : held) EXPECT_TRUE(c->ClosedByServer());
  EXPECT_TRUE(queued->ClosedByServer());
  EXPECT_EQ(one_->Terminate(), 0);
}

TEST_P(Overlap, EachConnectionsCallsKeepTheirOrderWhileTheyOverlap) {
  constexpr int kClerks = 4, kSaves = 20;
  StartOneWorker(8);
  std::vector<std::unique_ptr<RpcClient>> clerks;
  // Each clerk sends all its calls at once: a save of a later date, then the latest date,
  // which must be the one just saved.
  for (int c = 0; c < kClerks; ++c) {
    clerks.push_back(Clerk());
    QByteArray lines;
    for (int k = 0; k < kSaves; ++k) {
      const EfetRow r = Row(QString("000%1").arg(c + 1), 1000 + k, k);
      lines += Line(2 * k, "SetEfeCliFatPah", Delta({Inserted(r)}));
      lines += Line(2 * k + 1, "GetMaiorData", {kFilial, kClienteJ, kServico, r.dieta});
    }
    clerks.back()->SendRaw(lines);
  }
  for (int c = 0; c < kClerks; ++c) {
    SCOPED_TRACE(c);
    for (int k = 0; k < kSaves; ++k) {
      const std::optional<QJsonObject> saved = clerks[size_t(c)]->ReadAnswer();
      ASSERT_TRUE(Ok(saved)) << Text(saved);
      EXPECT_EQ(saved->value("id").toInt(), 2 * k);
      const std::optional<QJsonObject> latest = clerks[size_t(c)]->ReadAnswer();
      ASSERT_TRUE(Ok(latest)) << Text(latest);
      EXPECT_EQ(latest->value("id").toInt(), 2 * k + 1);
      const QJsonArray found = Rows(latest->value("result").toObject().value("payload"));
      ASSERT_EQ(found.size(), 1);
      EXPECT_EQ(found.at(0).toArray().at(0).toString(), IsoDate(today_.addDays(1000 + k)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Overlap, testing::Values(Backend::PostgreSQL), BackendName);

}  // namespace

// The save's locks: deltas naming the same rows in opposite orders never deadlock, and two
// servers saving the same rows of one database at once fail none and lose no update.
#include <atomic>
#include <thread>

#include "fixture.h"

using namespace demo;

namespace {

// Threads that meet before each step: each waits until all have arrived. It orders their
// steps in time only: ThreadSanitizer does not see libstdc++'s atomic wait order memory, so
// threads that meet share nothing else but atomics until they are joined.
class Meeting {
 public:
  explicit Meeting(int parties) : parties_(parties) {}
  void ArriveAndWait() {
    const int round = round_.load();
    if (arrived_.fetch_add(1) + 1 == parties_) {
      arrived_.store(0);
      round_.fetch_add(1);
      round_.notify_all();
      return;
    }
    round_.wait(round);
  }

 private:
  const int parties_;
  std::atomic<int> arrived_{0}, round_{0};
};

class Locking : public AppServerTest {
 protected:
  std::optional<double> Stored(RpcClient& c, const QString& dieta, const QDate& date) {
    const QJsonArray rows = Rows(c.Payload("GetDadosValidacoes", {kFilial, kServico, kClienteJ, DateJson(date), dieta}));
    if (rows.isEmpty()) return std::nullopt;
    return rows.at(0).toArray().at(8).toDouble();
  }
  static EfetRow Row(const QString& dieta, const QDate& date, QJsonValue quantidade) {
    EfetRow r;
    r.dieta = dieta;
    r.data = date;
    r.quantidade = quantidade;
    return r;
  }
};

// Two clerks save the same two rows at once, one naming them in the other's reverse order:
// one wins whole, the other is refused whole, and the database breaks no tie.
TEST_P(Locking, OppositeOrderDeltasNeverDeadlock) {
  constexpr int kRaces = 300;
  struct Race {
    QDate date;
    QList<QJsonObject> deltas[2];
    double stored[2][2] = {};  // what each clerk stores in diets 0001 and 0002
    QString refusal;           // what the loser is told (a part)
  };
  // Every race is made before the clerks start: they share nothing but atomics until joined.
  std::vector<Race> races(kRaces);
  for (int i = 0; i < kRaces; ++i) {
    Race& r = races[size_t(i)];
    r.date = today_.addDays(100 + i);
    r.stored[0][0] = 10, r.stored[0][1] = 20, r.stored[1][0] = 11, r.stored[1][1] = 21;
    if (i % 2 == 0) {
      r.deltas[0] = {Inserted(Row("0001", r.date, 10)), Inserted(Row("0002", r.date, 20))};
      r.deltas[1] = {Inserted(Row("0002", r.date, 21)), Inserted(Row("0001", r.date, 11))};
      r.refusal = "Data de faturamento já cadastrada";
    } else {
      ASSERT_TRUE(client_->Call("SetEfeCliFatPah", Delta({Inserted(Row("0001", r.date, 1)), Inserted(Row("0002", r.date, 2))}))
                      .value("ok")
                      .toBool());
      const EfetRow r1 = Row("0001", r.date, 1), r2 = Row("0002", r.date, 2);
      r.deltas[0] = {Modified(r1, Row("0001", r.date, 10)), Modified(r2, Row("0002", r.date, 20))};
      r.deltas[1] = {Modified(r2, Row("0002", r.date, 21)), Modified(r1, Row("0001", r.date, 11))};
      r.refusal = "alterados por outro usuário";
    }
  }
  std::vector<QJsonObject> answers[2] = {std::vector<QJsonObject>(kRaces), std::vector<QJsonObject>(kRaces)};
  Meeting start(2);
  const auto clerk = [&](int me) {
    RpcClient c;
    if (!c.Connect(server_->Port())) ADD_FAILURE() << "no connection";
    c.Open();
    for (int i = 0; i < kRaces; ++i) {
      start.ArriveAndWait();
      answers[me][size_t(i)] = c.Call("SetEfeCliFatPah", Delta(races[size_t(i)].deltas[me]));
    }
  };
  std::thread a(clerk, 0), b(clerk, 1);
  a.join();
  b.join();
  for (int i = 0; i < kRaces; ++i) {
    SCOPED_TRACE(testing::Message() << "race " << i);
    const Race& r = races[size_t(i)];
    const QJsonObject& aAnswer = answers[0][size_t(i)];
    const QJsonObject& bAnswer = answers[1][size_t(i)];
    const bool aOk = aAnswer.value("ok").toBool(), bOk = bAnswer.value("ok").toBool();
    EXPECT_NE(aOk, bOk) << aAnswer.value("error").toString().toStdString() << " / " << bAnswer.value("error").toString().toStdString();
    const QString refusal = (aOk ? bAnswer : aAnswer).value("error").toString();
    EXPECT_TRUE(refusal.contains(r.refusal)) << refusal.toStdString();
    const int winner = aOk ? 0 : 1;
    EXPECT_EQ(Stored(*client_, "0001", r.date), r.stored[winner][0]);
    EXPECT_EQ(Stored(*client_, "0002", r.date), r.stored[winner][1]);
  }
  client_.reset();
  EXPECT_EQ(server_->Terminate(), 0);
  DirectDb db(GetParam(), url_);
  EXPECT_EQ(db.Deadlocks(), 0);
}

// Each clerk adds one to a count it reads, on one of two servers over the same database,
// as long as it takes to be done 40 times: the counts hold every increment acknowledged, and
// no save fails (SQLite: a save that read before it took the write lock would find the file
// written by the other server meanwhile and fail, however often retried).
TEST_P(Locking, TwoServersSavingTheSameRowsFailNoneAndLoseNoUpdate) {
  constexpr int kClerks = 16, kRows = 2, kIncrements = 40, kAttempts = 5000;
  auto second = StartServer();
  ASSERT_TRUE(second);
  const QDate date = today_.addDays(1);
  const auto diet = [](int k) { return QStringLiteral("000%1").arg(k + 1); };
  for (int k = 0; k < kRows; ++k)
    ASSERT_TRUE(client_->Call("SetEfeCliFatPah", Delta({Inserted(Row(diet(k), date, 0))})).value("ok").toBool());
  std::vector<int> done(kClerks, 0);
  std::vector<QString> faults(kClerks);
  const quint16 ports[2] = {server_->Port(), second->Port()};
  const auto clerk = [&](int t) {
    RpcClient c;
    if (!c.Connect(ports[t % 2])) {
      faults[size_t(t)] = "no connection";
      return;
    }
    c.Open();
    const QString dieta = diet(t % kRows);
    for (int attempt = 0; done[size_t(t)] < kIncrements && attempt < kAttempts; ++attempt) {
      const std::optional<double> now = Stored(c, dieta, date);
      if (!now) {
        faults[size_t(t)] = "row gone";
        return;
      }
      const QJsonObject envelope =
          c.Call("SetEfeCliFatPah", Delta({Modified(Row(dieta, date, *now), Row(dieta, date, *now + 1))}));
      if (envelope.value("ok").toBool()) {
        ++done[size_t(t)];
      } else if (!envelope.value("error").toString().contains("alterados por outro usuário")) {
        faults[size_t(t)] = envelope.value("error").toString();
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kClerks; ++t) threads.emplace_back(clerk, t);
  for (std::thread& t : threads) t.join();
  int expected[kRows] = {};
  for (int t = 0; t < kClerks; ++t) {
    EXPECT_TRUE(faults[size_t(t)].isEmpty()) << "clerk " << t << ": " << faults[size_t(t)].toStdString();
    EXPECT_EQ(done[size_t(t)], kIncrements) << "clerk " << t;
    expected[t % kRows] += done[size_t(t)];
  }
  for (int k = 0; k < kRows; ++k) EXPECT_EQ(Stored(*client_, diet(k), date), double(expected[k])) << diet(k).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Backends, Locking, testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

}  // namespace

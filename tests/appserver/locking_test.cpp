// The save's locks: deltas naming the same rows in opposite orders never deadlock, and two
// servers saving the same rows of one database at once fail none and lose no update.
#include <atomic>
#include <barrier>
#include <thread>

#include "fixture.h"

using namespace demo;

namespace {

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
    QList<QJsonObject> a, b;
    double a1 = 0, a2 = 0, b1 = 0, b2 = 0;  // what each stores in diets 0001 and 0002
    QString refusal;                        // what the loser is told (a part)
  };
  Race race;
  QJsonObject answers[2];
  std::barrier sync(3);
  const auto clerk = [&](int me) {
    RpcClient c;
    if (!c.Connect(server_->Port())) ADD_FAILURE() << "no connection";
    c.Open();
    for (int i = 0; i < kRaces; ++i) {
      sync.arrive_and_wait();
      answers[me] = c.Call("SetEfeCliFatPah", Delta(me == 0 ? race.a : race.b));
      sync.arrive_and_wait();
    }
  };
  std::thread a(clerk, 0), b(clerk, 1);
  int wonByA = 0;
  for (int i = 0; i < kRaces; ++i) {
    const QDate date = today_.addDays(100 + i);
    race = {};
    race.a1 = 10, race.a2 = 20, race.b1 = 11, race.b2 = 21;
    if (i % 2 == 0) {
      race.a = {Inserted(Row("0001", date, 10)), Inserted(Row("0002", date, 20))};
      race.b = {Inserted(Row("0002", date, 21)), Inserted(Row("0001", date, 11))};
      race.refusal = "Data de faturamento já cadastrada";
    } else {
      ASSERT_TRUE(client_->Call("SetEfeCliFatPah", Delta({Inserted(Row("0001", date, 1)), Inserted(Row("0002", date, 2))}))
                      .value("ok")
                      .toBool());
      const EfetRow r1 = Row("0001", date, 1), r2 = Row("0002", date, 2);
      race.a = {Modified(r1, Row("0001", date, 10)), Modified(r2, Row("0002", date, 20))};
      race.b = {Modified(r2, Row("0002", date, 21)), Modified(r1, Row("0001", date, 11))};
      race.refusal = "alterados por outro usuário";
    }
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    SCOPED_TRACE(testing::Message() << "race " << i);
    const bool aOk = answers[0].value("ok").toBool(), bOk = answers[1].value("ok").toBool();
    ASSERT_NE(aOk, bOk) << answers[0].value("error").toString().toStdString() << " / "
                        << answers[1].value("error").toString().toStdString();
    const QString refusal = answers[aOk ? 1 : 0].value("error").toString();
    EXPECT_TRUE(refusal.contains(race.refusal)) << refusal.toStdString();
    EXPECT_EQ(Stored(*client_, "0001", date), aOk ? race.a1 : race.b1);
    EXPECT_EQ(Stored(*client_, "0002", date), aOk ? race.a2 : race.b2);
    wonByA += aOk;
  }
  a.join();
  b.join();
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

// SQLite: a worker reads in one snapshot from call to call while the database is unchanged.
// Every call still sees what was committed before it, by this server or by any other
// process, and the snapshots kept never hold the WAL's checkpoint and restart up.
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <thread>

#include "fixture.h"

using namespace demo;

namespace {

class Snapshot : public AppServerTest {
 protected:
  static EfetRow Row(const QDate& date, QJsonValue quantidade) {
    EfetRow r;
    r.data = date;
    r.quantidade = quantidade;
    return r;
  }
  static std::optional<double> Stored(RpcClient& c, const QDate& date) {
    const QJsonArray rows = Rows(c.Payload("GetDadosValidacoes", {kFilial, kServico, kClienteJ, DateJson(date), "0001"}));
    if (rows.isEmpty()) return std::nullopt;
    return rows.at(0).toArray().at(8).toDouble();
  }
};

// One worker serves every connection, and a clerk keeps it reading all along, so that it is
// never idle: each change, made by a clerk of the same server, by another server or by a
// connection of another program, is read by the next call.
TEST_P(Snapshot, EveryCallSeesWhatWasCommittedBeforeIt) {
  server_ = StartServer({QStringLiteral("--workers"), QStringLiteral("1")});
  ASSERT_TRUE(server_);
  client_ = NewClient();
  auto other = StartServer();
  ASSERT_TRUE(other);
  RpcClient sameServer, otherServer;
  ASSERT_TRUE(sameServer.Connect(server_->Port()));
  sameServer.Open();
  ASSERT_TRUE(otherServer.Connect(other->Port()));
  otherServer.Open();
  std::atomic<bool> reading{true};
  std::atomic<int> busyCalls{0};
  std::thread busy([&] {
    RpcClient c;
    if (!c.Connect(server_->Port())) return;
    c.Open();
    while (reading.load()) {
      c.Payload("GetMaiorApur", {kFilial, kClienteJ});
      ++busyCalls;
    }
  });
  // Stopped and joined on every way out, a failed assertion's too.
  struct Joiner {
    std::atomic<bool>& reading;
    std::thread& thread;
    ~Joiner() {
      reading = false;
      if (thread.joinable()) thread.join();
    }
  } joiner{reading, busy};
  // The reader signs in first (a slow hash under the sanitizers), so that it reads all along.
  const QDeadlineTimer started(60000);
  while (busyCalls.load() == 0 && !started.hasExpired()) QThread::msleep(1);
  const int before = busyCalls.load();
  ASSERT_GT(before, 0) << "the reading clerk made no call";
  const QDate date = today_.addDays(3);
  ASSERT_TRUE(client_->Call("SetEfeCliFatPah", Delta({Inserted(Row(date, 0))})).value("ok").toBool());
  ASSERT_EQ(Stored(*client_, date), 0.0);
  DirectDb direct(GetParam(), url_);
  double count = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const double next = count + 1;
    switch (round % 3) {
      case 0:
        direct.Exec(QStringLiteral("UPDATE EFECLIFATPAH SET QTCOMEFATPAH = ? WHERE CDFILIAL = ? AND CDCLIENTE = ? AND CDSERVFILI = ?"
                                   " AND CDDIETPAD = ? AND DTEFETFATPAH = ?"),
                    {next, kFilial, kClienteJ, kServico, QStringLiteral("0001"), date});
        break;
      case 1:
        ASSERT_TRUE(sameServer.Call("SetEfeCliFatPah", Delta({Modified(Row(date, count), Row(date, next))})).value("ok").toBool());
        break;
      case 2:
        ASSERT_TRUE(otherServer.Call("SetEfeCliFatPah", Delta({Modified(Row(date, count), Row(date, next))})).value("ok").toBool());
        break;
    }
    count = next;
    EXPECT_EQ(Stored(*client_, date), count);
  }
  reading = false;
  busy.join();
  EXPECT_GT(busyCalls.load(), before);
}

// Readers that never pause and clerks saving all along: the WAL is checkpointed and
// restarted as it would be without snapshots kept, so it stays near SQLite's checkpoint
// size (1,000 pages) instead of growing with every save.
TEST_P(Snapshot, TheWalStaysBoundedUnderReadsAndSaves) {
  constexpr int kReaders = 4, kSavers = 2, kSavesEach = 2500;
  std::atomic<bool> running{true};
  std::atomic<int> readCalls{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      RpcClient c;
      if (!c.Connect(server_->Port())) return;
      c.Open();
      while (running.load()) {
        if (r % 2 == 0) c.Payload("GetMaiorApur", {kFilial, kClienteJ});
        else Stored(c, today_.addDays(1));
        ++readCalls;
      }
    });
  const QString wal = dir_.filePath("appserver.sqlite-wal");
  std::atomic<qint64> largest{0};
  std::thread watch([&] {
    while (running.load()) {
      largest = std::max(largest.load(), QFileInfo(wal).size());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<int> stored(kSavers, 0);
  std::vector<std::thread> savers;
  for (int s = 0; s < kSavers; ++s)
    savers.emplace_back([&, s] {
      RpcClient c;
      if (!c.Connect(server_->Port())) return;
      c.Open();
      for (int i = 0; i < kSavesEach; ++i) {
        const QDate date = today_.addDays(10 + s * kSavesEach + i);
        if (c.Call("SetEfeCliFatPah", Delta({Inserted(Row(date, i))})).value("ok").toBool()) ++stored[size_t(s)];
      }
    });
  for (std::thread& t : savers) t.join();
  running = false;
  for (std::thread& t : threads) t.join();
  watch.join();
  largest = std::max(largest.load(), QFileInfo(wal).size());
  for (int s = 0; s < kSavers; ++s) EXPECT_EQ(stored[size_t(s)], kSavesEach);
  EXPECT_GT(readCalls.load(), 0);
  DirectDb direct(GetParam(), url_);
  const qint64 pageSize = direct.Count(QStringLiteral("PRAGMA page_size"));
  // Each save writes a few pages: without checkpoints the WAL would hold all of them.
  const qint64 checkpointSize = 1000 * (pageSize + 24);
  EXPECT_LE(largest.load(), 2 * checkpointSize) << "largest WAL " << largest.load() << " bytes";
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Backends, Snapshot, testing::Values(Backend::SQLite), BackendName);

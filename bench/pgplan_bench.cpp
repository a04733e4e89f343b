// kvr-appserver on PostgreSQL while EFECLIFATPAH grows under a clerk's saves: the calls per
// second of each five-second window of a minute (by default), against the first window.
// A plan that degrades as the table outgrows its statistics shows as a falling rate.
// Each round: a one-row save on a new date, then date mode's GetEfetData of that date and
// GetMaiorApur, as the screen does around a save.
// Usage: pgplan_bench [SECONDS] [CLERKS]   (kvr-appserver is taken from this program's folder)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/lineclient.h"
#include "bench/processes.h"

namespace {

using bench::LineClient;
using bench::AppServer;
using bench::InsertDelta;
using bench::Postgres;
using bench::Request;

using Clock = std::chrono::steady_clock;

QString Iso(const QDate& d) { return d.toString(Qt::ISODate) + "T00:00:00"; }

bool Ok(const std::string& answer) { return answer.find("\"ok\":true") != std::string::npos; }

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 60;
  const int clerks = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 64) : 1;
  constexpr int kWindow = 5;  // seconds
  QTemporaryDir parent(QStringLiteral("/tmp/kvr-pgplan-XXXXXX"));  // reachable by the cluster's user
  if (!parent.isValid()) return 1;
  QFile::setPermissions(parent.path(), QFile::permissions(parent.path()) | QFileDevice::ExeOther | QFileDevice::ExeGroup);
  const QString pgDir = parent.filePath("cluster");
  const Postgres cluster(pgDir, false);
  if (!cluster.Uri()) return 0;
  int rc = 0;
  {
    AppServer server;
    if (!server.Start({"--database", *cluster.Uri(), "--demo", "--log-file", "/dev/null"})) {
      std::printf("kvr-appserver did not start\n");
      return 1;
    }

    const int windows = seconds / kWindow;
    std::vector<std::atomic<long>> calls(size_t(windows) + 1);
    std::atomic<long> saved{0};
    std::atomic<bool> failed{false};
    const Clock::time_point start = Clock::now(), end = start + std::chrono::seconds(windows * kWindow);
    std::vector<std::thread> threads;
    for (int t = 0; t < clerks; ++t) {
      threads.emplace_back([&, t] {
        LineClient c(server.Port());
        c.RoundTrip(Request(0, "rpc.open", {"Kvr21500.rdmEfeFatHosp", "demo", "demo"}));
        // Each clerk its own run of future dates, four diets a date.
        const QDate first = QDate::currentDate().addDays(1 + t * 40000);
        for (long i = 0;; ++i) {
          const QDate date = first.addDays(i / 4);
          const QString dieta = QStringLiteral("000%1").arg(1 + i % 4);
          const bool ok = Ok(c.RoundTrip(Request(1, "SetEfeCliFatPah", InsertDelta(dieta, date, double(i % 90)))));
          const bool read = Ok(c.RoundTrip(Request(2, "GetEfetData",
                                                   {"0001", "00001", "J11222333000181", QJsonObject{{"date", Iso(date)}}, "", "S"})));
          const bool apur = Ok(c.RoundTrip(Request(3, "GetMaiorApur", {"0001", "J11222333000181"})));
          if (!ok || !read || !apur) failed = true;
          ++saved;
          const Clock::time_point now = Clock::now();
          if (now >= end || failed) return;
          calls[size_t((now - start) / std::chrono::seconds(kWindow))] += 3;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    if (failed) {
      std::printf("a call failed\n");
      rc = 1;
    }
    std::printf("kvr-appserver on PostgreSQL, %d clerk(s) saving for %d s, calls per second by %d-second window:\n", clerks,
                windows * kWindow, kWindow);
    const double firstRate = double(calls[0]) / kWindow;
    double lowest = firstRate;
    for (int w = 0; w < windows; ++w) {
      const double rate = double(calls[size_t(w)]) / kWindow;
      lowest = std::min(lowest, rate);
      std::printf("  %3d-%3d s  %8.0f calls/s  %.2f x the first window\n", w * kWindow, (w + 1) * kWindow, rate,
                  firstRate > 0 ? rate / firstRate : 0.0);
    }
    const double lastRate = double(calls[size_t(windows - 1)]) / kWindow;
    std::printf("rows saved: %ld; last window %.2f x the first, lowest %.2f x\n", long(saved), firstRate > 0 ? lastRate / firstRate : 0.0,
                firstRate > 0 ? lowest / firstRate : 0.0);
  }
  return rc;
}

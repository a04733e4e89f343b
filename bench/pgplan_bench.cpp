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

namespace {

using bench::LineClient;
using bench::Request;

using Clock = std::chrono::steady_clock;

QString Iso(const QDate& d) { return d.toString(Qt::ISODate) + "T00:00:00"; }

QJsonArray InsertDelta(const QString& dieta, const QDate& date, double quantidade) {
  const auto str = [](const char* n, int size) { return QJsonObject{{"name", n}, {"type", "string"}, {"size", size}}; };
  const QJsonArray fields{str("CDFILIAL", 4),   str("CDCLIENTE", 21), str("CDDIETPAD", 4),
                          str("DSDIETPAD", 50), str("CDSERVFILI", 5), QJsonObject{{"name", "DTEFETFATPAH"}, {"type", "datetime"}},
                          str("CDFILIFATU", 4), str("NRAPURACFAT", 10), str("DIASEMANA", 8),
                          QJsonObject{{"name", "QTCOMEFATPAH"}, {"type", "float"}}};
  const QJsonArray values{"0001", "J11222333000181", dieta, "Dieta", "00001", Iso(date), QJsonValue::Null, QJsonValue::Null, "Dia",
                          quantidade};
  const QJsonObject row{{"state", "inserted"}, {"values", values}};
  return {QJsonObject{{"packet", QJsonObject{{"fields", fields}, {"rows", QJsonArray{row}}, {"delta", true}}}}};
}

bool Ok(const std::string& answer) { return answer.find("\"ok\":true") != std::string::npos; }

std::filesystem::path Script() {
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "scripts/pg-test-server.sh";
}

std::optional<QString> StartPostgres(const QString& dir) {
  QProcess p;
  p.start("bash", {QString::fromStdString(Script().string()), "start", dir});
  if (!p.waitForFinished(120000) || p.exitCode() != 0) {
    std::printf("PostgreSQL not measured: %s\n", p.readAllStandardError().trimmed().constData());
    return std::nullopt;
  }
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

void StopPostgres(const QString& dir) {
  QProcess p;
  p.start("bash", {QString::fromStdString(Script().string()), "stop", dir});
  p.waitForFinished(120000);
}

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
  const std::optional<QString> uri = StartPostgres(pgDir);
  if (!uri) return 0;
  int rc = 0;
  {
    QProcess server;
    server.setProgram(QCoreApplication::applicationDirPath() + "/kvr-appserver");
    server.setArguments({"--listen", "127.0.0.1:0", "--database", *uri, "--demo", "--log-file", "/dev/null"});
    server.start();
    QByteArray out;
    while (!out.contains('\n') && server.waitForReadyRead(60000)) out += server.readAllStandardOutput();
    const quint16 port = quint16(out.left(out.indexOf('\n')).mid(out.lastIndexOf(':') + 1).toUInt());
    if (port == 0) {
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
        LineClient c(port);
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
    server.terminate();
    if (!server.waitForFinished(30000)) server.kill();
  }
  StopPostgres(pgDir);
  return rc;
}

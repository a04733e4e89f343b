#pragma once
// The programs the server's benchmarks start: kvr-appserver (taken from the benchmark's own
// folder) and a throwaway PostgreSQL cluster (scripts/pg-test-server.sh), each optionally
// pinned to processors given as taskset's list.

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>

namespace bench {

// A program started on the processors `cpus`, or anywhere when empty.
inline std::pair<QString, QStringList> On(const QString& cpus, const QString& program, const QStringList& arguments) {
  if (cpus.isEmpty()) return {program, arguments};
  return {QStringLiteral("taskset"), QStringList{"-c", cpus, program} + arguments};
}

// kvr-appserver listening on a port of loopback that it chose and printed.
class AppServer {
 public:
  bool Start(const QStringList& arguments, const QString& cpus = {}) {
    const auto [program, args] =
        On(cpus, QCoreApplication::applicationDirPath() + "/kvr-appserver", QStringList{"--listen", "127.0.0.1:0"} + arguments);
    process_.start(program, args);
    if (!process_.waitForStarted(10000)) return false;
    QByteArray out;
    while (!out.contains('\n'))
      if (!process_.waitForReadyRead(60000)) return false; else out += process_.readAllStandardOutput();
    port_ = quint16(out.left(out.indexOf('\n')).mid(out.lastIndexOf(':') + 1).toUInt());
    return port_ != 0;
  }
  ~AppServer() { Stop(); }
  // False when it had to be killed, not having stopped within 30 s.
  bool Stop() {
    if (process_.state() == QProcess::NotRunning) return true;
    process_.terminate();
    if (process_.waitForFinished(30000)) return true;
    process_.kill();
    process_.waitForFinished(5000);
    return false;
  }
  quint16 Port() const { return port_; }
  qint64 Pid() const { return process_.processId(); }

 private:
  QProcess process_;
  quint16 port_ = 0;
};

inline QString PgScript() {
  return QString::fromStdString((std::filesystem::path(__FILE__).parent_path().parent_path() / "scripts/pg-test-server.sh").string());
}

// The cluster's URL, or nothing (said on standard output) when it cannot be started.
// `fsync`: the durability of the SQLite runs, or none, for figures that are not the disk's.
inline std::optional<QString> StartPostgres(const QString& dir, bool fsync, const QString& cpus = {}) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  if (fsync) env.insert("KVR_PG_FSYNC", "on");
  p.setProcessEnvironment(env);
  const auto [program, arguments] = On(cpus, "bash", {PgScript(), "start", dir});
  p.start(program, arguments);
  if (!p.waitForFinished(120000) || p.exitCode() != 0) {
    std::printf("PostgreSQL not measured: %s\n", p.readAllStandardError().trimmed().constData());
    return std::nullopt;
  }
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

inline void StopPostgres(const QString& dir) {
  QProcess p;
  p.start("bash", {PgScript(), "stop", dir});
  p.waitForFinished(120000);
}

// A cluster for the length of a scope: Uri() is empty when it could not be started.
class Postgres {
 public:
  Postgres(QString dir, bool fsync, const QString& cpus = {}) : dir_(std::move(dir)), uri_(StartPostgres(dir_, fsync, cpus)) {}
  ~Postgres() {
    if (uri_) StopPostgres(dir_);
  }
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;
  const std::optional<QString>& Uri() const { return uri_; }

 private:
  QString dir_;
  std::optional<QString> uri_;
};

}  // namespace bench

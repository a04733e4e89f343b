// kvr-appserver on PostgreSQL with many clerks, against its floor: the same statements
// driven straight against PostgreSQL by as many connections (libpq, each statement prepared
// by name as the server does, the same session settings), and for comparison through Qt's
// PostgreSQL driver. Each caller alternates GetMaiorApur and date mode's GetEfetData. Blocks
// of a few seconds are interleaved (64 clerks, 64 connections, the same through Qt's driver,
// one clerk; the first two swap places every round), so that a busy machine slows each
// alike; printed: each block's processor time a call of the callers, the server and the
// cluster, and the p10 and median over the rounds of
//  - 64 clerks' calls per second / the 64 connections' (goal >= 0.9);
//  - 64 clerks' p99 / one clerk's p99 (goal <= 3).
// Usage: pgoverlap_bench [ROUNDS] [SECONDS] [CLERKS] [WORKERS] [THREADS] [CALLERS_CPUS SERVER_CPUS
// POSTGRES_CPUS]   (kvr-appserver from this program's folder; WORKERS: its --workers, default
// the cores; THREADS: its --db-connections, default CLERKS; the three lists of processors, as
// taskset takes them, pin the callers of every block, the server and the cluster apart)
#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/lineclient.h"
#include "bench/processes.h"
#include "tests/common/urldb.h"
#include <libpq-fe.h>

namespace {

using bench::LineClient;
using bench::AppServer;
using bench::Postgres;
using bench::Request;

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

const QString kFilial = QStringLiteral("0001"), kCliente = QStringLiteral("J11222333000181"), kServico = QStringLiteral("00001");
const QDate kDate = QDate::currentDate().addDays(-2);

// A caller makes one call of the alternation each time it is invoked; throws nothing, exits on failure.
using Caller = std::function<void(long i)>;

Caller ServerCaller(quint16 port) {
  auto c = std::make_shared<LineClient>(port);
  // Signed in as the demo data's user, before any block is timed.
  if (c->RoundTrip(Request(0, "rpc.open", {"Kvr21500.rdmEfeFatHosp", "demo", "demo"})).find("\"result\":[") == std::string::npos) {
    std::fprintf(stderr, "the demo user did not sign in\n");
    std::exit(1);
  }
  const std::string apur = Request(1, "GetMaiorApur", {kFilial, kCliente});
  const std::string efet =
      Request(2, "GetEfetData", {kFilial, kServico, kCliente, QJsonObject{{"date", kDate.toString(Qt::ISODate) + "T00:00:00"}}, "", "S"});
  return [c, apur, efet](long i) {
    const std::string answer = c->RoundTrip(i % 2 ? efet : apur);
    if (answer.find("\"ok\":true") == std::string::npos) {
      std::fprintf(stderr, "a call failed: %s\n", answer.c_str());
      std::exit(1);
    }
  };
}

// The server's statements of the two calls (appserver/rdmefefathosp.cpp), each prepared once.
class DirectCaller {
 public:
  // libpq: each statement prepared by name and run with its values apart, as the server
  // does; otherwise through Qt's driver.
  DirectCaller(const QString& uri, bool libpq) : db_(uri) {
    if (!db_.IsOpen()) Fail(db_.Db().lastError());
    QSqlQuery set(db_.Db());
    if (!set.exec(QStringLiteral("SET enable_seqscan = off"))) Fail(set.lastError());
    if (libpq) {
      pq_ = *static_cast<PGconn* const*>(db_.Db().driver()->handle().constData());
      PqPrepare("c", "SELECT MAX(DTFIMAPURAC) FROM APURACFAT WHERE CDFILIAL = $1 AND CDCLIENTE = $2");
      PqPrepare("e", "SELECT d.CDDIETPAD, p.DSDIETPAD, e.CDFILIFATU, e.NRAPURACFAT, e.QTCOMEFATPAH"
                     "  FROM SERVDIET d JOIN DIETPAD p ON p.CDDIETPAD = d.CDDIETPAD"
                     "  LEFT JOIN LATERAL (SELECT x.CDFILIFATU, x.NRAPURACFAT, x.QTCOMEFATPAH FROM EFECLIFATPAH x"
                     "   WHERE x.CDFILIAL = d.CDFILIAL AND x.CDCLIENTE = d.CDCLIENTE AND x.CDSERVFILI = d.CDSERVFILI"
                     "    AND x.CDDIETPAD = d.CDDIETPAD AND x.DTEFETFATPAH = $1 LIMIT 1) e ON TRUE"
                     " WHERE d.CDFILIAL = $2 AND d.CDCLIENTE = $3 AND d.CDSERVFILI = $4 ORDER BY d.CDDIETPAD");
      return;
    }
    closure_ = Prepare(db_.Db(), QStringLiteral("SELECT MAX(DTFIMAPURAC) FROM APURACFAT WHERE CDFILIAL = ? AND CDCLIENTE = ?"));
    efet_ = Prepare(db_.Db(), QStringLiteral(
        "SELECT d.CDDIETPAD, p.DSDIETPAD, e.CDFILIFATU, e.NRAPURACFAT, e.QTCOMEFATPAH"
        "  FROM SERVDIET d JOIN DIETPAD p ON p.CDDIETPAD = d.CDDIETPAD"
        "  LEFT JOIN LATERAL (SELECT x.CDFILIFATU, x.NRAPURACFAT, x.QTCOMEFATPAH FROM EFECLIFATPAH x"
        "   WHERE x.CDFILIAL = d.CDFILIAL AND x.CDCLIENTE = d.CDCLIENTE AND x.CDSERVFILI = d.CDSERVFILI"
        "    AND x.CDDIETPAD = d.CDDIETPAD AND x.DTEFETFATPAH = ? LIMIT 1) e ON TRUE"
        " WHERE d.CDFILIAL = ? AND d.CDCLIENTE = ? AND d.CDSERVFILI = ? ORDER BY d.CDDIETPAD"));
  }
  DirectCaller(const DirectCaller&) = delete;
  DirectCaller& operator=(const DirectCaller&) = delete;

  void Call(long i) {
    if (pq_) {
      const QByteArray date = kDate.toString(Qt::ISODate).toUtf8(), f = kFilial.toUtf8(), c = kCliente.toUtf8(), sv = kServico.toUtf8();
      if (i % 2) {
        const char* v[] = {date.constData(), f.constData(), c.constData(), sv.constData()};
        PqRun("e", 4, v, 5);
      }
      const char* v[] = {f.constData(), c.constData()};
      PqRun("c", 2, v, 1);
      return;
    }
    if (i % 2) {
      Run(*efet_, {kDate, kFilial, kCliente, kServico}, 5);
      Run(*closure_, {kFilial, kCliente}, 1);
    } else {
      Run(*closure_, {kFilial, kCliente}, 1);
    }
  }

 private:
  [[noreturn]] static void Fail(const QSqlError& e) {
    std::fprintf(stderr, "PostgreSQL: %s\n", e.text().toUtf8().constData());
    std::exit(1);
  }
  static std::unique_ptr<QSqlQuery> Prepare(QSqlDatabase& db, const QString& sql) {
    auto q = std::make_unique<QSqlQuery>(db);
    q->setForwardOnly(true);
    if (!q->prepare(sql)) Fail(q->lastError());
    return q;
  }
  static void Run(QSqlQuery& q, const QVariantList& params, int columns) {
    for (int k = 0; k < params.size(); ++k) q.bindValue(k, params.at(k));
    if (!q.exec()) Fail(q.lastError());
    while (q.next())
      for (int c = 0; c < columns; ++c) (void)q.value(c);
    q.finish();
  }

  void PqPrepare(const char* name, const char* sql) {
    PGresult* r = PQprepare(pq_, name, sql, 0, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      std::fprintf(stderr, "PostgreSQL: %s\n", PQresultErrorMessage(r));
      std::exit(1);
    }
    PQclear(r);
  }
  void PqRun(const char* name, int n, const char* const* values, int columns) {
    PGresult* r = PQexecPrepared(pq_, name, n, values, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "PostgreSQL: %s\n", PQresultErrorMessage(r));
      std::exit(1);
    }
    for (int row = 0; row < PQntuples(r); ++row)
      for (int c = 0; c < columns; ++c) (void)QString::fromUtf8(PQgetvalue(r, row, c));
    PQclear(r);
  }

  UrlDb db_;  // outlives the statements prepared on it
  std::unique_ptr<QSqlQuery> closure_, efet_;
  PGconn* pq_ = nullptr;
};

struct Block {
  double callsPerSecond = 0, p50 = 0, p99 = 0;
  double cpuSelf = 0, cpuServer = 0, cpuPostgres = 0;  // microseconds of processor time a call
};

// Processor time (user and system, microseconds) of this program, of the server and of the
// cluster's processes, read from /proc.
struct CpuTimes {
  double self = 0, server = 0, postgres = 0;
};
std::atomic<int> serverPid{0}, postmasterPid{0};

// utime + stime of a process, and its parent.
std::pair<double, int> ProcessCpu(int pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return {0, 0};
  char buffer[1024];
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  buffer[n] = 0;
  const char* p = std::strrchr(buffer, ')');  // the command may hold spaces
  if (!p) return {0, 0};
  char state = 0;
  int ppid = 0;
  unsigned long long skip = 0, utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%c %d %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &state, &ppid, &skip, &skip, &skip,
                  &skip, &skip, &skip, &skip, &skip, &skip, &utime, &stime) != 13)
    return {0, 0};
  return {double(utime + stime) * 1e6 / double(sysconf(_SC_CLK_TCK)), ppid};
}

CpuTimes Cpu() {
  CpuTimes t;
  t.self = ProcessCpu(getpid()).first;
  if (serverPid) t.server = ProcessCpu(serverPid).first;
  if (const int postmaster = postmasterPid.load()) {
    t.postgres = ProcessCpu(postmaster).first;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      const auto [cpu, parent] = ProcessCpu(std::atoi(name.c_str()));
      if (parent == postmaster) t.postgres += cpu;
    }
  }
  return t;
}

// Threads that each own one caller (made in the thread) and call in blocks on demand.
class Team {
 public:
  Team(int size, std::function<Caller(int)> make) : latencies_(size_t(size)) {
    for (int t = 0; t < size; ++t)
      threads_.emplace_back([this, t, make] {
        const Caller call = make(t);
        ready_.fetch_add(1);
        int seen = 0;
        long i = 0;
        for (;;) {
          // Asleep between its blocks: a team that polls would take the processors from the one measured.
          generation_.wait(seen);
          seen = generation_.load();
          if (seen < 0) return;
          std::vector<double>& mine = latencies_[size_t(t)];
          mine.clear();
          while (!stop_.load()) {
            const auto t0 = Clock::now();
            call(i++);
            mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          }
          done_.fetch_add(1);
        }
      });
    while (ready_.load() < size) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Team() {
    generation_.store(-1);
    generation_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Block Run(double seconds) {
    stop_.store(false);
    done_.store(0);
    const auto t0 = Clock::now();
    const CpuTimes before = Cpu();
    generation_.fetch_add(1);
    generation_.notify_all();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop_.store(true);
    while (done_.load() < int(threads_.size())) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const CpuTimes after = Cpu();
    std::vector<double> all;
    for (const std::vector<double>& l : latencies_) all.insert(all.end(), l.begin(), l.end());
    const double calls = std::max<double>(1, double(all.size()));
    return {double(all.size()) / elapsed, Percentile(all, 0.5), Percentile(all, 0.99), (after.self - before.self) / calls,
            (after.server - before.server) / calls, (after.postgres - before.postgres) / calls};
  }

 private:
  std::vector<std::vector<double>> latencies_;
  std::vector<std::thread> threads_;
  std::atomic<int> generation_{0}, ready_{0}, done_{0};
  std::atomic<bool> stop_{false};
};

bool PinSelf(const QString& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const QString& part : cpus.split(',', Qt::SkipEmptyParts)) {
    const QStringList range = part.split('-');
    const int first = range.at(0).toInt(), last = range.size() > 1 ? range.at(1).toInt() : first;
    for (int c = first; c <= last && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
  }
  return CPU_COUNT(&set) > 0 && sched_setaffinity(0, sizeof set, &set) == 0;
}

void Report(const char* what, std::vector<double> ratios, const char* goal) {
  std::printf("%s: p10 %.2f, median %.2f (goal %s); rounds:", what, Percentile(ratios, 0.1), Percentile(ratios, 0.5), goal);
  for (const double r : ratios) std::printf(" %.2f", r);
  std::printf("\n");
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const double seconds = argc > 2 ? std::max(0.5, std::atof(argv[2])) : 3;
  const int clerks = argc > 3 ? std::clamp(std::atoi(argv[3]), 2, 150) : 64;
  const int threads = argc > 5 ? std::clamp(std::atoi(argv[5]), 1, 1024) : clerks;
  const int workers = argc > 4 ? std::clamp(std::atoi(argv[4]), 1, 64) : std::clamp(int(std::thread::hardware_concurrency()), 2, 32);
  QTemporaryDir parent(QStringLiteral("/tmp/kvr-pgoverlap-XXXXXX"));  // reachable by the cluster's user
  if (!parent.isValid()) return 1;
  QFile::setPermissions(parent.path(), QFile::permissions(parent.path()) | QFileDevice::ExeOther | QFileDevice::ExeGroup);
  const QString pgDir = parent.filePath("cluster");
  const QString clientCpus = argc > 8 ? QString::fromLocal8Bit(argv[6]) : QString();
  const QString serverCpus = argc > 8 ? QString::fromLocal8Bit(argv[7]) : QString();
  const QString pgCpus = argc > 8 ? QString::fromLocal8Bit(argv[8]) : QString();
  const Postgres cluster(pgDir, true, pgCpus);
  if (!cluster.Uri()) return 0;
  const QString& uri = *cluster.Uri();
  int rc = 0;
  {
    AppServer server;
    if (!server.Start({"--database", uri, "--demo", "--log-file", "/dev/null", "--workers", QString::number(workers),
                       "--db-connections", QString::number(threads)},
                      serverCpus)) {
      std::printf("kvr-appserver did not start\n");
      return 1;
    }
    const quint16 port = server.Port();
    serverPid = int(server.Pid());
    {
      QFile pidFile(pgDir + "/data/postmaster.pid");
      if (pidFile.open(QIODevice::ReadOnly)) postmasterPid = pidFile.readLine().trimmed().toInt();
    }
    if (!clientCpus.isEmpty() && !PinSelf(clientCpus)) {
      std::printf("cannot pin the callers to %s\n", qPrintable(clientCpus));
      return 1;
    }
    std::printf("kvr-appserver on PostgreSQL (%d workers, --db-connections %d): %d rounds of %.1f s blocks\n",
                workers, threads, rounds, seconds);
    if (!clientCpus.isEmpty())
      std::printf("pinned: callers on %s, the server on %s, PostgreSQL on %s\n", qPrintable(clientCpus), qPrintable(serverCpus),
                  qPrintable(pgCpus));
    {
      Team many(clerks, [port](int) { return ServerCaller(port); });
      Team one(1, [port](int) { return ServerCaller(port); });
      const auto directTeam = [&uri, clerks](bool libpq) {
        return std::make_unique<Team>(clerks, [&uri, libpq](int) {
          auto c = std::make_shared<DirectCaller>(uri, libpq);
          return Caller([c](long i) { c->Call(i); });
        });
      };
      const std::unique_ptr<Team> direct = directTeam(true), qt = directTeam(false);
      // A warm-up of each: the server's connections opened, the plans cached.
      many.Run(seconds / 2);
      direct->Run(seconds / 2);
      qt->Run(seconds / 2);
      one.Run(seconds / 4);
      std::vector<double> throughput, throughputQt, tail;
      for (int r = 0; r < rounds; ++r) {
        Block m, d;
        if (r % 2 == 0) {
          m = many.Run(seconds);
          d = direct->Run(seconds);
        } else {
          d = direct->Run(seconds);
          m = many.Run(seconds);
        }
        const Block q = qt->Run(seconds);
        const Block o = one.Run(seconds);
        std::printf("  round %d: %d clerks %.0f calls/s (p50 %.0f us, p99 %.0f us); %d connections %.0f calls/s (p50 %.0f us, "
                    "p99 %.0f us), through Qt's driver %.0f calls/s; one clerk %.0f calls/s (p50 %.0f us, p99 %.0f us)\n",
                    r + 1, clerks, m.callsPerSecond, m.p50, m.p99, clerks, d.callsPerSecond, d.p50, d.p99, q.callsPerSecond,
                    o.callsPerSecond, o.p50, o.p99);
        std::printf("    processor time a call: %d clerks: clerks %.0f us, server %.0f us, PostgreSQL %.0f us; %d connections: "
                    "libpq %.0f us, PostgreSQL %.0f us; through Qt's driver: %.0f us, PostgreSQL %.0f us\n",
                    clerks, m.cpuSelf, m.cpuServer, m.cpuPostgres, clerks, d.cpuSelf, d.cpuPostgres, q.cpuSelf, q.cpuPostgres);
        throughput.push_back(m.callsPerSecond / d.callsPerSecond);
        throughputQt.push_back(m.callsPerSecond / q.callsPerSecond);
        tail.push_back(m.p99 / o.p99);
      }
      const std::string what = std::to_string(clerks) + " clerks' calls/s / " + std::to_string(clerks) + " direct connections'";
      Report(what.c_str(), throughput, ">= 0.9");
      Report((what + " through Qt's driver").c_str(), throughputQt, "-");
      const std::string tailWhat = std::to_string(clerks) + " clerks' p99 / one clerk's p99";
      Report(tailWhat.c_str(), tail, "<= 3");
    }
    if (!server.Stop()) rc = 1;
  }
  return rc;
}

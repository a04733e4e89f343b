// kvr-appserver against baselines measured in the same run, calls and baselines interleaved
// round by round so that a busy machine slows both alike; medians and p99 of each:
//  1. GetMaiorApur over the protocol / a raw TCP ping-pong of the same bytes on loopback;
//  2. a one-row SetEfeCliFatPah / (one fdatasync of a 4 KiB append on the same disk + ping-pong),
//     on the fresh database, and again once SQLite's WAL has restarted (against an fdatasync
//     of a 4 KiB overwrite: the WAL's frames then go over blocks the file already has);
//  each of 1 and 2 also against its floor: a bare server doing only the call's unavoidable
//  work (SQLite's query; one write and fdatasync; SQLite's own BEGIN IMMEDIATE, INSERT,
//  COMMIT), as p10 and medians;
//  3. 32 clerks saving at once on SQLite: save p99 / save p50, and saves/s against one
//  thread committing the same inserts in groups (the ideal group commit);
//  4. 32 clerks mixing reads and saves on SQLite and PostgreSQL, against one clerk alone;
//  5. the server's memory with 1,000 idle, 100 slow and 10 non-reading clients, and a
//     well-behaved clerk's p99 then against its p99 with the server idle;
//  7. a sign-in (right, wrong, unknown and disabled user) against one check of the same
//     hash in this process, and 200 clients signing in at once: a signed-in clerk's p99
//     then against its p99 on the idle server, and the server's memory against the
//     hashing threads' share.
// Usage: appserver_bench [ROUNDS [PARTS]]   (kvr-appserver is taken from this program's folder)
//   PARTS: a comma list of read, save, clerks, abuse, big, signin, mixed (all by default).
//   KVR_BENCH_SERVER_CPUS / KVR_BENCH_CLIENT_CPUS (taskset lists, e.g. "4" or "4-7"): the
//   server and the floors' server threads on the first, this program's calls on the second.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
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

// A taskset list ("4", "4-7", "2,5") as a CPU set; empty when not given.
std::optional<cpu_set_t> CpuList(const char* variable) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return std::nullopt;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const QString& part : QString::fromLatin1(text).split(',')) {
    const QStringList range = part.split('-');
    const int from = range.first().toInt(), to = range.last().toInt();
    for (int cpu = from; cpu <= to; ++cpu) CPU_SET(cpu, &set);
  }
  return set;
}

// Pins the calling thread to the server's processors (the floors' servers run there).
void OnServerCpus() {
  if (const std::optional<cpu_set_t> set = CpuList("KVR_BENCH_SERVER_CPUS"))
    pthread_setaffinity_np(pthread_self(), sizeof *set, &*set);
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}
double Median(const std::vector<double>& v) { return Percentile(v, 0.5); }
double P99(const std::vector<double>& v) { return Percentile(v, 0.99); }

// kB of the process's resident memory now and at its peak, from /proc.
std::pair<long, long> Memory(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  long rss = 0, hwm = 0;
  if (f.open(QIODevice::ReadOnly))
    for (const QByteArray& line : f.readAll().split('\n')) {
      if (line.startsWith("VmRSS:")) rss = line.mid(6).trimmed().split(' ').first().toLong();
      if (line.startsWith("VmHWM:")) hwm = line.mid(6).trimmed().split(' ').first().toLong();
    }
  return {rss, hwm};
}

// Answers every line with a fixed line of the given size: the baseline of one round trip.
// With `work`, runs it for each line before answering: the floor of a server that must do
// that work per call and nothing else.
class EchoServer {
 public:
  explicit EchoServer(size_t answerSize, std::function<void()> work = {}) : answer_(answerSize - 1, 'x'), work_(std::move(work)) {
    answer_ += '\n';
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      OnServerCpus();
      const int fd = ::accept(listen_, nullptr, nullptr);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string buffer;
      char chunk[65536];
      for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, size_t(n));
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
          buffer.erase(0, nl + 1);
          if (work_) work_();
          ::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        }
      }
      ::close(fd);
    });
  }
  ~EchoServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  quint16 Port() const { return port_; }

 private:
  std::string answer_;
  std::function<void()> work_;
  int listen_ = -1;
  quint16 port_ = 0;
  std::thread thread_;
};

// The closure query of GetMaiorApur on the server's own database file through SQLite's C
// API, as the floor's per-call work.
class ClosureQuery {
 public:
  explicit ClosureQuery(const QString& path) {
    if (sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "SELECT MAX(DTFIMAPURAC) FROM APURACFAT WHERE CDFILIAL = ? AND CDCLIENTE = ?", -1, &stmt_,
                           nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "floor query: %s\n", sqlite3_errmsg(db_));
      std::exit(1);
    }
  }
  ~ClosureQuery() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  void Run() {
    sqlite3_bind_text(stmt_, 1, "0001", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt_, 2, "J11222333000181", -1, SQLITE_STATIC);
    if (sqlite3_step(stmt_) != SQLITE_ROW) std::exit(1);
    sqlite3_reset(stmt_);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// SQLite's own one-row save on the server's database file, with the server's settings (WAL,
// synchronous=FULL): BEGIN IMMEDIATE, one bound INSERT, COMMIT. `Group` does `n` such
// inserts in one transaction: the ideal group commit of one writer thread.
class SqliteSave {
 public:
  SqliteSave(const QString& path, int firstDay) : day_(firstDay) {
    if (sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(db_, "BEGIN IMMEDIATE", -1, &begin_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "INSERT INTO EFECLIFATPAH (CDFILIAL, CDCLIENTE, CDSERVFILI, CDDIETPAD, DTEFETFATPAH, QTCOMEFATPAH)"
                           " VALUES ('0001', 'J11222333000181', '00001', '0001', ?, ?)",
                           -1, &insert_, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "save floor: %s\n", sqlite3_errmsg(db_));
      std::exit(1);
    }
    sqlite3_busy_timeout(db_, 30000);
  }
  ~SqliteSave() {
    for (sqlite3_stmt* s : {begin_, commit_, insert_, savepoint_, release_, closure_, audit_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  void Run() { Group(1); }
  void RunAudited() { Group(1, true); }
  // With `asSaved`, each insert as a save writes it in a batch: in a savepoint and with its
  // row of the audit trail, the closure's end read once per transaction.
  void Group(int n, bool asSaved = false) {
    if (asSaved && !savepoint_) prepareSaved();
    step(begin_);
    for (int i = 0; i < n; ++i) {
      const std::string date = QDate(2000, 1, 1).addDays(day_++).toString(Qt::ISODate).toStdString();
      if (asSaved) step(savepoint_);
      if (asSaved && i == 0) {
        sqlite3_bind_text(closure_, 1, "0001", -1, SQLITE_STATIC);
        sqlite3_bind_text(closure_, 2, "J11222333000181", -1, SQLITE_STATIC);
        if (sqlite3_step(closure_) != SQLITE_ROW) std::exit(1);
        sqlite3_reset(closure_);
      }
      sqlite3_bind_text(insert_, 1, date.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert_, 2, 1);
      step(insert_);
      if (asSaved) {
        const std::string now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
        sqlite3_bind_text(audit_, 1, now.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(audit_, 2, date.c_str(), -1, SQLITE_TRANSIENT);
        step(audit_);
        step(release_);
      }
    }
    step(commit_);
  }

 private:
  void step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) {
      std::fprintf(stderr, "save floor: %s\n", sqlite3_errmsg(db_));
      std::exit(1);
    }
    sqlite3_reset(s);
  }
  void prepareSaved() {
    if (sqlite3_prepare_v2(db_, "SAVEPOINT kvr_save", -1, &savepoint_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "RELEASE kvr_save", -1, &release_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "SELECT MAX(DTFIMAPURAC) FROM APURACFAT WHERE CDFILIAL = ? AND CDCLIENTE = ?", -1, &closure_, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "INSERT INTO KVRAUDITORIA (DTHRAUDITORIA, NMUSUARIO, DSENDERECO, IDOPERACAO, CDFILIAL, CDCLIENTE, CDSERVFILI,"
                           " CDDIETPAD, DTEFETFATPAH, QTANTERIOR, QTPOSTERIOR, IDREQUISICAO)"
                           " VALUES (?, 'demo', '127.0.0.1', 'insert', '0001', 'J11222333000181', '00001', '0001', ?, NULL, 1, '2')",
                           -1, &audit_, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "save floor: %s\n", sqlite3_errmsg(db_));
      std::exit(1);
    }
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt *begin_ = nullptr, *commit_ = nullptr, *insert_ = nullptr;
  sqlite3_stmt *savepoint_ = nullptr, *release_ = nullptr, *closure_ = nullptr, *audit_ = nullptr;
  int day_;
};

// One 4 KiB write and fdatasync per call, appending or going round over written blocks.
class SyncedWrites {
 public:
  SyncedWrites(const std::string& path, bool overwrite) : path_(path), overwrite_(overwrite), page_(4096, 'k') {
    fd_ = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (overwrite)
      for (int i = 0; i < kPages; ++i)
        if (::write(fd_, page_.data(), page_.size()) != 4096) std::exit(1);
    if (fd_ < 0 || ::fsync(fd_) != 0) std::exit(1);
  }
  ~SyncedWrites() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  void Run() {
    if (::pwrite(fd_, page_.data(), page_.size(), at_) != 4096 || ::fdatasync(fd_) != 0) std::exit(1);
    at_ += 4096;
    if (overwrite_) at_ %= off_t(kPages) * 4096;
  }

 private:
  static constexpr int kPages = 1024;
  std::string path_;
  bool overwrite_;
  std::vector<char> page_;
  int fd_ = -1;
  off_t at_ = 0;
};

template <typename F>
std::vector<double> Timed(int n, F f) {
  std::vector<double> t;
  t.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    f(i);
    t.push_back(Micros(Clock::now() - t0));
  }
  return t;
}

void Append(std::vector<double>& to, const std::vector<double>& from) { to.insert(to.end(), from.begin(), from.end()); }

// The server measured, its limits out of the way of the rounds that open thousands of
// connections, on the processors of KVR_BENCH_SERVER_CPUS when set.
class Server : public AppServer {
 public:
  bool Start(const QString& database) {
    return AppServer::Start({"--database", database, "--demo", "--log-file", "/dev/null", "--max-connections", "4000",
                             "--max-per-address", "4000", "--open-timeout", "3600"},
                            QString::fromLocal8Bit(qgetenv("KVR_BENCH_SERVER_CPUS")));
  }
};

QJsonObject Date(const QDate& d) { return {{"date", d.toString(Qt::ISODate) + "T00:00:00"}}; }

bool Ok(const std::string& answer) { return answer.find("\"ok\":true") != std::string::npos; }

// Saves until SQLite's WAL file stops growing: it reached the checkpoint size (1,000 pages)
// and the commits after the checkpoint write it again from its start.
void WalWarmUp(LineClient& c, const QDate& from, const QString& wal) {
  qint64 largest = 0;
  int still = 0;
  for (int i = 0; i < 4000 && still < 200; ++i) {
    const std::string a = c.RoundTrip(Request(3, "SetEfeCliFatPah", InsertDelta("0001", from.addDays(i), i)));
    if (!Ok(a)) std::exit(1);
    const qint64 size = QFileInfo(wal).size();
    still = size > largest ? 0 : still + 1;
    largest = std::max(largest, size);
  }
}

// The demo user that --demo makes.
const QJsonArray kSignIn{"Kvr21500.rdmEfeFatHosp", "demo", "demo"};

void Open(LineClient& c) {
  if (c.RoundTrip(Request(0, "rpc.open", kSignIn)).find("\"result\":[") == std::string::npos) {
    std::fprintf(stderr, "sign-in refused\n");
    std::exit(1);
  }
}

// kvr-appserver user ARGS --database URL with `input` on standard input.
bool UserCommand(const QStringList& args, const QString& database, const QByteArray& input) {
  QProcess p;
  p.start(QCoreApplication::applicationDirPath() + "/kvr-appserver", QStringList{"user"} + args + QStringList{"--database", database});
  p.write(input);
  p.closeWriteChannel();
  return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// 7. Sign-ins on a server of their own.
void SignIns(const QString& dir, int rounds) {
  const QString database = "sqlite:" + dir + "/signin.sqlite";
  Server server;
  if (!server.Start(database)) std::exit(1);
  const int n = std::max(20, rounds / 40);
  // Each name fails at most 4 times (the throttle's 5th would answer without a check): a
  // disabled user for every 4 rounds, a new unknown name each round; the right password
  // clears the wrong one's failures.
  for (int u = 0; u * 4 < n; ++u) {
    const QString name = QStringLiteral("desligado%1").arg(u);
    if (!UserCommand({"add", name, "--branches", "0001"}, database, "demo\n") || !UserCommand({"disable", name}, database, {}))
      std::exit(1);
  }
  struct Kind {
    const char* what;
    std::function<QJsonArray(int)> params;
    bool ok;
  };
  const auto as = [](const QString& user, const QString& password) { return QJsonArray{"Kvr21500.rdmEfeFatHosp", user, password}; };
  const Kind kinds[] = {{"right password", [](int) { return kSignIn; }, true},
                        {"wrong password", [&](int) { return as("demo", "errada"); }, false},
                        {"unknown user", [&](int i) { return as(QStringLiteral("ninguem%1").arg(i), "demo"); }, false},
                        {"disabled user", [&](int i) { return as(QStringLiteral("desligado%1").arg(i / 4), "demo"); }, false}};
  std::vector<std::vector<double>> times(std::size(kinds));
  std::vector<double> verify;
  char hash[crypto_pwhash_STRBYTES];
  if (sodium_init() < 0 || crypto_pwhash_str(hash, "demo", 4, 2, size_t(19) << 20) != 0) std::exit(1);
  // Interleaved, each from a connection of its own; the failures stay under the throttle's
  // five a minute by going through a fresh address each time.
  for (int i = 0; i < n; ++i) {
    for (size_t k = 0; k < std::size(kinds); ++k) {
      const std::string line = Request(1, "rpc.open", kinds[k].params(i));
      LineClient c(server.Port(), 0x7f000000u | (2u + uint32_t(i * std::size(kinds) + k) % 16000000u));
      const auto t0 = Clock::now();
      const std::string a = c.RoundTrip(line);
      times[k].push_back(Micros(Clock::now() - t0));
      if ((a.find(kinds[k].ok ? "\"result\":[" : "-32001") == std::string::npos)) {
        std::fprintf(stderr, "sign-in %s: %s\n", kinds[k].what, a.c_str());
        std::exit(1);
      }
    }
    const auto t0 = Clock::now();
    if (crypto_pwhash_str_verify(hash, "demo", 4) != 0) std::exit(1);
    verify.push_back(Micros(Clock::now() - t0));
  }
  std::printf("sign-in (Argon2id, 19 MiB, 2 passes): one hash check in this process: median %.1f ms\n", Median(verify) / 1000);
  for (size_t k = 0; k < std::size(kinds); ++k)
    std::printf("  rpc.open, %-14s: median %.1f ms, p99 %.1f ms = %.2f x the hash check\n", kinds[k].what, Median(times[k]) / 1000,
                P99(times[k]) / 1000, Median(times[k]) / Median(verify));

  // A clerk signed in before, on the idle server and then while 200 clients sign in at once.
  LineClient clerk(server.Port());
  Open(clerk);
  const std::string request = Request(1, "GetMaiorApur", {"0001", "J11222333000181"});
  std::vector<double> idle = Timed(2000, [&](int) { clerk.RoundTrip(request); });
  const long before = Memory(server.Pid()).second;
  std::atomic<int> answered{0};
  std::vector<std::thread> storm;
  const auto s0 = Clock::now();
  for (int t = 0; t < 200; ++t)
    storm.emplace_back([&, t] {
      LineClient c(server.Port(), 0x7f000000u | uint32_t(0x100000 + t));
      Open(c);
      ++answered;
    });
  std::vector<double> busy;
  while (answered.load() < 200) {
    const auto t0 = Clock::now();
    clerk.RoundTrip(request);
    busy.push_back(Micros(Clock::now() - t0));
  }
  const double stormSeconds = std::chrono::duration<double>(Clock::now() - s0).count();
  for (std::thread& t : storm) t.join();
  const auto [rss, hwm] = Memory(server.Pid());
  const int threads = std::clamp(QThread::idealThreadCount() / 4, 1, 4);
  std::printf("200 clients signing in at once: all signed in after %.2f s; a signed-in clerk meanwhile: %zu calls, p50 %.1f us, "
              "p99 %.1f us (idle server: p50 %.1f us, p99 %.1f us); p99 / idle p99 = %.2f (goal <= 2)\n",
              stormSeconds, busy.size(), Median(busy), P99(busy), Median(idle), P99(idle), P99(busy) / P99(idle));
  std::printf("  server peak resident memory %.1f MiB, %.1f MiB above its peak before (the hashing threads' share: %d x 19 MiB = %d MiB)\n",
              double(hwm) / 1024, double(hwm - before) / 1024, threads, threads * 19);
  (void)rss;
}

// Clerks each making `callsEach` calls: three reads and one save (or saves only); the
// latency of every call and of every save.
struct Load {
  double seconds = 0;
  std::vector<double> calls, saves;
  int refused = 0;
};

std::atomic<int> dayCounter{0};

Load Clerks(quint16 port, int clerks, int callsEach, bool savesOnly) {
  std::vector<Load> each(static_cast<size_t>(clerks));
  std::vector<std::thread> threads;
  const QDate base = QDate::currentDate().addDays(1);
  // Signed in before the clock starts: the calls are measured, not the sign-ins.
  std::vector<std::unique_ptr<LineClient>> signedIn;
  for (int t = 0; t < clerks; ++t) {
    signedIn.push_back(std::make_unique<LineClient>(port));
    Open(*signedIn.back());
  }
  const auto t0 = Clock::now();
  for (int t = 0; t < clerks; ++t) {
    threads.emplace_back([&, t] {
      LineClient& c = *signedIn[size_t(t)];
      Load& mine = each[size_t(t)];
      for (int i = 0; i < callsEach; ++i) {
        const bool save = savesOnly || i % 4 == 3;
        std::string line;
        if (save)
          line = Request(i, "SetEfeCliFatPah", InsertDelta("0002", base.addDays(++dayCounter), i));
        else if (i % 4 == 1)
          line = Request(i, "GetEfetData", {"0001", "00001", "J11222333000181", Date(base.addDays(-10)), "", "S"});
        else
          line = Request(i, "GetMaiorApur", {"0001", "J11222333000181"});
        const auto s0 = Clock::now();
        const std::string answer = c.RoundTrip(line);
        const double us = Micros(Clock::now() - s0);
        mine.calls.push_back(us);
        if (save) {
          mine.saves.push_back(us);
          if (!Ok(answer)) ++mine.refused;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  Load all;
  all.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (const Load& l : each) {
    all.calls.insert(all.calls.end(), l.calls.begin(), l.calls.end());
    all.saves.insert(all.saves.end(), l.saves.begin(), l.saves.end());
    all.refused += l.refused;
  }
  return all;
}

void Mixed(const char* name, quint16 port, int callsEach) {
  const Load one = Clerks(port, 1, callsEach * 4, false);
  const Load many = Clerks(port, 32, callsEach, false);
  const double oneRate = double(one.calls.size()) / one.seconds, manyRate = double(many.calls.size()) / many.seconds;
  std::printf("%-10s one clerk: %.0f calls/s, p50 %.0f us, p99 %.0f us\n", name, oneRate, Median(one.calls), P99(one.calls));
  std::printf("%-10s 32 clerks mixed: %.0f calls/s (%.2f x one clerk's rate), p50 %.0f us (%.2f x), p99 %.0f us (%.2f x), "
              "saves p50 %.0f us p99 %.0f us, %d refused\n",
              name, manyRate, manyRate / oneRate, Median(many.calls), Median(many.calls) / Median(one.calls), P99(many.calls),
              P99(many.calls) / P99(one.calls), Median(many.saves), P99(many.saves), many.refused);
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  const QStringList parts = argc > 2 ? QString::fromLatin1(argv[2]).split(',') : QStringList{};
  const auto part = [&parts](const char* name) { return parts.isEmpty() || parts.contains(QLatin1String(name)); };
  if (const std::optional<cpu_set_t> set = CpuList("KVR_BENCH_CLIENT_CPUS")) sched_setaffinity(0, sizeof *set, &*set);
  QTemporaryDir dir(QDir::currentPath() + "/appserver-bench-XXXXXX");  // on the disk being measured
  if (!dir.isValid()) return 1;
  QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFileDevice::ExeOther | QFileDevice::ExeGroup);

  Server sqlite;
  if (!sqlite.Start("sqlite:" + dir.filePath("bench.sqlite"))) {
    std::fprintf(stderr, "kvr-appserver did not start\n");
    return 1;
  }

  const auto [startRss, startHwm] = Memory(sqlite.Pid());
  // 1 and 2, interleaved: a block of calls, a block of ping-pongs, a block of the read
  // floor, a block of saves, a block of fdatasyncs, a block of the save floor, round after
  // round. The floors are in-process servers that do only the unavoidable work of the call
  // between reading the line and answering it: SQLite's own closure query on the same file,
  // or one 4 KiB write and fdatasync.
  LineClient client(sqlite.Port());
  Open(client);
  const std::string request = Request(1, "GetMaiorApur", {"0001", "J11222333000181"});
  const std::string answer = client.RoundTrip(request);
  EchoServer echo(answer.size() + 1);
  LineClient raw(echo.Port());
  ClosureQuery query(dir.filePath("bench.sqlite"));
  EchoServer readFloorServer(answer.size() + 1, [&query] { query.Run(); });
  LineClient readFloor(readFloorServer.Port());
  const int blocks = std::max(5, rounds / 100), block = 100, saveBlock = 20;
  const QDate first = QDate::currentDate().addDays(20000);
  int saveNo = 0;
  const auto save = [&](int i) {
    const std::string a = client.RoundTrip(Request(2, "SetEfeCliFatPah", InsertDelta("0001", first.addDays(saveNo++), i)));
    if (!Ok(a)) {
      std::fprintf(stderr, "save refused: %s\n", a.c_str());
      std::exit(1);
    }
  };
  const auto call = [&](int) { client.RoundTrip(request); };
  const auto pingOnce = [&](int) { raw.RoundTrip(request); };
  // A save's fsync and its floor, on the disk of the database: appending while SQLite's WAL
  // file grows (a fresh database), going over written blocks once the WAL has restarted.
  struct SavePhase {
    std::vector<double> saves, syncs, floor, ping, lite, audited;
  };
  // Dates of the floors' rows: far from the server's saves (from the year 2000).
  int floorDay = 0;
  const auto savePhase = [&](bool overwrite) {
    SavePhase r;
    SyncedWrites probe(dir.filePath("fdatasync.probe").toStdString(), overwrite);
    SyncedWrites floorFile(dir.filePath("floor.probe").toStdString(), overwrite);
    EchoServer saveFloorServer(3, [&floorFile] { floorFile.Run(); });
    LineClient saveFloor(saveFloorServer.Port());
    SqliteSave lite(dir.filePath("bench.sqlite"), floorDay);
    floorDay += blocks * saveBlock;
    EchoServer liteFloorServer(3, [&lite] { lite.Run(); });
    LineClient liteFloor(liteFloorServer.Port());
    // The same with what every save must also write now: its row of the audit trail, after
    // the closure's end is read (and in a savepoint, which costs no I/O).
    SqliteSave liteAudited(dir.filePath("bench.sqlite"), 60000 + floorDay);
    EchoServer auditedFloorServer(3, [&liteAudited] { liteAudited.RunAudited(); });
    LineClient auditedFloor(auditedFloorServer.Port());
    for (int b = 0; b < blocks; ++b) {
      Append(r.lite, Timed(saveBlock, [&](int) { liteFloor.RoundTrip(request); }));
      Append(r.audited, Timed(saveBlock, [&](int) { auditedFloor.RoundTrip(request); }));
      Append(r.saves, Timed(saveBlock, save));
      Append(r.syncs, Timed(saveBlock, [&](int) { probe.Run(); }));
      Append(r.floor, Timed(saveBlock, [&](int) { saveFloor.RoundTrip(request); }));
      Append(r.ping, Timed(saveBlock, pingOnce));
    }
    return r;
  };
  if (part("read")) {
    std::vector<double> rpc, ping, floorReads;
    for (int b = 0; b < blocks; ++b) {
      Append(rpc, Timed(block, call));
      Append(ping, Timed(block, pingOnce));
      Append(floorReads, Timed(block, [&](int) { readFloor.RoundTrip(request); }));
    }
    std::printf("GetMaiorApur: median %.1f us, p99 %.1f us; raw ping-pong of the same bytes (%zu/%zu): median %.1f us, p99 %.1f us\n",
                Median(rpc), P99(rpc), request.size(), answer.size() + 1, Median(ping), P99(ping));
    std::printf("  GetMaiorApur / raw ping-pong = %.2f (goal <= 2; <= 3 is the first bar)\n", Median(rpc) / Median(ping));
    std::printf("  floor: a ping-pong that runs SQLite's closure query per call: median %.1f us = %.2f x the ping-pong; "
                "GetMaiorApur / floor = %.2f\n",
                Median(floorReads), Median(floorReads) / Median(ping), Median(rpc) / Median(floorReads));
    std::printf("  p10: GetMaiorApur %.1f us, floor %.1f us, ping-pong %.1f us; GetMaiorApur / floor: p10 %.2f, median %.2f (goal <= 1.2)\n",
                Percentile(rpc, 0.1), Percentile(floorReads, 0.1), Percentile(ping, 0.1),
                Percentile(rpc, 0.1) / Percentile(floorReads, 0.1), Median(rpc) / Median(floorReads));
  }
  const auto printSaves = [](const char* when, const char* sync, const SavePhase& r) {
    std::printf("one-row save, %s: median %.1f us, p99 %.1f us; fdatasync of a 4 KiB %s: median %.1f us, p99 %.1f us\n", when,
                Median(r.saves), P99(r.saves), sync, Median(r.syncs), P99(r.syncs));
    std::printf("  one-row save / (fdatasync of 4 KiB + ping-pong) = %.2f (goal <= 1.5)\n",
                Median(r.saves) / (Median(r.syncs) + Median(r.ping)));
    std::printf("  floor: a ping-pong that writes and fdatasyncs 4 KiB per call: median %.1f us = %.2f x (fdatasync + ping-pong); "
                "save / floor = %.2f\n",
                Median(r.floor), Median(r.floor) / (Median(r.syncs) + Median(r.ping)), Median(r.saves) / Median(r.floor));
    std::printf("  SQLite's save floor (a ping-pong that runs BEGIN IMMEDIATE, one INSERT, COMMIT): p10 %.1f us, median %.1f us; "
                "save p10 %.1f us; save / SQLite's floor: p10 %.2f, median %.2f (goal <= 1.1)\n",
                Percentile(r.lite, 0.1), Median(r.lite), Percentile(r.saves, 0.1), Percentile(r.saves, 0.1) / Percentile(r.lite, 0.1),
                Median(r.saves) / Median(r.lite));
    std::printf("  the same floor with the save's audit row and closure read: p10 %.1f us, median %.1f us; save / that floor: "
                "p10 %.2f, median %.2f\n",
                Percentile(r.audited, 0.1), Median(r.audited), Percentile(r.saves, 0.1) / Percentile(r.audited, 0.1),
                Median(r.saves) / Median(r.audited));
  };
  if (part("save")) {
    printSaves("fresh database", "append", savePhase(false));
    // The same once the server has run a while: SQLite's WAL reached its checkpoint size and
    // restarted, so that a commit writes over blocks the WAL file already has.
    WalWarmUp(client, first.addDays(saveNo), dir.filePath("bench.sqlite-wal"));
    saveNo += 4000;
    printSaves("WAL restarted", "overwrite", savePhase(true));
  }

  // 3. Saves only, 32 clerks at once.
  if (part("clerks")) {
    // Interleaved with its floor: one thread committing the same inserts 16 to a transaction.
    // With one save in flight per clerk, while one group commits the other clerks' saves
    // form the next: two groups of 16 alternate at best.
    // Two floors: the bare inserts, and the same statements the saves of a batch run in the
    // writer's transaction (each one's savepoint, insert and audit row; the closure's end).
    std::vector<double> served, ideal, idealSaved;
    SqliteSave lite(dir.filePath("bench.sqlite"), 20000);
    Load l;
    const auto groupRate = [&](bool asSaved) {
      const auto t0 = Clock::now();
      const int groups = std::max(20, rounds / 200);
      for (int g = 0; g < groups; ++g) lite.Group(16, asSaved);
      return 16.0 * groups / std::chrono::duration<double>(Clock::now() - t0).count();
    };
    for (int b = 0; b < 5; ++b) {
      l = Clerks(sqlite.Port(), 32, std::max(20, rounds / 200), true);
      served.push_back(double(l.saves.size()) / l.seconds);
      ideal.push_back(groupRate(false));
      idealSaved.push_back(groupRate(true));
    }
    std::printf("SQLite     32 clerks saving: %.0f saves/s (median of 5 blocks), p50 %.0f us, p99 %.0f us; save p99 / save p50 = %.2f (goal <= 5)\n",
                Median(served), Median(l.saves), P99(l.saves), P99(l.saves) / Median(l.saves));
    std::vector<double> ratio, ratioSaved;
    for (size_t i = 0; i < served.size(); ++i) {
      ratio.push_back(served[i] / ideal[i]);
      ratioSaved.push_back(served[i] / idealSaved[i]);
    }
    std::printf("  floor: one thread committing the same inserts 16 to a transaction: %.0f saves/s (median); "
                "clerks / ideal group commit: median %.2f, lowest %.2f (goal >= 0.95)\n",
                Median(ideal), Median(ratio), *std::min_element(ratio.begin(), ratio.end()));
    std::printf("  floor: the same with each insert's savepoint and audit row and the closure read, as a batch's: %.0f saves/s (median); "
                "clerks / that floor: median %.2f, lowest %.2f\n",
                Median(idealSaved), Median(ratioSaved), *std::min_element(ratioSaved.begin(), ratioSaved.end()));
  }

  // 5. Abuse: idle, slow and non-reading clients; a well-behaved clerk before and during.
  if (part("abuse")) {
    const auto clerkP99 = [&] {
      std::vector<double> t;
      for (int i = 0; i < 2000; ++i) {
        const auto t0 = Clock::now();
        client.RoundTrip(request);
        t.push_back(Micros(Clock::now() - t0));
      }
      return std::pair{Median(t), P99(t)};
    };
    const auto [idleMedian, idleP99] = clerkP99();
    std::vector<std::unique_ptr<LineClient>> idle, slow, deaf;
    for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<LineClient>(sqlite.Port()));
    for (int i = 0; i < 100; ++i) slow.push_back(std::make_unique<LineClient>(sqlite.Port()));
    const std::string pipelined = [&] {
      std::string s = Request(0, "rpc.open", kSignIn);
      for (int i = 0; i < 2000; ++i) s += Request(i, "GetEfetData", {"0001", "00001", "J11222333000181", Date(QDate::currentDate().addDays(-10)), "0001", "N"});
      return s;
    }();
    for (int i = 0; i < 10; ++i) {
      deaf.push_back(std::make_unique<LineClient>(sqlite.Port()));
      deaf.back()->SendNoWait(pipelined);
    }
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
      const std::string partial = R"({"jsonrpc":"2.0","id":1,"method":"GetMaiorApur","params":["0001",")";
      for (size_t i = 0; trickling; i = (i + 1) % partial.size()) {
        for (auto& c : slow) c->SendNoWait(partial.substr(i, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto [busyMedian, busyP99] = clerkP99();
    const auto [rss, hwm] = Memory(sqlite.Pid());
    trickling = false;
    trickle.join();
    std::printf("1,000 idle + 100 slow + 10 non-reading clients: server resident %ld kB (at start %ld kB, peak so far %ld kB)\n",
                rss, startRss, hwm);
    std::printf("  well-behaved clerk: p50 %.1f us, p99 %.1f us (idle server: p50 %.1f us, p99 %.1f us); p99 / idle p99 = %.2f (goal <= 2)\n",
                busyMedian, busyP99, idleMedian, idleP99, busyP99 / idleP99);
  }

  // 6. One request of 64 MiB (a delta far over the row limit, refused once read): the
  // server's peak memory above what it held, against the request's bytes.
  if (part("big")) {
    Server big;
    if (!big.Start("sqlite:" + dir.filePath("big.sqlite"))) return 1;
    const std::string row = R"({"state":"inserted","values":["0001","J11222333000181","0001","Dieta","00001","2030-01-01T00:00:00",null,null,"Dia",1]})";
    std::string line = Request(1, "SetEfeCliFatPah", InsertDelta("0001", QDate(2030, 1, 1), 1));
    const size_t at = line.find("\"rows\":[") + 8;
    std::string rows;
    while (line.size() + rows.size() < 64u * 1024 * 1024 - 1024) rows += row + ',';
    line.insert(at, rows);
    LineClient c(big.Port());
    Open(c);
    const long before = Memory(big.Pid()).first;
    const std::string a = c.RoundTrip(line);
    const long peak = Memory(big.Pid()).second;
    std::printf("one request of %.1f MiB: server peak resident memory %.1f MiB above the %.1f MiB it held = %.2f x the request (%s)\n",
                double(line.size()) / 1048576, double(peak - before) / 1024, double(before) / 1024,
                double(peak - before) * 1024 / double(line.size()), Ok(a) ? "stored" : "refused");
  }

  if (part("signin")) SignIns(dir.path(), rounds);

  // 4. Mixed load.
  const int callsEach = std::max(8, rounds / 20);
  if (!part("mixed")) {
    std::printf("kvr-appserver on SQLite: peak resident memory %ld kB (at start %ld kB)\n", Memory(sqlite.Pid()).second, startHwm);
    return 0;
  }
  Mixed("SQLite", sqlite.Port(), callsEach);
  QTemporaryDir pgParent(QStringLiteral("/tmp/kvr-bench-pg-XXXXXX"));  // reachable by the cluster's user
  QFile::setPermissions(pgParent.path(), QFile::permissions(pgParent.path()) | QFileDevice::ExeOther | QFileDevice::ExeGroup);
  const QString pgDir = pgParent.filePath("cluster");
  const Postgres cluster(pgDir, true);  // the same durability as the SQLite runs
  if (cluster.Uri()) {
    Server pg;
    if (pg.Start(*cluster.Uri())) Mixed("PostgreSQL", pg.Port(), callsEach);
  }
  std::printf("kvr-appserver on SQLite: peak resident memory %ld kB (at start %ld kB)\n", Memory(sqlite.Pid()).second, startHwm);
  return 0;
}

// kvr-appserver against baselines measured in the same run:
//  1. GetMaiorApur over the protocol vs a raw TCP ping-pong of the same sizes on loopback;
//  2. a one-row SetEfeCliFatPah vs one fdatasync of a 4 KiB write on the same disk;
//  3. throughput of 32 connections mixing reads and saves, on SQLite and PostgreSQL.
// Usage: appserver_bench [ROUNDS]   (kvr-appserver is taken from this program's folder)
#include <arpa/inet.h>
#include <fcntl.h>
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

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A blocking loopback client that sends a line and reads one back.
class LineClient {
 public:
  explicit LineClient(quint16 port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect");
      std::exit(1);
    }
  }
  ~LineClient() { ::close(fd_); }
  std::string RoundTrip(const std::string& line) {
    for (size_t done = 0; done < line.size();) {
      const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n <= 0) std::exit(1);
      done += size_t(n);
    }
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string answer = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return answer;
      }
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) std::exit(1);
      buffer_.append(chunk, size_t(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// Answers every line with a fixed line of the given size: the baseline of one round trip.
class EchoServer {
 public:
  explicit EchoServer(size_t answerSize) : answer_(answerSize - 1, 'x') {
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
  int listen_ = -1;
  quint16 port_ = 0;
  std::thread thread_;
};

class Server {
 public:
  bool Start(const QString& database) {
    process_.setProgram(QCoreApplication::applicationDirPath() + "/kvr-appserver");
    process_.setArguments({"--listen", "127.0.0.1:0", "--database", database, "--demo", "--log-file", "/dev/null"});
    process_.start();
    if (!process_.waitForStarted(10000)) return false;
    QByteArray out;
    while (!out.contains('\n'))
      if (!process_.waitForReadyRead(60000)) return false; else out += process_.readAllStandardOutput();
    port_ = quint16(out.left(out.indexOf('\n')).mid(out.lastIndexOf(':') + 1).toUInt());
    return port_ != 0;
  }
  ~Server() {
    process_.terminate();
    if (!process_.waitForFinished(30000)) process_.kill();
  }
  quint16 Port() const { return port_; }

 private:
  QProcess process_;
  quint16 port_ = 0;
};

std::string Request(int id, const QString& method, const QJsonArray& params) {
  return QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}})
             .toJson(QJsonDocument::Compact)
             .toStdString() +
         '\n';
}

QJsonObject Date(const QDate& d) { return {{"date", d.toString(Qt::ISODate) + "T00:00:00"}}; }

// A one-row delta inserting a count of client J, service 00001, on a future date.
QJsonArray InsertDelta(const QString& dieta, const QDate& date, double quantidade) {
  const auto str = [](const char* n, int size) { return QJsonObject{{"name", n}, {"type", "string"}, {"size", size}}; };
  const QJsonArray fields{str("CDFILIAL", 4),   str("CDCLIENTE", 21), str("CDDIETPAD", 4),
                          str("DSDIETPAD", 50), str("CDSERVFILI", 5), QJsonObject{{"name", "DTEFETFATPAH"}, {"type", "datetime"}},
                          str("CDFILIFATU", 4), str("NRAPURACFAT", 10), str("DIASEMANA", 8),
                          QJsonObject{{"name", "QTCOMEFATPAH"}, {"type", "float"}}};
  const QJsonArray values{"0001", "J11222333000181", dieta, "Dieta", "00001", date.toString(Qt::ISODate) + "T00:00:00",
                          QJsonValue::Null, QJsonValue::Null, "Dia", quantidade};
  const QJsonObject row{{"state", "inserted"}, {"values", values}};
  return {QJsonObject{{"packet", QJsonObject{{"fields", fields}, {"rows", QJsonArray{row}}, {"delta", true}}}}};
}

bool Ok(const std::string& answer) { return answer.find("\"ok\":true") != std::string::npos; }

void Open(LineClient& c) { c.RoundTrip(Request(0, "rpc.open", {"Kvr21500.rdmEfeFatHosp"})); }

// One 4 KiB write and fdatasync: appending (as a WAL commit does) or overwriting in place.
double FdatasyncMedian(const QString& dir, int rounds, bool append) {
  const std::string path = (dir + "/fdatasync.probe").toStdString();
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  std::vector<char> block(4096, 'k');
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const off_t at = append ? off_t(i) * 4096 : 0;
    const auto t0 = Clock::now();
    if (::pwrite(fd, block.data(), block.size(), at) != 4096 || ::fdatasync(fd) != 0) std::exit(1);
    times.push_back(Micros(Clock::now() - t0));
  }
  ::close(fd);
  ::unlink(path.c_str());
  return Median(times);
}

// 32 connections, each alternating three reads and one save, for a fixed number of calls.
void Throughput(const char* name, quint16 port, int callsEach) {
  constexpr int kConnections = 32;
  std::atomic<int> saves{0}, refused{0};
  std::vector<std::thread> threads;
  const QDate base = QDate::currentDate().addDays(1);
  const auto t0 = Clock::now();
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([&, t] {
      LineClient c(port);
      Open(c);
      for (int i = 0; i < callsEach; ++i) {
        if (i % 4 == 3) {
          const QDate date = base.addDays(t * callsEach + i);
          if (Ok(c.RoundTrip(Request(i, "SetEfeCliFatPah", InsertDelta("0002", date, i)))))
            ++saves;
          else
            ++refused;
        } else if (i % 4 == 1) {
          c.RoundTrip(Request(i, "GetEfetData", {"0001", "00001", "J11222333000181", Date(base.addDays(-10)), "", "S"}));
        } else {
          c.RoundTrip(Request(i, "GetMaiorApur", {"0001", "J11222333000181"}));
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const int calls = kConnections * callsEach;
  std::printf("%-10s 32 connections: %d calls in %.2f s = %.0f calls/s, %.0f saves/s (%d refused)\n", name, calls, seconds,
              calls / seconds, saves / seconds, refused.load());
}

std::optional<QString> StartPostgres(const QString& dir) {
  const std::filesystem::path script = std::filesystem::path(__FILE__).parent_path().parent_path() / "scripts/pg-test-server.sh";
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KVR_PG_FSYNC", "on");  // the same durability as the SQLite runs
  p.setProcessEnvironment(env);
  p.start("bash", {QString::fromStdString(script.string()), "start", dir});
  if (!p.waitForFinished(120000) || p.exitCode() != 0) {
    std::printf("PostgreSQL not measured: %s\n", p.readAllStandardError().trimmed().constData());
    return std::nullopt;
  }
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

void StopPostgres(const QString& dir) {
  const std::filesystem::path script = std::filesystem::path(__FILE__).parent_path().parent_path() / "scripts/pg-test-server.sh";
  QProcess p;
  p.start("bash", {QString::fromStdString(script.string()), "stop", dir});
  p.waitForFinished(120000);
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  QTemporaryDir dir(QDir::currentPath() + "/appserver-bench-XXXXXX");  // on the disk being measured
  if (!dir.isValid()) return 1;
  QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFileDevice::ExeOther | QFileDevice::ExeGroup);

  Server sqlite;
  if (!sqlite.Start("sqlite:" + dir.filePath("bench.sqlite"))) {
    std::fprintf(stderr, "kvr-appserver did not start\n");
    return 1;
  }

  // 1. GetMaiorApur vs a ping-pong of the same request and answer sizes.
  LineClient client(sqlite.Port());
  Open(client);
  const std::string request = Request(1, "GetMaiorApur", {"0001", "J11222333000181"});
  const std::string answer = client.RoundTrip(request);
  std::vector<double> rpc;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    client.RoundTrip(request);
    rpc.push_back(Micros(Clock::now() - t0));
  }
  EchoServer echo(answer.size() + 1);
  std::vector<double> ping;
  {
    LineClient raw(echo.Port());
    for (int i = 0; i < rounds; ++i) {
      const auto t0 = Clock::now();
      raw.RoundTrip(request);
      ping.push_back(Micros(Clock::now() - t0));
    }
  }
  const double rpcMedian = Median(rpc), pingMedian = Median(ping);
  std::printf("GetMaiorApur median %.1f us; raw ping-pong (%zu/%zu bytes) %.1f us; ratio %.2f (goal <= 3)\n", rpcMedian,
              request.size(), answer.size() + 1, pingMedian, rpcMedian / pingMedian);

  // 2. One-row save vs one fdatasync of 4 KiB.
  const int saveRounds = std::max(10, rounds / 10);
  std::vector<double> saves;
  const QDate first = QDate::currentDate().addDays(1);
  for (int i = 0; i < saveRounds; ++i) {
    const std::string line = Request(2, "SetEfeCliFatPah", InsertDelta("0001", first.addDays(i), i));
    const auto t0 = Clock::now();
    const std::string a = client.RoundTrip(line);
    saves.push_back(Micros(Clock::now() - t0));
    if (!Ok(a)) {
      std::fprintf(stderr, "save refused: %s\n", a.c_str());
      return 1;
    }
  }
  const double saveMedian = Median(saves);
  const double appendSync = FdatasyncMedian(dir.path(), saveRounds, true);
  const double overwriteSync = FdatasyncMedian(dir.path(), saveRounds, false);
  std::printf("SetEfeCliFatPah (1 row) median %.1f us; fdatasync of a 4 KiB append %.1f us (in place %.1f us)\n", saveMedian,
              appendSync, overwriteSync);
  std::printf("  save / (2 x fdatasync + ping-pong) = %.2f with the append (goal <= 1), %.2f with the in-place write\n",
              saveMedian / (2 * appendSync + pingMedian), saveMedian / (2 * overwriteSync + pingMedian));

  // 3. Throughput.
  const int callsEach = std::max(8, rounds / 20);
  Throughput("SQLite", sqlite.Port(), callsEach);
  QTemporaryDir pgParent(QStringLiteral("/tmp/kvr-bench-pg-XXXXXX"));  // reachable by the cluster's user
  QFile::setPermissions(pgParent.path(), QFile::permissions(pgParent.path()) | QFileDevice::ExeOther | QFileDevice::ExeGroup);
  const QString pgDir = pgParent.filePath("cluster");
  if (const std::optional<QString> uri = StartPostgres(pgDir)) {
    {
      Server pg;
      if (pg.Start(*uri)) Throughput("PostgreSQL", pg.Port(), callsEach);
    }
    StopPostgres(pgDir);
  }
  return 0;
}

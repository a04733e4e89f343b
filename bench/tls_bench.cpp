// GetMaiorApur over TLS against the same call in plain text, on two kvr-appserver processes
// over the same SQLite file, blocks of calls interleaved so that a busy machine slows both
// alike: per block the ratio of the medians, then the p10 and the median of those ratios.
// Beside it, what a connection costs: a full handshake against a resumed session.
// Usage: tls_bench [BLOCKS] [CLIENT_CPU SERVER_CPU]   (default 100 blocks, unpinned; with the
// two processors, the client runs on the first and both servers on the second)
// (kvr-appserver is taken from this program's folder)
#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/processes.h"
#include "tests/common/testcerts.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}
double Median(const std::vector<double>& v) { return Percentile(v, 0.5); }

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "tls_bench: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

int Connect(quint16 port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
  return fd;
}

// A blocking client, plain or through OpenSSL, that sends a line and reads one back.
class Client {
 public:
  Client(quint16 port, SSL_CTX* tls, SSL_SESSION* resume = nullptr) : fd_(Connect(port)) {
    if (!tls) return;
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set1_host(ssl_, "localhost");
    if (resume) SSL_set_session(ssl_, resume);
    if (SSL_connect(ssl_) != 1) Die("handshake");
  }
  ~Client() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  bool Resumed() const { return ssl_ && SSL_session_reused(ssl_) == 1; }
  SSL_SESSION* Session() const { return SSL_get1_session(ssl_); }

  std::string RoundTrip(const std::string& line) {
    if (ssl_ ? SSL_write(ssl_, line.data(), int(line.size())) != int(line.size())
             : ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size()))
      Die("send");
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string answer = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return answer;
      }
      char chunk[65536];
      const long n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : long(::recv(fd_, chunk, sizeof chunk, 0));
      if (n <= 0) Die("receive");
      buffer_.append(chunk, size_t(n));
    }
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

const std::string kOpen = R"({"jsonrpc":"2.0","id":0,"method":"rpc.open","params":["Kvr21500.rdmEfeFatHosp","demo","demo"]})" "\n";
const std::string kCall = R"({"jsonrpc":"2.0","id":1,"method":"GetMaiorApur","params":["0001","J11222333000181"]})" "\n";

template <typename F>
std::vector<double> Timed(int n, F f) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    f();
    t.push_back(Micros(Clock::now() - t0));
  }
  return t;
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  const int blocks = argc > 1 ? std::max(5, std::atoi(argv[1])) : 100;
  const QString serverCpu = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
  if (argc > 3) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(std::atoi(argv[2]), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) Die("cannot pin the client");
  }
  QTemporaryDir dir;
  if (!dir.isValid()) return 1;
  TestCa ca(dir.path(), "bench");
  const TestCertFiles cert = ca.Issue("server", {"localhost", "127.0.0.1"});
  if (cert.cert.isEmpty()) Die("no certificate");
  const QString db = "sqlite:" + dir.filePath("bench.sqlite");
  bench::AppServer plain, tls;
  if (!plain.Start({"--log-file", "/dev/null", "--database", db, "--demo"}, serverCpu) ||
      !tls.Start({"--log-file", "/dev/null", "--database", db, "--tls-cert", cert.cert, "--tls-key", cert.key}, serverCpu))
    Die("kvr-appserver did not start");

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, QFile::encodeName(ca.CaFile()).constData(), nullptr) != 1) Die("CA");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  // A client's usual order: this machine's OpenSSL settings put P-384 first, whose key
  // exchange alone costs more than the rest of a handshake.
  SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384");
  // A record read in one recv, as a client that buffers its socket (QSslSocket) does.
  SSL_CTX_set_read_ahead(ctx, 1);

  // 1. Calls on connections already open.
  Client plainClient(plain.Port(), nullptr), tlsClient(tls.Port(), ctx);
  plainClient.RoundTrip(kOpen);
  tlsClient.RoundTrip(kOpen);
  if (plainClient.RoundTrip(kCall) != tlsClient.RoundTrip(kCall)) Die("the two servers answer differently");
  const int block = 100;
  std::vector<double> plainAll, tlsAll, ratios;
  for (int b = 0; b < blocks; ++b) {
    const std::vector<double> p = Timed(block, [&] { plainClient.RoundTrip(kCall); });
    const std::vector<double> t = Timed(block, [&] { tlsClient.RoundTrip(kCall); });
    ratios.push_back(Median(t) / Median(p));
    plainAll.insert(plainAll.end(), p.begin(), p.end());
    tlsAll.insert(tlsAll.end(), t.begin(), t.end());
  }
  std::printf("GetMaiorApur on an open connection: TLS median %.1f us, p99 %.1f us; plain text median %.1f us, p99 %.1f us\n",
              Median(tlsAll), Percentile(tlsAll, 0.99), Median(plainAll), Percentile(plainAll, 0.99));
  std::printf("  TLS / plain text, per block of %d: p10 %.2f, median %.2f (goal <= 1.3), over %d blocks\n", block,
              Percentile(ratios, 0.1), Median(ratios), blocks);

  // 2. A connection each time: connect, handshake, rpc.open and one call, then close;
  // full handshakes, resumed sessions and plain text interleaved.
  SSL_SESSION* session = tlsClient.Session();
  std::vector<double> full, resumed, fresh;
  int notResumed = 0;
  for (int b = 0; b < blocks; ++b) {
    const auto timed = Timed(10, [&] {
      Client c(tls.Port(), ctx);
      c.RoundTrip(kOpen);
      c.RoundTrip(kCall);
    });
    full.insert(full.end(), timed.begin(), timed.end());
    for (int i = 0; i < 10; ++i) {
      const auto t0 = Clock::now();
      Client c(tls.Port(), ctx, session);
      c.RoundTrip(kOpen);
      c.RoundTrip(kCall);
      resumed.push_back(Micros(Clock::now() - t0));
      if (!c.Resumed()) ++notResumed;
      SSL_SESSION_free(session);
      session = c.Session();  // the ticket of this connection, for the next
    }
    const auto p = Timed(10, [&] {
      Client c(plain.Port(), nullptr);
      c.RoundTrip(kOpen);
      c.RoundTrip(kCall);
    });
    fresh.insert(fresh.end(), p.begin(), p.end());
  }
  SSL_SESSION_free(session);
  std::printf("a connection (connect, handshake, rpc.open, GetMaiorApur, close): full handshake median %.0f us; "
              "session resumed %.0f us (%d of %zu not resumed); plain text %.0f us\n",
              Median(full), Median(resumed), notResumed, resumed.size(), Median(fresh));
  SSL_CTX_free(ctx);
  return notResumed == 0 ? 0 : 1;
}

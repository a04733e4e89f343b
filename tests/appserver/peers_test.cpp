// Every peer served while others abuse the server: the memory of all connections' buffers
// bounded together, connections per address capped, and a deadline to open the object.
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "fixture.h"

using namespace demo;

namespace {

const QHostAddress kAttacker(QStringLiteral("127.0.0.2"));
const QHostAddress kClerk(QStringLiteral("127.0.0.3"));

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr qint64 kSanitizerFactor = 4;  // shadow memory and the freed blocks held back
#else
constexpr qint64 kSanitizerFactor = 1;
#endif

QByteArray Call(int id, const QString& method, const QJsonArray& params) {
  return QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}})
             .toJson(QJsonDocument::Compact) +
         '\n';
}

// A raw socket from `from`, non-blocking once connected; -1 when the connection failed.
int ConnectFrom(const QHostAddress& from, quint16 port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(from.toIPv4Address());
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// What a non-blocking socket holds to read: 0 when the server closed it, -1 when nothing came.
qsizetype Receive(int fd, QByteArray* into = nullptr) {
  char buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n > 0 && into) into->append(buffer, qsizetype(n));
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
  return qsizetype(n);
}

struct Memory {
  qint64 rssKb = 0, hwmKb = 0;
};
Memory MemoryOf(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  Memory m;
  if (!status.open(QIODevice::ReadOnly)) return m;
  for (const QByteArray& line : status.readAll().split('\n')) {
    const QList<QByteArray> f = line.simplified().split(' ');
    if (f.size() < 2) continue;
    if (f[0] == "VmRSS:") m.rssKb = f[1].toLongLong();
    if (f[0] == "VmHWM:") m.hwmKb = f[1].toLongLong();
  }
  return m;
}

// Enough descriptors for an attack of a thousand connections.
void RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

class Peers : public AppServerTest {
 protected:
  // A clerk from another address: connects, opens, reads, leaves; false when any step fails.
  bool ClerkServed(quint16 port, QString& failure) {
    RpcClient c;
    if (!c.Connect(port, kClerk)) {
      failure = QStringLiteral("no connection");
      return false;
    }
    c.SendRaw(Call(1, "rpc.open", OpenParams()) + Call(2, "GetMaiorApur", {kFilial, kClienteJ}));
    for (int id = 1; id <= 2; ++id) {
      const std::optional<QJsonObject> answer = c.ReadAnswer(10000);
      if (!answer || answer->value("id").toInt() != id || answer->contains("error")) {
        failure = answer ? QString::fromUtf8(QJsonDocument(*answer).toJson(QJsonDocument::Compact)) : QStringLiteral("no answer");
        return false;
      }
    }
    return true;
  }

  QString LogPath() const { return dir_.filePath(QStringLiteral("peers.log")); }
  QByteArray Log() const {
    QFile f(LogPath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
};

TEST_P(Peers, UnfinishedMessagesHoldNoMoreThanTheBoundWhileAClerkIsServed) {
  // Sixty messages of 16 MiB that never end: close to a GiB held without the bound.
  constexpr qint64 kBound = 16LL << 20, kEach = 16LL << 20;
  constexpr int kAttackers = 60;
  // Held for the whole test: neither the deadline to open nor the message timeout cuts them.
  auto server = StartServer({"--max-buffered", QString::number(kBound), "--open-timeout", "600", "--message-timeout", "600",
                             "--log-file", LogPath()});
  ASSERT_TRUE(server);
  RpcClient clerk;
  ASSERT_TRUE(clerk.Connect(server->Port(), kClerk));
  clerk.Open();
  const auto serving = [&] { return Rows(clerk.Payload("GetMaiorApur", {kFilial, kClienteJ})).size() == 1; };
  ASSERT_TRUE(serving());
  const Memory before = MemoryOf(server->Pid());
  ASSERT_GT(before.hwmKb, 0);

  // From sixty addresses, as many machines would, each signed in (a peer that has not
  // signed in is cut off at 64 KiB): what a clerk's stolen password would allow.
  const QByteArray open =
      QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "rpc.open"}, {"params", OpenParams()}}).toJson(QJsonDocument::Compact) +
      '\n';
  std::vector<int> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    const int fd = ConnectFrom(QHostAddress(QStringLiteral("127.0.1.%1").arg(10 + i)), server->Port());
    ASSERT_GE(fd, 0) << i;
    attackers.push_back(fd);
    ASSERT_EQ(::send(fd, open.constData(), size_t(open.size()), MSG_NOSIGNAL), open.size());
  }
  for (int i = 0; i < kAttackers; ++i) {
    QByteArray answer;
    QElapsedTimer waited;
    waited.start();
    while (!answer.contains('\n') && waited.elapsed() < 60000)
      if (Receive(attackers[i], &answer) < 0) QThread::msleep(5);
    ASSERT_TRUE(answer.contains("\"result\":[")) << i << ": " << answer.toStdString();
  }
  QByteArray chunk = R"({"jsonrpc":"2.0","id":1,"method":"SetEfeCliFatPah","params":[")";
  const qint64 prefix = chunk.size();
  chunk += QByteArray(1 << 20, 'x');
  std::vector<qint64> sent(kAttackers, 0);
  std::vector<int> blockedRounds(kAttackers, 0);
  // Each round the attackers send what the server takes and the clerk makes a call; it ends
  // once every attacker has sent all or has been held back for many rounds in a row.
  QElapsedTimer clock;
  clock.start();
  int calls = 0;
  for (bool settled = false; !settled && clock.elapsed() < 60000;) {
    settled = true;
    for (int i = 0; i < kAttackers; ++i) {
      if (sent[i] >= kEach) continue;
      const qint64 offset = sent[i] < prefix ? sent[i] : prefix + (sent[i] - prefix) % (chunk.size() - prefix);
      const ssize_t n = ::send(attackers[i], chunk.constData() + offset, size_t(std::min<qint64>(chunk.size() - offset, kEach - sent[i])),
                               MSG_NOSIGNAL);
      if (n > 0) {
        sent[i] += n;
        blockedRounds[i] = 0;
      } else {
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << "attacker " << i << " cut off: " << std::strerror(errno);
        ++blockedRounds[i];
      }
      if (sent[i] < kEach && blockedRounds[i] < 50) settled = false;
    }
    ASSERT_TRUE(serving()) << "call " << calls;
    ++calls;
  }
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(serving());
  const Memory during = MemoryOf(server->Pid());
  qint64 total = 0;
  for (const qint64 s : sent) total += s;
  // Each connection may hold 64 KiB beyond the bound; the rest is room for the clerk's calls.
  const qint64 allowedKb = (kSanitizerFactor * (kBound + kAttackers * (64 << 10)) + (32 << 20)) / 1024;
  EXPECT_LE(during.hwmKb - before.hwmKb, allowedKb)
      << "sent " << total << " bytes; resident " << during.rssKb << " kB, peak " << during.hwmKb << " kB, before " << before.hwmKb;
  EXPECT_GT(total, 4 * kBound) << "too little sent to put the bound to the test";
  EXPECT_TRUE(Log().contains("(--max-buffered)")) << Log().right(2000).toStdString();

  // Once they are gone (reset: a close would wait behind the bytes the server has not
  // read), their room is given back: a large message is read again.
  for (const int fd : attackers) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  const QByteArray large = Call(3, "GetMaiorApur", {QString(4 << 20, QLatin1Char('9')), kClienteJ});
  clerk.SendRaw(large);
  const std::optional<QJsonObject> answer = clerk.ReadAnswer(60000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value("id").toInt(), 3);
  EXPECT_TRUE(answer->contains("result")) << QJsonDocument(*answer).toJson(QJsonDocument::Compact).left(300).toStdString();
  EXPECT_TRUE(serving());
  EXPECT_EQ(server->Terminate(), 0);
}

TEST_P(Peers, AClerkFromAnotherAddressGetsThroughWhileOneAddressTakesAllItCan) {
  RaiseFileLimit();
  auto server = StartServer({"--max-connections", "60", "--max-per-address", "20", "--open-timeout", "2", "--log-file", LogPath()});
  ASSERT_TRUE(server);
  const quint16 port = server->Port();

  // 1,000 silent connections from one address: twenty are taken, the rest refused.
  std::vector<int> silent;
  for (int i = 0; i < 1000; ++i) {
    const int fd = ConnectFrom(kAttacker, port);
    if (fd >= 0) silent.push_back(fd);
  }
  ASSERT_GE(silent.size(), 900u);
  for (int i = 0; i < 20; ++i) {
    QString failure;
    EXPECT_TRUE(ClerkServed(port, failure)) << "try " << i << ": " << failure.toStdString();
  }
  // The refused ones were told why; the twenty taken are cut off once their deadline passes.
  int refused = 0, cut = 0;
  QByteArray refusal;
  const QDeadlineTimer deadline(20000);
  for (int& fd : silent) {
    QByteArray got;
    qsizetype n;
    while ((n = Receive(fd, &got)) > 0) {
    }
    while (n < 0 && !deadline.hasExpired()) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 100);
      while ((n = Receive(fd, &got)) > 0) {
      }
    }
    if (got.contains("deste endereço")) {
      ++refused;
      refusal = got;
    } else if (n == 0) {
      ++cut;
    }
    ::close(fd);
    fd = -1;
  }
  // Twenty at a time: more only when the first were cut off before the last connected.
  EXPECT_EQ(refused + cut, int(silent.size())) << refusal.toStdString();
  EXPECT_GE(cut, 20);
  EXPECT_GE(refused, int(silent.size()) / 2);
  EXPECT_TRUE(refusal.contains("limite de 20 conexões")) << refusal.toStdString();

  // Slowloris: a hundred connections, a byte a second each, each reconnecting when cut.
  std::atomic<bool> attacking{true};
  std::atomic<int> cutOff{0};
  std::thread slowloris([&] {
    const QByteArray message = Call(1, "rpc.open", OpenParams());
    std::vector<int> fds(100, -1);
    std::vector<qsizetype> at(100, 0);
    while (attacking) {
      for (size_t i = 0; i < fds.size(); ++i) {
        QByteArray got;
        if (fds[i] >= 0 && Receive(fds[i], &got) >= 0) {
          if (!got.contains("deste endereço")) ++cutOff;
          ::close(fds[i]);
          fds[i] = -1;
        }
        if (fds[i] < 0) {
          fds[i] = ConnectFrom(kAttacker, port);
          at[i] = 0;
        }
        if (fds[i] >= 0 && at[i] < message.size() - 1)
          ::send(fds[i], message.constData() + at[i]++, 1, MSG_NOSIGNAL);
      }
      for (int t = 0; t < 10 && attacking; ++t) QThread::msleep(100);
    }
    for (const int fd : fds)
      if (fd >= 0) ::close(fd);
  });
  for (int i = 0; i < 30; ++i) {
    QString failure;
    EXPECT_TRUE(ClerkServed(port, failure)) << "try " << i << " during slowloris: " << failure.toStdString();
    QThread::msleep(150);  // the tries spread over the attack's rounds
  }
  attacking = false;
  slowloris.join();
  EXPECT_GT(cutOff.load(), 0) << "the slow connections taken were cut off at their deadline";
  EXPECT_EQ(server->Terminate(), 0);
  // So many lines about one peer are summed up rather than written.
  EXPECT_TRUE(Log().contains("from 127.0.0.2: ")) << Log().right(2000).toStdString();
}

TEST_P(Peers, OnlyAnObjectOpenedBySigningInLiftsTheDeadline) {
  auto server = StartServer({"--open-timeout", "1", "--idle-timeout", "600"});
  ASSERT_TRUE(server);
  struct Case {
    const char* what;
    QByteArray sent;
    bool cut;
  };
  const Case cases[] = {
      {"silent", {}, true},
      {"a call before opening", Call(1, "GetMaiorApur", {kFilial, kClienteJ}), true},
      {"an unknown object", Call(1, "rpc.open", {"Kvr21500.outro", TestUser().name, TestUser().password}), true},
      {"a wrong password", Call(1, "rpc.open", OpenParams(TestUser().name, TestUser().password + "x")), true},
      {"opened", Call(1, "rpc.open", OpenParams()), false},
  };
  std::vector<std::unique_ptr<RpcClient>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<RpcClient>());
    ASSERT_TRUE(clients.back()->Connect(server->Port()));
    if (!c.sent.isEmpty()) {
      clients.back()->SendRaw(c.sent);
      ASSERT_TRUE(clients.back()->ReadAnswer(10000)) << c.what;
    }
  }
  // Past the deadline of the others: the one signed in is still served.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    if (cases[i].cut) {
      EXPECT_TRUE(clients[i]->ClosedByServer(10000));
    }
  }
  EXPECT_EQ(Rows(clients.back()->Payload("GetMaiorApur", {kFilial, kClienteJ})).size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, Peers, testing::Values(Backend::SQLite), BackendName);

}  // namespace

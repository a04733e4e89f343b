// The server's log under abuse: lines about one peer's connections rate-limited, lines
// whole or counted as lost when the file cannot grow, and a new file after logrotate.
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QThread>
#include <arpa/inet.h>
#include <csignal>
#include <functional>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixture.h"

using namespace demo;

namespace {

QByteArray Read(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool Await(const std::function<bool()>& condition, int timeoutMs = 20000) {
  const QDeadlineTimer deadline(timeoutMs);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QThread::msleep(20);
  }
  return true;
}

class Log : public AppServerTest {
 protected:
  QString LogPath() const { return dir_.filePath(QStringLiteral("server.log")); }
  std::unique_ptr<ServerProcess> Start(const QStringList& extra = {}) {
    return StartServer(QStringList{"--log-file", LogPath()} + extra);
  }
  bool ServeOnce(RpcClient& c) { return Rows(c.Payload("GetMaiorApur", {kFilial, kClienteJ})).size() == 1; }
};

TEST_P(Log, LinesAboutOnePeersConnectionsAreRateLimitedAndTheRestCounted) {
  auto server = Start({"--max-per-address", "5"});
  ASSERT_TRUE(server);
  constexpr int kConnections = 300;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(QHostAddress(QStringLiteral("127.0.0.2")).toIPv4Address());
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(server->Port());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
    ::close(fd);
  }
  RpcClient clerk;
  ASSERT_TRUE(clerk.Connect(server->Port(), QHostAddress(QStringLiteral("127.0.0.3"))));
  clerk.Open();
  EXPECT_TRUE(ServeOnce(clerk));
  EXPECT_EQ(server->Terminate(), 0);

  const QByteArray log = Read(LogPath());
  qint64 named = 0, leftOut = 0;
  const QRegularExpression summary(QStringLiteral("from 127\\.0\\.0\\.2: (\\d+) line\\(s\\) about connections left out"));
  for (const QByteArray& line : log.split('\n')) {
    const QRegularExpressionMatch m = summary.match(QString::fromUtf8(line));
    if (m.hasMatch()) leftOut += m.captured(1).toLongLong();
    else if (line.contains("127.0.0.2")) ++named;
  }
  // Twenty lines a peer in ten seconds: two windows at most in this test.
  EXPECT_GT(named, 0);
  EXPECT_LE(named, 40);
  // Every connection gave at least one line (its refusal, or its opening and its end).
  EXPECT_GE(named + leftOut, kConnections) << log.right(3000).toStdString();
  EXPECT_TRUE(log.contains("open from 127.0.0.3:")) << "another peer's lines are kept";
}

TEST_P(Log, LinesAreWrittenWholeOrCountedAsLostWhenTheFileCannotGrow) {
  // The limit applies to every file of the process: the log is made the largest, so that
  // the database's files stay under it.
  {
    QFile f(LogPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    for (int i = 0; i < 20000; ++i) f.write("2000-01-01T00:00:00.000Z an older line of the same log\n");
  }
  auto server = Start();
  ASSERT_TRUE(server);
  RpcClient clerk;
  ASSERT_TRUE(clerk.Connect(server->Port()));
  clerk.Open();
  ASSERT_TRUE(Await([&] { return Read(LogPath()).contains(R"(method="rpc.open")"); }));

  // The file may grow 20,000 bytes more: about two hundred of the call lines below.
  const pid_t pid = pid_t(server->Pid());
  rlimit limit{}, old{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &old), 0);
  limit.rlim_cur = rlim_t(QFileInfo(LogPath()).size() + 20000);
  limit.rlim_max = old.rlim_max;
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0);
  constexpr int kCalls = 3000, kAfter = 10;
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(ServeOnce(clerk)) << i;
  ASSERT_TRUE(Await([&] { return QFileInfo(LogPath()).size() + 200 > qint64(limit.rlim_cur); }));
  // Room again: the next lines say how many were lost, then go on.
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &old, nullptr), 0);
  for (int i = 0; i < kAfter; ++i) ASSERT_TRUE(ServeOnce(clerk));
  EXPECT_EQ(server->Terminate(), 0);

  const QByteArray log = Read(LogPath());
  ASSERT_TRUE(log.endsWith('\n'));
  const QRegularExpression stamp(QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "));
  const QRegularExpression lost(QStringLiteral("^\\S+ (\\d+) log line\\(s\\) lost: File too large$"));
  qint64 calls = 0, lostLines = 0;
  for (const QByteArray& bytes : log.left(log.size() - 1).split('\n')) {
    const QString line = QString::fromUtf8(bytes);
    // A torn line runs into the next one: two stamps on one line, or none at its start.
    ASSERT_EQ(line.count(stamp), 1) << bytes.toStdString();
    ASSERT_TRUE(stamp.match(line).capturedStart() == 0) << bytes.toStdString();
    if (line.contains(QStringLiteral(R"(method="GetMaiorApur")"))) ++calls;
    const QRegularExpressionMatch m = lost.match(line);
    if (m.hasMatch()) lostLines += m.captured(1).toLongLong();
  }
  EXPECT_GT(lostLines, 0);
  EXPECT_GT(calls, kAfter);
  EXPECT_EQ(calls + lostLines, kCalls + kAfter);
}

TEST_P(Log, AFullDeviceCostsTheLinesNotTheService) {
  auto server = StartServer({"--log-file", "/dev/full"});
  ASSERT_TRUE(server);
  RpcClient clerk;
  ASSERT_TRUE(clerk.Connect(server->Port()));
  clerk.Open();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ServeOnce(clerk));
  EXPECT_EQ(server->Terminate(), 0);
}

TEST_P(Log, SighupStartsANewFileAtTheSamePath) {
  auto server = Start();
  ASSERT_TRUE(server);
  RpcClient clerk;
  ASSERT_TRUE(clerk.Connect(server->Port()));
  clerk.Open();
  ASSERT_TRUE(Await([&] { return Read(LogPath()).contains(R"(method="rpc.open")"); }));
  // As logrotate does: the file is moved away, then the server told.
  const QString rotated = LogPath() + QStringLiteral(".1");
  ASSERT_TRUE(QFile::rename(LogPath(), rotated));
  ASSERT_EQ(::kill(pid_t(server->Pid()), SIGHUP), 0);
  ASSERT_TRUE(Await([&] { return Read(LogPath()).contains("log file reopened"); }));
  EXPECT_TRUE(ServeOnce(clerk));
  ASSERT_TRUE(Await([&] { return Read(LogPath()).contains(R"(method="GetMaiorApur")"); }));
  EXPECT_TRUE(server->Running());
  EXPECT_EQ(server->Terminate(), 0);
  const QByteArray before = Read(rotated), after = Read(LogPath());
  EXPECT_TRUE(before.contains(R"(method="rpc.open")"));
  EXPECT_FALSE(before.contains(R"(method="GetMaiorApur")"));
  EXPECT_FALSE(after.contains(R"(method="rpc.open")"));
  EXPECT_TRUE(after.contains("stopped"));
  EXPECT_EQ(QFile(LogPath()).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, Log, testing::Values(Backend::SQLite), BackendName);

}  // namespace

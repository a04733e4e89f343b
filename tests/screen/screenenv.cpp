/*
 * Gives the screen tests their surroundings: the build directory, a port that refuses connections,
 * a running server process and a settings file. The last three are held by objects, whose
 * destructors undo what the constructors set up. The server picks its own port and announces it on
 * standard output; a host and port learned that way can go to TSuiteSettings, which writes them to
 * its file and points the suite there.
 */
#include "tests/screen/screenenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "contracts/quadrel.h"

QString BuildDir() {
  const QString env = qEnvironmentVariable("KVR_BUILD_DIR");
  if (!env.isEmpty()) return env;
  return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral(".."));
}

TDeadPort::TDeadPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // With sin_port left at 0 the system picks a free port, and getsockname tells which. The socket
  // never listens, so connects are refused, yet while it stays open the port remains taken.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port_ = ntohs(a.sin_port);
}

TDeadPort::~TDeadPort() {
  if (fd_ >= 0) ::close(fd_);
}

TAppServerProcess::TAppServerProcess() {
  const QString program = QDir(BuildDir()).absoluteFilePath(QStringLiteral("bin/kvr-appserver"));
  process_.setProcessChannelMode(QProcess::SeparateChannels);
  process_.start(program, {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                           QStringLiteral("--database"),
                           QStringLiteral("sqlite:") + dir_.filePath(QStringLiteral("server.db")),
                           QStringLiteral("--demo")});
  if (!process_.waitForStarted(10000)) {
    error_ = QStringLiteral("%1 did not start: %2").arg(program, process_.errorString());
    return;
  }
  static const QRegularExpression line(QStringLiteral("listening on (.+):(\\d+)"));
  QByteArray out;
  while (process_.state() == QProcess::Running && process_.waitForReadyRead(20000)) {
    out += process_.readAllStandardOutput();
    const QRegularExpressionMatch m = line.match(QString::fromUtf8(out));
    if (m.hasMatch()) {
      host_ = m.captured(1);
      port_ = m.captured(2).toInt();
      return;
    }
  }
  error_ = QStringLiteral("kvr-appserver gave no address: %1 %2")
               .arg(QString::fromUtf8(out), QString::fromUtf8(process_.readAllStandardError()));
}

TAppServerProcess::~TAppServerProcess() {
  if (process_.state() == QProcess::NotRunning) return;
  process_.terminate();
  // A server that ignores terminate for 5 seconds is killed, and the second wait lets it end
  // before process_ is destroyed.
  if (!process_.waitForFinished(5000)) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

TSuiteSettings::TSuiteSettings(const QString& host, int port)
    : path_(dir_.filePath(QStringLiteral("suite.ini"))) {
  Write(host, port);
}

TSuiteSettings::~TSuiteSettings() { Quadrel::SetSettingsFile(QString()); }

void TSuiteSettings::Write(const QString& host, int port) {
  QFile f(path_);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    f.write(QStringLiteral("[Filial]\nCodigo=0001\nNome=Filial Centro\n"
                           "[DataProc]\n0001=2026-12-18\n"
                           "[Servidor]\nHost=%1\nPort=%2\n"
                           "[BancoLocal]\nUrl=sqlite:%3\n")
                .arg(host)
                .arg(port)
                .arg(LocalDatabase())
                .toUtf8());
  }
  // Closing flushes the text before the suite is given the path.
  f.close();
  Quadrel::SetSettingsFile(path_);
}

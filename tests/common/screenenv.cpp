#include "tests/common/screenenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "contracts/quadrel.h"

QString BuildDir() {
  const QString env = qEnvironmentVariable("KVR_BUILD_DIR");
  if (!env.isEmpty()) return env;
  return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral(".."));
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

void TSuiteSettings::SetDataProc(const QDate& date) {
  dataProc_ = date;
  Write(host_, port_);
}

void TSuiteSettings::Write(const QString& host, int port) {
  host_ = host;
  port_ = port;
  QFile f(path_);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    f.write(QStringLiteral("[Filial]\nCodigo=0001\nNome=Filial Centro\n"
                           "[DataProc]\n0001=%4\n"
                           "[Servidor]\nHost=%1\nPort=%2\n"
                           "[BancoLocal]\nUrl=sqlite:%3\n")
                .arg(host)
                .arg(port)
                .arg(LocalDatabase(), dataProc_.toString(QStringLiteral("yyyy-MM-dd")))
                .toUtf8());
  }
  f.close();
  Quadrel::SetSettingsFile(path_);
}

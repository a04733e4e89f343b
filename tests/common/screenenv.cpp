/*
 * Sets up what screen tests need: a server process, an account on it and a settings file that
 * leads to both. Starting a server runs the program, waits for the address it prints and adds the
 * test user through a second run of the same program. The port is stored last, so Started() is
 * true only once that is done. TSuiteSettings then writes the address and the same account into an
 * INI file.
 */
#include "tests/common/screenenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>
#include <csignal>
#include <sys/resource.h>

#include "suite/qdl/quadrel.h"

QString BuildDir() {
  const QString env = qEnvironmentVariable("KVR_BUILD_DIR");
  if (!env.isEmpty()) return env;
  // applicationDirPath needs the application object, so this fallback works only after it has been
  // created.
  return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral(".."));
}

const TTestUser& TestUser() {
  // Made at the first call and then kept, so the server's account and the INI file agree on the
  // password.
  static const TTestUser user = [] {
    TTestUser u;
    u.name = QStringLiteral("teste");
    // Made for this run: the tree holds no password.
    for (int i = 0; i < 3; ++i) u.password += QString::number(QRandomGenerator::system()->generate64(), 36);
    u.branches = QStringLiteral("0001,0002,0003,9999");
    return u;
  }();
  return user;
}

bool AddServerUser(const QString& program, const QString& url, const QString& name, const QByteArray& password,
                   const QString& branches, QString& error, const QProcessEnvironment& environment) {
  const QString exe = program.isEmpty() ? QDir(BuildDir()).absoluteFilePath(QStringLiteral("bin/kvr-appserver")) : program;
  QProcess p;
  // With the channels merged, the error text below includes what the command wrote to standard
  // error.
  p.setProcessChannelMode(QProcess::MergedChannels);
  if (!environment.isEmpty()) p.setProcessEnvironment(environment);
  p.start(exe, {QStringLiteral("user"), QStringLiteral("add"), name, QStringLiteral("--branches"), branches,
                QStringLiteral("--database"), url});
  // The password goes in through standard input, which keeps it out of the argument list; closing
  // the channel then marks the end of input.
  p.write(password + '\n');
  p.closeWriteChannel();
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    error = QStringLiteral("kvr-appserver user add %1 failed (%2): %3").arg(name).arg(p.exitCode()).arg(QString::fromUtf8(p.readAll()));
    return false;
  }
  return true;
}

TAppServerProcess::TAppServerProcess() {
  Options options;
  // Options drop standard error by default; here it is kept, so a failed start can report it.
  options.keepErrors = true;
  start(options);
}

TAppServerProcess::TAppServerProcess(const Options& options) { start(options); }

void TAppServerProcess::start(const Options& options) {
  const QString program =
      options.program.isEmpty() ? QDir(BuildDir()).absoluteFilePath(QStringLiteral("bin/kvr-appserver")) : options.program;
  const QString database =
      options.database.isEmpty() ? QStringLiteral("sqlite:") + DatabasePath() : options.database;
  QStringList arguments{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(options.port), QStringLiteral("--database"),
                        database};
  if (options.demo) arguments << QStringLiteral("--demo");
  arguments << options.arguments;
  process_.setProcessChannelMode(QProcess::SeparateChannels);
  if (!options.keepErrors) process_.setStandardErrorFile(QProcess::nullDevice());  // its call log
  if (!options.environment.isEmpty()) process_.setProcessEnvironment(options.environment);
  if (options.fileLimit > 0) {
    const rlim_t files = rlim_t(options.fileLimit);
    // The modifier runs in the child before the program is loaded, so the limit holds for the
    // server and not for the test program.
    process_.setChildProcessModifier([files] {
      const rlimit limit{files, files};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    });
  }
  process_.start(program, arguments);
  if (!process_.waitForStarted(10000)) {
    error_ = QStringLiteral("%1 did not start: %2").arg(program, process_.errorString());
    return;
  }
  static const QRegularExpression line(QStringLiteral("listening on (.+):(\\d+)"));
  // Output may arrive in pieces, so the whole text so far is matched again after each read. The
  // loop gives up when the process ends or stays silent for 60 seconds.
  while (process_.state() == QProcess::Running && process_.waitForReadyRead(60000)) {
    out_ += process_.readAllStandardOutput();
    const QRegularExpressionMatch m = line.match(QString::fromUtf8(out_));
    if (m.hasMatch()) {
      host_ = m.captured(1);
      if (options.testUser) {
        // A second server over the same database finds the user there already.
        QString error;
        if (!AddServerUser(program, database, TestUser().name, TestUser().password.toUtf8(), TestUser().branches, error,
                           options.environment) &&
            !error.contains(QLatin1String("exists already"))) {
          // The port stays 0, so Started() is false although the process runs on until
          // destruction.
          error_ = error;
          return;
        }
      }
      port_ = m.captured(2).toInt();
      return;
    }
  }
  // Collects what is still unread, so that the message below is complete.
  Output();
  error_ = QStringLiteral("kvr-appserver gave no address: %1 %2").arg(QString::fromUtf8(out_), QString::fromUtf8(err_));
}

QByteArray TAppServerProcess::Output() {
  // A read empties the process's buffer, so the text is gathered in the members and each call can
  // return it from the beginning.
  out_ += process_.readAllStandardOutput();
  err_ += process_.readAllStandardError();
  return out_ + err_;
}

TAppServerProcess::~TAppServerProcess() {
  if (process_.state() == QProcess::NotRunning) return;
  process_.terminate();
  if (!process_.waitForFinished(5000)) Kill();
}

void TAppServerProcess::Signal(int signal) {
  // A process that is not running has the id 0, and kill with 0 would signal the test program's
  // own process group.
  if (Running()) ::kill(static_cast<pid_t>(process_.processId()), signal);
}

bool TAppServerProcess::Pause() {
  Signal(SIGSTOP);
  const QString tasks = QStringLiteral("/proc/%1/task").arg(process_.processId());
  // Up to 5000 looks with a millisecond between them, so at least five seconds before giving up.
  for (int i = 0; i < 5000; ++i) {
    bool all = true;
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      QFile stat(tasks + QLatin1Char('/') + task + QStringLiteral("/stat"));
      // A thread can end between the listing and this open; it no longer counts.
      if (!stat.open(QIODevice::ReadOnly)) continue;
      const QByteArray text = stat.readAll();
      // The name stands in parentheses and may itself hold one, hence the last. In "4711 (server)
      // T 1" the state is two characters after it.
      const qsizetype end = text.lastIndexOf(')');  // the state follows the command name
      all = all && end > 0 && text.mid(end + 2, 1) == "T";
    }
    if (all) return true;
    QThread::msleep(1);
  }
  return false;
}

int TAppServerProcess::Terminate() {
  if (Running()) {
    Signal(SIGTERM);
    // Here -1 means that the process is still running after 60 seconds. One that had ended before
    // the call gets no signal and just reports its exit code.
    if (!process_.waitForFinished(60000)) return -1;
  }
  return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

void TAppServerProcess::Kill() {
  if (!Running()) return;
  process_.kill();
  process_.waitForFinished(10000);
}

// The path is built from the temporary folder, so dir_ must stay declared before path_.
TSuiteSettings::TSuiteSettings(const QString& host, int port)
    : path_(dir_.filePath(QStringLiteral("suite.ini"))) {
  Write(host, port);
}

// The folder is removed with this object, so the suite must stop pointing into it.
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
    // The places are filled by number, not by position: host and port take %1 and %2, then the
    // last call fills %3 to %6 with the local database, the date, the user and the password. That
    // call replaces all four in one pass, so a percent sign in one value is not taken for a place
    // of another.
    f.write(QStringLiteral("[Filial]\nCodigo=0001\nNome=Filial Centro\n"
                           "[DataProc]\n0001=%4\n"
                           "[Servidor]\nHost=%1\nPort=%2\nUsuario=%5\nSenha=%6\n"
                           "[BancoLocal]\nUrl=sqlite:%3\n")
                .arg(host)
                .arg(port)
                .arg(LocalDatabase(), dataProc_.toString(QStringLiteral("yyyy-MM-dd")), TestUser().name, TestUser().password)
                .toUtf8());
  }
  f.close();
  // It holds a password.
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  Quadrel::SetSettingsFile(path_);
}

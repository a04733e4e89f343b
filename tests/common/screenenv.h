#pragma once
// What the screen's tests run against: a real kvr-appserver on a free loopback port with a
// temporary SQLite file, the suite's settings in a temporary INI and the local database.

#include <QDate>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "tests/common/deadport.h"

// The user every test server has and the suite's settings sign in as: branches 0001, 0002
// and 0003 of the demo data and 9999, which is registered nowhere; the password is made
// at random for each test program.
struct TTestUser {
  QString name, password;
  QString branches;  // as `kvr-appserver user add --branches` takes them
};
const TTestUser& TestUser();
// Adds a user to the database at `url` with `kvr-appserver user add` (`program`: empty for
// bin/kvr-appserver of the build folder), run in `environment` (empty: the inherited one);
// false with the command's output in `error`.
bool AddServerUser(const QString& program, const QString& url, const QString& name, const QByteArray& password,
                   const QString& branches, QString& error, const QProcessEnvironment& environment = {});

// kvr-appserver --listen 127.0.0.1:0 --database sqlite:<tmp> --demo, with the test user,
// stopped on destruction.
class TAppServerProcess {
 public:
  // What a test may choose; the defaults give the process above.
  struct Options {
    QString database;         // a URL; empty: a fresh SQLite file in a temporary folder
    bool demo = true;
    quint16 port = 0;         // 0: a free one
    QStringList arguments;    // more options
    int fileLimit = 0;        // the open-file limit it runs under (soft and hard); 0: the inherited one
    QString program;          // empty: bin/kvr-appserver of the build folder
    bool keepErrors = false;  // its standard error (the call log) kept for Error() and Output(); else dropped
    QProcessEnvironment environment;  // empty: the inherited one
    bool testUser = true;     // once it listens, the test user is added to its database
  };
  TAppServerProcess();
  explicit TAppServerProcess(const Options& options);
  ~TAppServerProcess();
  TAppServerProcess(const TAppServerProcess&) = delete;
  TAppServerProcess& operator=(const TAppServerProcess&) = delete;

  bool Started() const { return port_ != 0; }
  QString Host() const { return host_; }
  int Port() const { return port_; }
  QString Error() const { return error_; }
  // Everything it wrote so far to standard output, then to standard error when kept.
  QByteArray Output();
  QString DatabasePath() const { return dir_.filePath(QStringLiteral("server.db")); }

  qint64 Pid() const { return process_.processId(); }
  bool Running() const { return process_.state() != QProcess::NotRunning; }
  void Signal(int signal);
  // SIGSTOP, returning once every thread of the process has stopped (the signal itself only
  // marks them; one could still answer a call that arrives meanwhile). False when they did not.
  bool Pause();
  // SIGTERM, then waits; the exit code, or -1 when it did not exit normally.
  int Terminate();
  void Kill();

 private:
  void start(const Options& options);
  QTemporaryDir dir_;
  QProcess process_;
  QString host_;
  int port_ = 0;
  QString error_;
  QByteArray out_, err_;
};

// The build folder (KVR_BUILD_DIR, set by ctest; else the test program's parent folder).
QString BuildDir();

// Writes the suite's settings (branch 0001 "Filial Centro", processing date 2026-12-18,
// the server at host:port, signing in as the test user) to a temporary INI and makes it the
// suite's settings file.
class TSuiteSettings {
 public:
  TSuiteSettings(const QString& host, int port);
  ~TSuiteSettings();
  TSuiteSettings(const TSuiteSettings&) = delete;
  TSuiteSettings& operator=(const TSuiteSettings&) = delete;
  void Write(const QString& host, int port);
  // The branch's processing date (2026-12-18 unless set).
  void SetDataProc(const QDate& date);
  QString Path() const { return path_; }
  QString LocalDatabase() const { return dir_.filePath(QStringLiteral("local.db")); }

 private:
  QTemporaryDir dir_;
  QString path_;
  QString host_;
  int port_ = 0;
  QDate dataProc_{2026, 12, 18};
};

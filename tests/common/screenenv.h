#pragma once
// What the screen's tests run against: a real kvr-appserver on a free loopback port with a
// temporary SQLite file, the suite's settings in a temporary INI and the local database.

#include <QDate>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

#include "tests/common/deadport.h"

// kvr-appserver --listen 127.0.0.1:0 --database sqlite:<tmp> --demo, stopped on destruction.
class TAppServerProcess {
 public:
  TAppServerProcess();
  ~TAppServerProcess();
  TAppServerProcess(const TAppServerProcess&) = delete;
  TAppServerProcess& operator=(const TAppServerProcess&) = delete;

  bool Started() const { return port_ != 0; }
  QString Host() const { return host_; }
  int Port() const { return port_; }
  QString Error() const { return error_; }
  QString DatabasePath() const { return dir_.filePath(QStringLiteral("server.db")); }

 private:
  QTemporaryDir dir_;
  QProcess process_;
  QString host_;
  int port_ = 0;
  QString error_;
};

// The build folder (KVR_BUILD_DIR, set by ctest; else the test program's parent folder).
QString BuildDir();

// Writes the suite's settings (branch 0001 "Filial Centro", processing date 2026-12-18,
// the server at host:port) to a temporary INI and makes it the suite's settings file.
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

#pragma once
// The suite's settings (library qdl): the user's branch, the processing dates, the
// application server, the local database and the regional settings.
//
// An INI file (UTF-8), whose path the host gives with SetSettingsFile at start:
//
//   [Filial]
//   Codigo=0001
//   Nome=Filial Centro
//   [DataProc]
//   0001=2026-12-18
//   [Servidor]
//   Host=127.0.0.1
//   Port=8211
//   CallTimeout=30
//   Usuario=ana
//   Senha=...
//   TLS=1
//   CA=ca.pem
//   [BancoLocal]
//   Url=sqlite:/path/suite.db
//   [Regional]
//   Locale=pt_BR
//
// [Filial] is the user's current branch; [DataProc] holds the processing date of each
// branch by its code (ISO yyyy-MM-dd); [Servidor] the application server (defaults
// 127.0.0.1 and 8211; Host may list several "host:port" separated by commas) and how long a
// call may wait for its answer, in seconds (default 30); the user who signs in, the
// password (for the demo and tests only: the host asks for it), TLS on or off and the
// certificate authority to trust (a path relative to the settings file's folder; the
// system's trust store when absent); [BancoLocal] the local database (sqlite:PATH or a PostgreSQL URI);
// [Regional] the regional settings (empty leaves them as they are). Comments go on lines
// of their own, starting with ';'.

#include <QString>
#include <memory>
#include <optional>

#include "classlib/base/sysutils.h"

class QSettings;

namespace Quadrel {

// The file read by every function below; empty means DefaultSettingsFile().
void SetSettingsFile(const QString& path);
QString SettingsFile();
// <user config folder>/kvr/suite.ini
QString DefaultSettingsFile();

QString FiliProc();       // [Filial] Codigo, "" when absent
QString NomeFiliProc();   // [Filial] Nome, "" when absent
// [DataProc] <branch>: the date without time; 0 (no value) when absent or not a date.
// The branch code is matched whatever its letter case.
TDateTime DataProc(const QString& branchCode);
QString WebURL();         // [Servidor] Host
int WebPort();            // [Servidor] Port
int CallTimeoutSeconds(); // [Servidor] CallTimeout, 30 when absent or not a positive number
QString ServerUser();     // [Servidor] Usuario, "" when absent
QString ServerPassword(); // [Servidor] Senha as written (quoted when it holds a comma), "" when absent
bool HasServerPassword(); // [Servidor] Senha is present, even empty
bool WebTLS();            // [Servidor] TLS: 1, true, sim or yes; false when absent
QString WebCA();          // [Servidor] CA as an absolute path; "" when absent
// True when the settings file can be read by users other than its owner.
bool SettingsReadableByOthers();
QString LocalDatabaseUrl();  // [BancoLocal] Url, "" when absent
QString RegionalLocale();    // [Regional] Locale, "" when absent

// While one lives, the functions above read the file as it was when the scope began,
// once, instead of once each (the settings one screen reads as it opens); the next scope
// or call reads it again. One per thread at a time: a scope inside another changes nothing.
class TSettingsScope {
 public:
  TSettingsScope();
  ~TSettingsScope();
  TSettingsScope(const TSettingsScope&) = delete;
  TSettingsScope& operator=(const TSettingsScope&) = delete;

 private:
  std::unique_ptr<QSettings> settings_;
};

// Applies [Regional] Locale to the regional settings (SetRegionalSettings). Returns
// false, changing nothing, when the setting is empty.
bool ApplyRegionalSettings();

}  // namespace Quadrel

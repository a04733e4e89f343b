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
//   Usuario=maria
//   Senha=...
//   [BancoLocal]
//   Url=sqlite:/path/suite.db
//   [Regional]
//   Locale=pt_BR
//
// [Filial] is the user's current branch; [DataProc] holds the processing date of each
// branch by its code (ISO yyyy-MM-dd); [Servidor] the application server (defaults
// 127.0.0.1 and 8211) and how long a call may wait for its answer, in seconds (default 30),
// and the user who signs in with the password; [BancoLocal] the local database (sqlite:PATH or a PostgreSQL URI);
// [Regional] the regional settings (empty leaves them as they are). Comments go on lines
// of their own, starting with ';'.

#include <QString>

#include "classlib/base/sysutils.h"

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
QString ServerPassword(); // [Servidor] Senha, "" when absent
QString LocalDatabaseUrl();  // [BancoLocal] Url, "" when absent
QString RegionalLocale();    // [Regional] Locale, "" when absent

// Applies [Regional] Locale to the regional settings (SetRegionalSettings). Returns
// false, changing nothing, when the setting is empty.
bool ApplyRegionalSettings();

}  // namespace Quadrel

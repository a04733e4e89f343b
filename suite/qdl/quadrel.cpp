/*
 * Reads the suite's settings from one INI file, through a typed function for each setting. The
 * getters go through read, which uses the QSettings of the TSettingsScope alive on the calling
 * thread, or else opens the file for that one call. readIn finds the key, and text makes a plain
 * string of everything but the password; callers then check it and put in a default where they
 * have one. The path is one static for the whole process, while the scope's pointer is separate
 * for each thread.
 */
#include "suite/qdl/quadrel.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>

namespace Quadrel {

namespace {

QString& settingsPath() {
  static QString path;
  return path;
}

// The settings of the TSettingsScope alive on this thread, if any.
QSettings*& scopedSettings() {
  thread_local QSettings* settings = nullptr;
  return settings;
}

QVariant readIn(QSettings& s, const QString& group, const QString& key, const QVariant& fallback) {
  s.beginGroup(group);
  // Leaves the group on every return: a scope's QSettings serves later reads too, and a group left
  // open would prefix their keys.
  const auto leave = qScopeGuard([&s] { s.endGroup(); });
  // The exact spelling wins; the scan below runs only when it is absent, so of two keys "ab1" and
  // "AB1" each is found by its own case.
  if (s.contains(key)) return s.value(key);
  // INI keys are case-sensitive here; branch codes are not.
  for (const QString& k : s.childKeys())
    if (k.compare(key, Qt::CaseInsensitive) == 0) return s.value(k);
  return fallback;
}

QVariant read(const QString& group, const QString& key, const QVariant& fallback = {}) {
  if (QSettings* scoped = scopedSettings()) return readIn(*scoped, group, key, fallback);
  QSettings s(SettingsFile(), QSettings::IniFormat);
  return readIn(s, group, key, fallback);
}

// A value that the INI reader split at its commas ("Filial Centro, Norte") comes back
// as a list; it is one text.
QString text(const QVariant& v) {
  if (v.typeId() == QMetaType::QStringList) return v.toStringList().join(QStringLiteral(", "));
  return v.toString().trimmed();
}

}  // namespace

TSettingsScope::TSettingsScope() {
  // settings_ stays null in an inner scope, which is how its destructor knows that the pointer is
  // not its own.
  if (scopedSettings()) return;  // the outer scope's reading serves
  settings_ = std::make_unique<QSettings>(SettingsFile(), QSettings::IniFormat);
  scopedSettings() = settings_.get();
}

TSettingsScope::~TSettingsScope() {
  // Cleared before settings_ is destroyed, so no read on this thread can reach a dead QSettings.
  if (settings_) scopedSettings() = nullptr;
}

void SetSettingsFile(const QString& path) { settingsPath() = path; }

QString SettingsFile() {
  return settingsPath().isEmpty() ? DefaultSettingsFile() : settingsPath();
}

QString DefaultSettingsFile() {
  return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
      .filePath(QStringLiteral("kvr/suite.ini"));
}

QString FiliProc() { return text(read(QStringLiteral("Filial"), QStringLiteral("Codigo"))); }

QString NomeFiliProc() { return text(read(QStringLiteral("Filial"), QStringLiteral("Nome"))); }

TDateTime DataProc(const QString& branchCode) {
  const QString code = branchCode.trimmed();
  if (code.isEmpty()) return 0;
  const QDate d = QDate::fromString(text(read(QStringLiteral("DataProc"), code)), Qt::ISODate);
  return d.isValid() ? DateTimeFromQDate(d) : 0;
}

QString WebURL() {
  const QString host = text(read(QStringLiteral("Servidor"), QStringLiteral("Host")));
  return host.isEmpty() ? QStringLiteral("127.0.0.1") : host;
}

int WebPort() {
  bool ok = false;
  const int port = text(read(QStringLiteral("Servidor"), QStringLiteral("Port"))).toInt(&ok);
  // A missing or non-numeric text leaves ok false; 0 and 65536 parse but lie outside the port
  // range. Each of them gives 8211.
  return ok && port > 0 && port < 65536 ? port : 8211;
}

int CallTimeoutSeconds() {
  bool ok = false;
  const int seconds =
      text(read(QStringLiteral("Servidor"), QStringLiteral("CallTimeout"))).toInt(&ok);
  return ok && seconds > 0 ? seconds : 30;
}

QString ServerUser() { return text(read(QStringLiteral("Servidor"), QStringLiteral("Usuario"))); }

QString ServerPassword() {
  // Taken as written: spaces count (a comma needs the value in double quotes).
  const QVariant v = read(QStringLiteral("Servidor"), QStringLiteral("Senha"));
  // Joined with a bare comma, unlike in text, so that "a,b" comes back without an added space.
  if (v.typeId() == QMetaType::QStringList) return v.toStringList().join(QLatin1Char(','));
  return v.toString();
}

// The fallback is an invalid QVariant, so an empty password that is present still counts.
bool HasServerPassword() { return read(QStringLiteral("Servidor"), QStringLiteral("Senha")).isValid(); }

bool WebTLS() {
  const QString v = text(read(QStringLiteral("Servidor"), QStringLiteral("TLS"))).toLower();
  return v == QLatin1String("1") || v == QLatin1String("true") || v == QLatin1String("sim") ||
         v == QLatin1String("yes");
}

QString WebCA() {
  const QString path = text(read(QStringLiteral("Servidor"), QStringLiteral("CA")));
  if (path.isEmpty()) return {};
  // Relative to the settings file, not to the working directory: with /etc/kvr/suite.ini,
  // "../ca.pem" gives /etc/ca.pem. An absolute path keeps its place.
  return QDir::cleanPath(QFileInfo(SettingsFile()).absoluteDir().absoluteFilePath(path));
}

bool SettingsReadableByOthers() {
  const QFileInfo info(SettingsFile());
  return info.exists() &&
         (info.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther)) != 0;
}

QString LocalDatabaseUrl() { return text(read(QStringLiteral("BancoLocal"), QStringLiteral("Url"))); }

QString RegionalLocale() { return text(read(QStringLiteral("Regional"), QStringLiteral("Locale"))); }

bool ApplyRegionalSettings() {
  const QString name = RegionalLocale();
  if (name.isEmpty()) return false;
  SetRegionalSettings(QLocale(name));
  return true;
}

}  // namespace Quadrel

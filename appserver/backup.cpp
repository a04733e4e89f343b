/*
 * Copies a live SQLite database through SQLite's online backup interface and puts the copy in
 * DEST's place only after it has passed an integrity check and been flushed to disk. RunBackup
 * checks the arguments, opens the source and a ".partial" file beside DEST, copies, checks, closes
 * both connections, syncs and renames, and that order matters. Once both connections are open,
 * failures up to and including the rename go through `abandon`, which removes the partial file and
 * leaves an earlier DEST as it was. For a PostgreSQL URL it only names the tools to use.
 */
#include "appserver/backup.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sqlite3.h>
#include <unistd.h>

#include "appserver/database.h"

namespace appserver {

namespace {

int Fail(const QString& message) {
  std::fprintf(stderr, "kvr-appserver backup: %s\n", message.toLocal8Bit().constData());
  return 2;
}

// unique_ptr calls this only for a handle that is not null. sqlite3_close_v2 also accepts a
// connection with unfinished statements and frees it once they are finished.
struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;

// A failed open usually still yields a handle that holds the detailed message; without one, only
// the general text for the code can be had.
QString ErrorOf(sqlite3* db, int rc) { return QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)); }

// A folder can only be opened for reading, hence the two sets of flags. fsync works on the file,
// not on the descriptor, so it also covers what SQLite wrote through its own.
bool SyncPath(const QString& path, bool folder) {
  const int fd = ::open(QFile::encodeName(path).constData(), (folder ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

constexpr const char* kPostgreSqlTools =
    "PostgreSQL has its own tools for this, which copy a live database consistently:\n"
    "  pg_dump --format=custom --file=FILE URL     one database, restored with pg_restore --dbname=URL FILE\n"
    "                                               (into an empty database; --clean --if-exists over an old one)\n"
    "  pg_basebackup --pgdata=DIR --checkpoint=fast --wal-method=stream\n"
    "                                               the whole cluster, for a standby or, with WAL archiving\n"
    "                                               (archive_command), a restore to any point in time\n"
    "See docs/appserver.md, Backups.";

}  // namespace

int RunBackup(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Writes a consistent copy of a live SQLite database to DEST."));
  const QCommandLineOption database(QStringLiteral("database"), QStringLiteral("sqlite:PATH of the database to copy."),
                                    QStringLiteral("URL"));
  parser.addOption(database);
  parser.addHelpOption();
  parser.addPositionalArgument(QStringLiteral("DEST"), QStringLiteral("the file to write (replaced whole once complete)"));
  if (!parser.parse(QStringList{QStringLiteral("kvr-appserver backup")} + arguments)) return Fail(parser.errorText());
  if (parser.isSet(QStringLiteral("help"))) {
    std::printf("%s", parser.helpText().toLocal8Bit().constData());
    return 0;
  }
  if (!parser.isSet(database)) return Fail(QStringLiteral("give --database sqlite:PATH"));
  if (parser.positionalArguments().size() != 1) return Fail(QStringLiteral("give one DEST file to write"));
  DatabaseConfig config;
  QString error;
  const QString url = parser.value(database);
  if (url.startsWith(QLatin1String("postgres"))) {
    std::fprintf(stderr, "kvr-appserver backup: %s is a PostgreSQL database; nothing was written.\n%s\n",
                 url.section(QLatin1Char('@'), -1).toLocal8Bit().constData(), kPostgreSqlTools);
    return 2;
  }
  // With another prefix ParseDatabaseUrl is not called and `error` stays empty, which selects the
  // general message.
  if (!url.startsWith(QLatin1String("sqlite:")) || !ParseDatabaseUrl(url, config, error))
    return Fail(error.isEmpty() ? QStringLiteral("--database wants sqlite:PATH") : error);
  const QFileInfo source(config.path);
  if (!source.isFile()) return Fail(QStringLiteral("no database at %1").arg(config.path));
  const QString dest = QFileInfo(parser.positionalArguments().first()).absoluteFilePath();
  const QFileInfo destInfo(dest);
  // Canonical paths resolve symbolic links and "..", so the database is recognised under another
  // spelling too. They are empty for a file that does not exist, hence the test for existence
  // first.
  if (destInfo.exists() && destInfo.canonicalFilePath() == source.canonicalFilePath())
    return Fail(QStringLiteral("DEST is the database itself"));
  if (!destInfo.dir().exists()) return Fail(QStringLiteral("no folder %1").arg(destInfo.absolutePath()));

  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE, a source that disappears after the check above is an error, not a
  // new empty database.
  int rc = sqlite3_open_v2(QFile::encodeName(config.path).constData(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // Takes ownership before rc is looked at, because a failed open can also return a handle that
  // must be closed.
  Connection from(raw);
  if (rc != SQLITE_OK) return Fail(QStringLiteral("cannot open %1: %2").arg(config.path, ErrorOf(raw, rc)));
  sqlite3_busy_timeout(from.get(), 30000);
  // Written beside DEST and renamed over it only once whole: DEST is never half a copy.
  const QString partial = dest + QStringLiteral(".partial");
  // What an interrupted run left behind would otherwise be opened as an existing database.
  QFile::remove(partial);
  raw = nullptr;
  rc = sqlite3_open_v2(QFile::encodeName(partial).constData(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Connection to(raw);
  if (rc != SQLITE_OK) return Fail(QStringLiteral("cannot create %1: %2").arg(partial, ErrorOf(raw, rc)));
  // The connection is closed before its files are removed. Calling this after `to` has been reset
  // is fine, as a second reset does nothing.
  const auto abandon = [&partial, &to](const QString& message) {
    to.reset();
    QFile::remove(partial);
    QFile::remove(partial + QStringLiteral("-journal"));
    return Fail(message);
  };

  sqlite3_backup* backup = sqlite3_backup_init(to.get(), "main", from.get(), "main");
  if (!backup) return abandon(QStringLiteral("cannot start the copy: %1").arg(ErrorOf(to.get(), SQLITE_ERROR)));
  // One step copies every page under one read transaction: a snapshot of the last commit,
  // while WAL lets the servers go on committing. Steps of a few pages would start over at
  // every commit of another process, and might never end under load.
  do {
    // -1 asks for all remaining pages. SQLITE_DONE marks the end; busy and locked only mean
    // another try after 20 ms, and any other error leaves the loop.
    rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(20);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  // Must be read before sqlite3_backup_finish, which frees the backup object.
  const int pages = sqlite3_backup_pagecount(backup);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return abandon(QStringLiteral("the copy failed: %1").arg(QString::fromUtf8(sqlite3_errstr(rc))));

  // A copy of one file, without a -wal beside it, and checked before it replaces DEST.
  QString check;
  char* message = nullptr;
  // WAL mode is recorded in the database file itself, so the copy takes it over from its source
  // and has to be switched back.
  if (sqlite3_exec(to.get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, &message) != SQLITE_OK) {
    const QString text = QString::fromUtf8(message ? message : "");
    sqlite3_free(message);
    return abandon(QStringLiteral("cannot set the copy's journal: %1").arg(text));
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(to.get(), "PRAGMA integrity_check", -1, &stmt, nullptr) != SQLITE_OK)
    return abandon(QStringLiteral("cannot check the copy: %1").arg(ErrorOf(to.get(), SQLITE_ERROR)));
  // A sound database gives the single row "ok", a damaged one a row for each problem. They are
  // joined, so anything else differs from "ok"; if no row comes at all, `check` stays empty and
  // the copy is rejected too.
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    if (!check.isEmpty()) check += QLatin1String("; ");
    check += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  if (check != QLatin1String("ok")) return abandon(QStringLiteral("the copy fails its integrity check: %1").arg(check.left(2000)));
  // Both connections are closed before the sync, so SQLite has nothing more to write to the file
  // when it is flushed and renamed.
  to.reset();
  from.reset();
  if (!SyncPath(partial, false)) return abandon(QStringLiteral("cannot write %1 to disk").arg(partial));
  // Both names are in the same folder, so the rename replaces an existing DEST in one step: a
  // reader finds the old file or the new one.
  if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(dest).constData()) != 0)
    return abandon(QStringLiteral("cannot rename %1 to %2").arg(partial, dest));
  // The rename is a change to the folder, so the folder needs its own sync for the new name to
  // outlast a power failure.
  SyncPath(destInfo.absolutePath(), true);
  std::printf("backup of sqlite:%s written to %s: %d pages, integrity ok\n", config.path.toLocal8Bit().constData(),
              dest.toLocal8Bit().constData(), pages);
  return 0;
}

}  // namespace appserver

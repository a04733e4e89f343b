/*
 * Opens a Qt SQL connection under a name of its own, choosing SQLite for a "sqlite:" URL and
 * PostgreSQL otherwise, and unregisters it on destruction.
 */
#include "tests/common/urldb.h"

#include <QSqlError>
#include <QUrl>
#include <atomic>

namespace {
std::atomic<int> connections{0};
}  // namespace

UrlDb::UrlDb(const QString& url, const QString& connectOptions)
    : name_(QStringLiteral("test-db-%1").arg(++connections)) {
  static const QString kSqlite = QStringLiteral("sqlite:");
  if (url.startsWith(kSqlite)) {
    db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
    db_.setDatabaseName(url.mid(kSqlite.size()));
  } else {
    const QUrl u(url);
    db_ = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name_);
    db_.setHostName(u.host());
    db_.setPort(u.port());
    db_.setUserName(u.userName());
    // The path's leading slash is dropped: "/shop" names the database "shop".
    db_.setDatabaseName(u.path().mid(1));
  }
  if (!connectOptions.isEmpty()) db_.setConnectOptions(connectOptions);
  db_.open();
}

UrlDb::~UrlDb() {
  db_.close();
  // Qt wants no handle left on a connection when it is removed, so the member lets go first.
  db_ = QSqlDatabase();
  QSqlDatabase::removeDatabase(name_);
}

QString UrlDb::Error() const { return db_.lastError().text(); }

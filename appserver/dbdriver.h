#pragma once
// What a backend gives the connection (Db): its queries and its transactions.

#include <QDate>
#include <QString>
#include <QVariant>
#include <memory>

#include "appserver/database.h"

namespace appserver::Internal {

class Driver {
 public:
  virtual ~Driver() = default;

  virtual bool isOpen() const = 0;
  // Throws EDbFailure.
  virtual std::unique_ptr<Query> prepare(const QString& sql) = 0;
  // Text without parameters that the backend runs as it is rather than prepared (PostgreSQL
  // cannot prepare BEGIN or DDL); nullptr where it prepares everything.
  virtual std::unique_ptr<Query> runDirect(const QString& sql) = 0;
  // syncLater (SQLite): the write transaction's commit leaves the WAL's fsync to the caller.
  virtual void begin(bool write, bool syncLater) = 0;
  virtual QString walFile() const { return {}; }  // SQLite: the WAL's path
  virtual void commit() = 0;
  virtual void rollback() noexcept = 0;  // whatever failed before, the transaction ends
  virtual void moveToThread(QThread* thread) = 0;
  // SQLite: a read snapshot kept between calls (see sqlitedb.cpp); no-ops elsewhere.
  virtual void keepSnapshots(bool) noexcept {}
  virtual void used() noexcept {}     // a call's statements are finished
  virtual void endRead() noexcept {}  // the kept snapshot goes now
  virtual QVariant dateParam(const QDate& date) const = 0;
};

std::unique_ptr<Driver> OpenSqlite(const DatabaseConfig& config);
std::unique_ptr<Driver> OpenPostgreSql(const DatabaseConfig& config, const QString& connectionName);

}  // namespace appserver::Internal

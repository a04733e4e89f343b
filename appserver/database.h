#pragma once
// Storage of the application server: the database URL, one connection per thread, the
// schema, and a small statement helper that always binds its parameters.

#include <QDate>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <initializer_list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "classlib/base/sysutils.h"

enum class DbKind { SQLite, PostgreSQL };

struct DatabaseConfig {
  DbKind kind = DbKind::SQLite;
  QString path;  // SQLite file
  QString host, user, password, name, options;
  int port = 5432;

  // The URL without the password, for logs.
  QString Describe() const;
};

// "sqlite:PATH", "postgresql://user:pass@host:port/db?opt=v" (also "postgres://").
// An empty URL gives the default SQLite file under the user's data folder.
bool ParseDatabaseUrl(const QString& url, DatabaseConfig& config, QString& error);

// A database failure; `detail` is the driver's text, which may quote row values.
class EDbFailure : public Exception {
 public:
  EDbFailure(const QString& detail, const QString& nativeCode, bool uniqueViolation, bool retry);
  const QString& Detail() const { return detail_; }
  const QString& NativeCode() const { return nativeCode_; }
  bool UniqueViolation() const { return unique_; }
  bool Retryable() const { return retry_; }  // deadlock, serialization failure or busy

 private:
  QString detail_, nativeCode_;
  bool unique_, retry_;
};

// One open connection, used by one thread only.
class Db {
 public:
  Db(const DatabaseConfig& config, const QString& connectionName);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  DbKind Kind() const { return config_.kind; }
  bool IsOpen() const;

  // Runs a statement with positional parameters ("?"); throws EDbFailure. The query
  // returned is the connection's own, valid until the same statement runs again.
  QSqlQuery& Exec(const QString& sql, const QVariantList& params = {});
  void Begin(bool write);  // SQLite takes the write lock at once for a write transaction
  void Commit();
  void Rollback() noexcept;
  // Ends the statements run since the last call, so that none keeps a read snapshot open.
  void FinishUsed() noexcept;

  QVariant DateParam(const QDate& date) const;
  static QDate ToDate(const QVariant& value);
  // " FOR UPDATE" where the database locks rows read for a change.
  QString ForUpdate() const;

 private:
  void open();
  [[noreturn]] void fail(const QSqlError& error);
  void close() noexcept;

  DatabaseConfig config_;
  QString name_;
  QSqlDatabase db_;
  struct StringHash {
    size_t operator()(const QString& s) const noexcept { return qHash(s); }
  };
  // Statements kept prepared for the life of the connection; the pointers stay valid.
  std::unordered_map<QString, std::unique_ptr<QSqlQuery>, StringHash> prepared_;
  std::vector<QSqlQuery*> used_;
  QSqlQuery direct_;
};

// A transaction rolled back unless committed.
class Transaction {
 public:
  Transaction(Db& db, bool write) : db_(db) { db_.Begin(write); }
  ~Transaction() {
    if (!done_) db_.Rollback();
  }
  void Commit() {
    db_.Commit();
    done_ = true;
  }

 private:
  Db& db_;
  bool done_ = false;
};

// Creates every table that is absent.
void CreateSchema(Db& db);

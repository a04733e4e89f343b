#pragma once
// Storage of the application server: the database URL, one connection per thread, the
// schema, and a small statement helper that always binds its parameters. SQLite is driven
// through its C API (statements prepared once per connection, no Qt SQL layer on the way of
// a call); PostgreSQL through Qt SQL.

#include <QDate>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <array>
#include <initializer_list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "classlib/base/sysutils.h"

class QThread;
struct sqlite3;
struct sqlite3_stmt;

namespace appserver {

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
  // The database refused the server's connection: `message` tells the clerk why.
  static EDbFailure Refused(const QString& message, const QString& detail);
  bool ConnectionRefused() const { return refused_; }
  const QString& Detail() const { return detail_; }
  const QString& NativeCode() const { return nativeCode_; }
  bool UniqueViolation() const { return unique_; }
  bool Retryable() const { return retry_; }  // deadlock, serialization failure or busy

 private:
  EDbFailure(const QString& message, const QString& detail);
  QString detail_, nativeCode_;
  bool unique_ = false, retry_ = false, refused_ = false;
};

class Db;

// A statement's result rows, read forward: next() moves to the first row, then on.
class Query {
 public:
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query();

  bool next();  // throws EDbFailure
  QVariant value(int column) const;
  bool isNull(int column) const;
  QString text(int column) const;  // a null reads as empty
  double real(int column) const;
  QDate date(int column) const;  // a null or a text that is no date reads as invalid

 private:
  friend class Db;
  explicit Query(Db& db) : db_(db) {}
  void finish() noexcept;

  Db& db_;
  std::unique_ptr<QSqlQuery> qt_;  // PostgreSQL
  sqlite3_stmt* stmt_ = nullptr;   // SQLite, prepared once
  bool pending_ = false;           // a row stepped to that next() has not handed out yet
  bool active_ = false;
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
  Query& Exec(const QString& sql, const QVariantList& params = {});
  void Begin(bool write);  // SQLite takes the write lock at once for a write transaction
  void Commit();
  void Rollback() noexcept;
  // Ends the statements run since the last call, so that none keeps a read snapshot open.
  void FinishUsed() noexcept;

  // Hands Qt's connection on between threads (nullptr: to none, for another to take it).
  void MoveToThread(QThread* thread);

  QVariant DateParam(const QDate& date) const;
  static QDate ToDate(const QVariant& value);

 private:
  void open();
  [[noreturn]] void fail(const QSqlError& error);
  [[noreturn]] void failConnect(const QSqlError& error);
  [[noreturn]] void failLite(int code);
  void bindLite(sqlite3_stmt* stmt, const QVariantList& params);
  void close() noexcept;
  friend class Query;

  DatabaseConfig config_;
  QString name_;
  QSqlDatabase db_;     // PostgreSQL
  sqlite3* lite_ = nullptr;  // SQLite
  struct StringHash {
    size_t operator()(const QString& s) const noexcept { return qHash(s); }
  };
  // Statements kept prepared for the life of the connection; the pointers stay valid.
  std::unordered_map<QString, std::unique_ptr<Query>, StringHash> prepared_;
  // The statements run last, by the address of their text (a literal's never changes).
  struct Recent {
    QString sql;
    Query* query = nullptr;
  };
  std::array<Recent, 32> recent_;
  std::vector<Query*> used_;
  std::unique_ptr<Query> direct_;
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

// The largest count QTCOMEFATPAH holds exactly to the unit, and its neighbours too: the
// column is a double on both backends (SQLite's REAL, PostgreSQL's DOUBLE PRECISION), so
// 2^53 - 1; from 2^53 on a count and the next one can be the same stored value.
double MaxExactCount(DbKind kind);

}  // namespace appserver

#pragma once
// Storage of the application server: the database URL, one connection per thread, the
// schema, and a small statement helper that always binds its parameters. Each backend has a
// driver and a query class of its own: SQLite through its C API (no Qt SQL layer on the way
// of a call), PostgreSQL through Qt SQL.

#include <QDate>
#include <QHash>
#include <QString>
#include <QVariant>
#include <array>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "appserver/statements.h"
#include "classlib/base/sysutils.h"

class QThread;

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

namespace Internal {
class Driver;
}

// A statement's result rows, read forward: next() moves to the first row, then on. One
// class per backend (sqlitedb.cpp, pgdb.cpp).
class Query {
 public:
  Query() = default;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  virtual ~Query() = default;

  virtual bool next() = 0;  // throws EDbFailure
  virtual QVariant value(int column) const = 0;
  virtual bool isNull(int column) const = 0;
  virtual QString text(int column) const = 0;  // a null reads as empty
  virtual double real(int column) const = 0;
  virtual QDate date(int column) const = 0;  // a null or a text that is no date reads as invalid

 protected:
  friend class Db;
  // Binds and runs; a failing change throws here.
  virtual void exec(const QVariantList& params) = 0;
  virtual void finish() noexcept = 0;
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

  // Runs one of the server's statements with positional parameters ("?"); throws
  // EDbFailure. The query returned is the connection's own, valid until the same statement
  // runs again.
  Query& Exec(Statement statement, const QVariantList& params = {});
  // The same for other text (the schema, the subcommands), prepared once per connection too.
  Query& Exec(const QString& sql, const QVariantList& params = {});
  // SQLite takes the write lock at once for a write transaction. With syncLater its commit
  // is written to the WAL but not synced: the caller fsyncs the WAL (WalFile) before it
  // tells anyone the transaction is stored.
  void Begin(bool write, bool syncLater = false);
  QString WalFile() const;  // empty but on SQLite in WAL mode
  void Commit();
  void Rollback() noexcept;
  // In a write transaction on SQLite, which holds the database's only write lock until it
  // ends, what was read stays true until then: kept here, the saves of one batch read it
  // once. Null outside such a transaction.
  QHash<QString, QVariant>* WriteMemo() { return writeMemo_ ? &*writeMemo_ : nullptr; }
  // Ends the statements run since the last call, so that none keeps a read snapshot open
  // but the one KeepSnapshots allows.
  void FinishUsed() noexcept;
  // SQLite: the reads outside a transaction share one snapshot from call to call while the
  // database is unchanged, until EndRead (the owner is idle). Off by default.
  void KeepSnapshots(bool keep) noexcept;
  void EndRead() noexcept;

  // Hands Qt's connection on between threads (nullptr: to none, for another to take it).
  void MoveToThread(QThread* thread);

  QVariant DateParam(const QDate& date) const;
  static QDate ToDate(const QVariant& value);

 private:
  Query& run(Query& query, const QVariantList& params);
  void close() noexcept;

  DatabaseConfig config_;
  std::unique_ptr<Internal::Driver> driver_;
  std::array<std::unique_ptr<Query>, StatementCount> named_;
  struct StringHash {
    size_t operator()(const QString& s) const noexcept { return qHash(s); }
  };
  std::unordered_map<QString, std::unique_ptr<Query>, StringHash> texts_;
  std::vector<Query*> used_;
  std::unique_ptr<Query> direct_;
  std::optional<QHash<QString, QVariant>> writeMemo_;
};

// A transaction rolled back unless committed.
class Transaction {
 public:
  Transaction(Db& db, bool write, bool syncLater = false) : db_(db) { db_.Begin(write, syncLater); }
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

// "YYYY-MM-DDThh:mm:ss.zzzZ": a time of the audit trail and of KVRVERSAO, as bound and as
// SQLite keeps it.
QString UtcTimeText(qint64 msecsSinceEpoch);

// The schema version this server writes; the database keeps its own in KVRVERSAO.
constexpr int kSchemaVersion = 2;

// A database whose schema is newer than this server knows; Detail() says so.
class ESchemaTooNew : public EDbFailure {
 public:
  explicit ESchemaTooNew(const QString& detail) : EDbFailure(detail, QStringLiteral("schema"), false, false) {}
};

// Creates the schema of a fresh database or upgrades an older one to kSchemaVersion, in one
// transaction that holds the schema lock (so that servers started together neither create
// nor upgrade twice). Throws ESchemaTooNew for a newer schema.
void CreateSchema(Db& db);
// The version of the database's schema: 0 for an empty database, 1 for one made before
// versions were recorded. Run inside a transaction that holds the schema lock, or accept a
// version that a server is upgrading meanwhile.
int SchemaVersion(Db& db);
// SchemaVersion, or ESchemaTooNew when it is newer than kSchemaVersion.
int KnownSchemaVersion(Db& db);
// In a write transaction: waits for the schema lock, which CreateSchema holds while it
// works and a server's other first writes (the demo data) take too. On SQLite the write
// transaction is that lock already.
void LockSchema(Db& db);

// The largest count QTCOMEFATPAH holds exactly to the unit, and its neighbours too: the
// column is a double on both backends (SQLite's REAL, PostgreSQL's DOUBLE PRECISION), so
// 2^53 - 1; from 2^53 on a count and the next one can be the same stored value.
double MaxExactCount(DbKind kind);

}  // namespace appserver

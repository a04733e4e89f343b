// PostgreSQL through Qt SQL.

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include "appserver/dbdriver.h"

namespace appserver::Internal {

namespace {

[[noreturn]] void Fail(const QSqlError& error) {
  const QString code = error.nativeErrorCode();
  const bool unique = code == QLatin1String("23505");
  const bool retry = code == QLatin1String("40001") || code == QLatin1String("40P01");
  const QString detail = error.text().trimmed();
  throw EDbFailure(detail.isEmpty() ? QStringLiteral("database error") : detail, code, unique, retry);
}

[[noreturn]] void FailConnect(const QSqlError& error) {
  // libpq gives no SQLSTATE for a refused start: PostgreSQL's own words (in English, its
  // default lc_messages) tell a full cluster from the rest.
  const QString detail = error.text().trimmed();
  static const char* const full[] = {"too many clients", "too many connections",
                                     "remaining connection slots are reserved"};
  for (const char* words : full)
    if (detail.contains(QLatin1String(words), Qt::CaseInsensitive))
      throw EDbFailure::Refused(
          QStringLiteral("O banco de dados recusou a conexão do servidor de aplicação: todas as conexões que ele "
                         "permite estão em uso (max_connections do PostgreSQL). Tente novamente em instantes; se "
                         "persistir, avise o suporte."),
          detail);
  throw EDbFailure::Refused(
      QStringLiteral("O servidor de aplicação não conseguiu conectar-se ao banco de dados. Tente novamente em "
                     "instantes; se persistir, avise o suporte."),
      detail.isEmpty() ? QStringLiteral("connection refused") : detail);
}

class PgQuery final : public Query {
 public:
  explicit PgQuery(const QSqlDatabase& db) : q_(db) { q_.setForwardOnly(true); }

  void prepare(const QString& sql) {
    if (!q_.prepare(sql)) Fail(q_.lastError());
  }
  void run(const QString& sql) {
    if (!q_.exec(sql)) Fail(q_.lastError());
    active_ = true;
  }

  bool next() override { return q_.next(); }
  QVariant value(int column) const override { return q_.value(column); }
  bool isNull(int column) const override { return q_.isNull(column); }
  QString text(int column) const override { return q_.value(column).toString(); }
  double real(int column) const override { return q_.value(column).toDouble(); }
  QDate date(int column) const override { return Db::ToDate(q_.value(column)); }

 protected:
  void exec(const QVariantList& params) override {
    for (int i = 0; i < params.size(); ++i) q_.bindValue(i, params.at(i));
    if (!q_.exec()) Fail(q_.lastError());
    active_ = true;
  }
  void finish() noexcept override {
    if (!active_) return;
    active_ = false;
    q_.finish();
  }

 private:
  QSqlQuery q_;
  bool active_ = false;
};

class PgDriver final : public Driver {
 public:
  PgDriver(const DatabaseConfig& config, const QString& connectionName) : name_(connectionName) {
    try {
      open(config);
    } catch (...) {
      // A failed open must not leave its connection registered.
      close();
      throw;
    }
  }
  ~PgDriver() override { close(); }

  bool isOpen() const override { return db_.isOpen(); }
  std::unique_ptr<Query> prepare(const QString& sql) override {
    auto q = std::make_unique<PgQuery>(db_);
    q->prepare(sql);
    return q;
  }
  std::unique_ptr<Query> runDirect(const QString& sql) override {
    auto q = std::make_unique<PgQuery>(db_);
    q->run(sql);
    return q;
  }
  void begin(bool) override { run(QStringLiteral("BEGIN")); }
  void commit() override { run(QStringLiteral("COMMIT")); }
  void rollback() noexcept override {
    QSqlQuery q(db_);
    q.exec(QStringLiteral("ROLLBACK"));
  }
  void moveToThread(QThread* thread) override {
    if (db_.driver() && db_.driver()->thread() != thread) db_.driver()->moveToThread(thread);
  }
  QVariant dateParam(const QDate& date) const override { return date; }

 private:
  void open(const DatabaseConfig& config) {
    db_ = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name_);
    db_.setHostName(config.host);
    db_.setPort(config.port);
    db_.setUserName(config.user);
    db_.setPassword(config.password);
    db_.setDatabaseName(config.name);
    db_.setConnectOptions(config.options);
    if (!db_.open()) FailConnect(db_.lastError());
    // Every statement of the server reaches its rows through an index on its equality
    // columns. A plan PostgreSQL caches while a table is small (a scan of all of it) would
    // stay as the table grows, until an ANALYZE: the index is made the only choice instead,
    // whatever the statistics.
    run(QStringLiteral("SET enable_seqscan = off"));
  }

  void run(const QString& sql) {
    QSqlQuery q(db_);
    if (!q.exec(sql)) Fail(q.lastError());
  }

  void close() noexcept {
    if (db_.isValid()) db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(name_);
  }

  QString name_;
  QSqlDatabase db_;
};

}  // namespace

std::unique_ptr<Driver> OpenPostgreSql(const DatabaseConfig& config, const QString& connectionName) {
  return std::make_unique<PgDriver>(config, connectionName);
}

}  // namespace appserver::Internal

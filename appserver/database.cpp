#include "appserver/database.h"

#include "appserver/savekeys.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>

#include "appserver/dbdriver.h"

namespace appserver {

QString DatabaseConfig::Describe() const {
  if (kind == DbKind::SQLite) return QStringLiteral("sqlite:") + path;
  QString s = QStringLiteral("postgresql://");
  if (!user.isEmpty()) s += user + QLatin1Char('@');
  s += host + QLatin1Char(':') + QString::number(port) + QLatin1Char('/') + name;
  return s;
}

bool ParseDatabaseUrl(const QString& url, DatabaseConfig& config, QString& error) {
  config = DatabaseConfig{};
  if (url.isEmpty()) {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (dir.isEmpty() || !QDir().mkpath(dir)) {
      error = QStringLiteral("no data folder for the default database; give --database");
      return false;
    }
    config.path = dir + QStringLiteral("/kvr-appserver.sqlite");
    return true;
  }
  if (url.startsWith(QLatin1String("sqlite:"))) {
    config.path = url.mid(7);
    if (config.path.startsWith(QLatin1String("//"))) config.path = QUrl(url).toLocalFile();
    if (config.path.isEmpty()) {
      error = QStringLiteral("sqlite: wants a file path");
      return false;
    }
    const QFileInfo info(config.path);
    if (!QDir().mkpath(info.absolutePath())) {
      error = QStringLiteral("cannot create the folder of %1").arg(config.path);
      return false;
    }
    return true;
  }
  const QUrl u(url, QUrl::StrictMode);
  if (!u.isValid() || (u.scheme() != QLatin1String("postgresql") && u.scheme() != QLatin1String("postgres"))) {
    error = QStringLiteral("unknown database URL; use sqlite:PATH or postgresql://user@host:port/dbname (the password in PGPASSFILE or PGPASSWORD)");
    return false;
  }
  config.kind = DbKind::PostgreSQL;
  config.host = u.host().isEmpty() ? QStringLiteral("127.0.0.1") : u.host();
  config.port = u.port(5432);
  config.user = u.userName(QUrl::FullyDecoded);
  config.password = u.password(QUrl::FullyDecoded);
  config.name = u.path(QUrl::FullyDecoded).mid(1);
  if (config.name.isEmpty()) config.name = config.user.isEmpty() ? QStringLiteral("postgres") : config.user;
  QStringList options;
  for (const auto& [key, value] : QUrlQuery(u).queryItems(QUrl::FullyDecoded)) {
    // libpq takes it there too: it is a password in the URL all the same, and Qt quotes it
    // only when given as the password.
    if (key == QLatin1String("password")) config.password = value;
    else options << key + QLatin1Char('=') + value;
  }
  config.options = options.join(QLatin1Char(';'));
  return true;
}

EDbFailure::EDbFailure(const QString& detail, const QString& nativeCode, bool uniqueViolation, bool retry)
    : Exception(QStringLiteral("Falha no banco de dados do servidor de aplicação; tente novamente.")),
      detail_(detail),
      nativeCode_(nativeCode),
      unique_(uniqueViolation),
      retry_(retry) {}

EDbFailure::EDbFailure(const QString& message, const QString& detail)
    : Exception(message), detail_(detail), nativeCode_(QStringLiteral("connect")), refused_(true) {}

EDbFailure EDbFailure::Refused(const QString& message, const QString& detail) { return EDbFailure(message, detail); }

Db::Db(const DatabaseConfig& config, const QString& connectionName)
    : config_(config),
      driver_(config.kind == DbKind::SQLite ? Internal::OpenSqlite(config) : Internal::OpenPostgreSql(config, connectionName)) {}

Db::~Db() { close(); }

void Db::close() noexcept {
  // The statements end before their connection closes.
  used_.clear();
  named_ = {};
  texts_.clear();
  direct_.reset();
  driver_.reset();
}

void Db::MoveToThread(QThread* thread) { driver_->moveToThread(thread); }

bool Db::IsOpen() const { return driver_->isOpen(); }

Query& Db::run(Query& query, const QVariantList& params) {
  if (std::find(used_.begin(), used_.end(), &query) == used_.end()) used_.push_back(&query);
  query.exec(params);
  return query;
}

Query& Db::Exec(Statement statement, const QVariantList& params) {
  std::unique_ptr<Query>& q = named_[size_t(statement)];
  if (!q) q = driver_->prepare(StatementSql(statement, config_.kind));
  return run(*q, params);
}

Query& Db::Exec(const QString& sql, const QVariantList& params) {
  if (params.isEmpty()) {
    if (std::unique_ptr<Query> q = driver_->runDirect(sql)) {
      direct_ = std::move(q);
      return *direct_;
    }
  }
  auto it = texts_.find(sql);
  if (it == texts_.end()) it = texts_.emplace(sql, driver_->prepare(sql)).first;
  return run(*it->second, params);
}

void Db::Begin(bool write) {
  driver_->begin(write);
  FinishUsed();
}

// Statements left on a row would keep SQLite's read snapshot past the call.
void Db::FinishUsed() noexcept {
  for (Query* q : used_) q->finish();
  used_.clear();
  if (direct_) direct_->finish();
}

void Db::Commit() {
  FinishUsed();
  driver_->commit();
  FinishUsed();
}

void Db::Rollback() noexcept {
  FinishUsed();
  driver_->rollback();
}

QVariant Db::DateParam(const QDate& date) const { return driver_->dateParam(date); }

QDate Db::ToDate(const QVariant& value) {
  if (value.isNull()) return {};
  if (value.typeId() == QMetaType::QDate) return value.toDate();
  if (value.typeId() == QMetaType::QDateTime) return value.toDateTime().date();
  return QDate::fromString(value.toString().left(10), Qt::ISODate);
}

double MaxExactCount(DbKind) { return 9007199254740991.0; }

void CreateSchema(Db& db) {
  const bool pg = db.Kind() == DbKind::PostgreSQL;
  const QString date = pg ? QStringLiteral("DATE") : QStringLiteral("TEXT");
  const QString real = pg ? QStringLiteral("DOUBLE PRECISION") : QStringLiteral("REAL");
  const QStringList ddl = {
      QStringLiteral("CREATE TABLE IF NOT EXISTS FILIAL ("
                     " CDFILIAL VARCHAR(4) NOT NULL PRIMARY KEY,"
                     " NMFILIAL VARCHAR(30) NOT NULL)"),
      QStringLiteral("CREATE TABLE IF NOT EXISTS CLIENTE ("
                     " CDCLIENTE VARCHAR(21) NOT NULL PRIMARY KEY,"
                     " IDTPIJURCLIE VARCHAR(1) NOT NULL,"
                     " NRINSJURCLIE VARCHAR(20) NOT NULL,"
                     " NMRAZSOCCLIE VARCHAR(50) NOT NULL,"
                     " NMFANTCLIE VARCHAR(50))"),
      QStringLiteral("CREATE TABLE IF NOT EXISTS FILICLIE ("
                     " CDFILIAL VARCHAR(4) NOT NULL REFERENCES FILIAL (CDFILIAL),"
                     " CDCLIENTE VARCHAR(21) NOT NULL REFERENCES CLIENTE (CDCLIENTE),"
                     " PRIMARY KEY (CDFILIAL, CDCLIENTE))"),
      QStringLiteral("CREATE TABLE IF NOT EXISTS SERVFILI ("
                     " CDFILIAL VARCHAR(4) NOT NULL,"
                     " CDCLIENTE VARCHAR(21) NOT NULL,"
                     " CDSERVFILI VARCHAR(5) NOT NULL,"
                     " NMSERVICO VARCHAR(40) NOT NULL,"
                     " PRIMARY KEY (CDFILIAL, CDCLIENTE, CDSERVFILI),"
                     " FOREIGN KEY (CDFILIAL, CDCLIENTE) REFERENCES FILICLIE (CDFILIAL, CDCLIENTE))"),
      QStringLiteral("CREATE TABLE IF NOT EXISTS DIETPAD ("
                     " CDDIETPAD VARCHAR(4) NOT NULL PRIMARY KEY,"
                     " DSDIETPAD VARCHAR(50) NOT NULL)"),
      QStringLiteral("CREATE TABLE IF NOT EXISTS SERVDIET ("
                     " CDFILIAL VARCHAR(4) NOT NULL,"
                     " CDCLIENTE VARCHAR(21) NOT NULL,"
                     " CDSERVFILI VARCHAR(5) NOT NULL,"
                     " CDDIETPAD VARCHAR(4) NOT NULL REFERENCES DIETPAD (CDDIETPAD),"
                     " PRIMARY KEY (CDFILIAL, CDCLIENTE, CDSERVFILI, CDDIETPAD),"
                     " FOREIGN KEY (CDFILIAL, CDCLIENTE, CDSERVFILI) REFERENCES SERVFILI (CDFILIAL, CDCLIENTE, CDSERVFILI))"),
      QStringLiteral("CREATE TABLE IF NOT EXISTS APURACFAT ("
                     " CDFILIAL VARCHAR(4) NOT NULL,"
                     " CDCLIENTE VARCHAR(21) NOT NULL,"
                     " NRAPURACFAT VARCHAR(10) NOT NULL,"
                     " CDFILIFATU VARCHAR(4) NOT NULL REFERENCES FILIAL (CDFILIAL),"
                     " DTFIMAPURAC %1 NOT NULL,"
                     " PRIMARY KEY (CDFILIAL, CDCLIENTE, NRAPURACFAT),"
                     " FOREIGN KEY (CDFILIAL, CDCLIENTE) REFERENCES FILICLIE (CDFILIAL, CDCLIENTE))")
          .arg(date),
      QStringLiteral("CREATE TABLE IF NOT EXISTS EFECLIFATPAH ("
                     " CDFILIAL VARCHAR(4) NOT NULL,"
                     " CDCLIENTE VARCHAR(21) NOT NULL,"
                     " CDSERVFILI VARCHAR(5) NOT NULL,"
                     " CDDIETPAD VARCHAR(4) NOT NULL,"
                     " DTEFETFATPAH %1 NOT NULL,"
                     " QTCOMEFATPAH %2 NOT NULL CHECK (QTCOMEFATPAH >= 0),"
                     " CDFILIFATU VARCHAR(4),"
                     " NRAPURACFAT VARCHAR(10),"
                     " PRIMARY KEY (CDFILIAL, CDCLIENTE, CDSERVFILI, CDDIETPAD, DTEFETFATPAH),"
                     " FOREIGN KEY (CDFILIAL, CDCLIENTE, CDSERVFILI, CDDIETPAD)"
                     "  REFERENCES SERVDIET (CDFILIAL, CDCLIENTE, CDSERVFILI, CDDIETPAD))%3")
          // Keyed by its primary key alone, a save touches one page fewer on SQLite.
          .arg(date, real, pg ? QString() : QStringLiteral(" WITHOUT ROWID")),
      savekeys::TableDdl(db.Kind()),
  };
  // The users, their branches (codes that need not be registered yet) and sign-in times (UTC).
  const QString stamp = pg ? QStringLiteral("TIMESTAMP") : QStringLiteral("TEXT");
  const QStringList users = {
      QStringLiteral("CREATE TABLE IF NOT EXISTS KVRUSUARIO ("
                     " NMUSUARIO VARCHAR(64) NOT NULL PRIMARY KEY,"
                     " DSHASHSENHA VARCHAR(128) NOT NULL,"
                     " IDATIVO VARCHAR(1) NOT NULL CHECK (IDATIVO IN ('S', 'N')),"
                     " DTCRIACAO %1 NOT NULL,"
                     " DTULTACESSO %1)")
          .arg(stamp),
      QStringLiteral("CREATE TABLE IF NOT EXISTS KVRUSUFILIAL ("
                     " NMUSUARIO VARCHAR(64) NOT NULL REFERENCES KVRUSUARIO (NMUSUARIO),"
                     " CDFILIAL VARCHAR(4) NOT NULL,"
                     " PRIMARY KEY (NMUSUARIO, CDFILIAL))"),
  };
  Transaction tx(db, true);
  for (const QString& sql : ddl) db.Exec(sql);
  for (const QString& sql : users) db.Exec(sql);
  tx.Commit();
}

}  // namespace appserver

#include "appserver/database.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>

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
    error = QStringLiteral("unknown database URL; use sqlite:PATH or postgresql://user:password@host:port/dbname");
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
  for (const auto& [key, value] : QUrlQuery(u).queryItems(QUrl::FullyDecoded)) options << key + QLatin1Char('=') + value;
  config.options = options.join(QLatin1Char(';'));
  return true;
}

EDbFailure::EDbFailure(const QString& detail, const QString& nativeCode, bool uniqueViolation, bool retry)
    : Exception(QStringLiteral("Falha no banco de dados do servidor de aplicação; tente novamente.")),
      detail_(detail),
      nativeCode_(nativeCode),
      unique_(uniqueViolation),
      retry_(retry) {}

Db::Db(const DatabaseConfig& config, const QString& connectionName) : config_(config), name_(connectionName) {
  try {
    open();
  } catch (...) {
    // A failed open must not leave its connection registered.
    close();
    throw;
  }
}

Db::~Db() { close(); }

void Db::close() noexcept {
  used_.clear();
  prepared_.clear();
  direct_ = QSqlQuery();
  if (db_.isValid()) db_.close();
  db_ = QSqlDatabase();
  QSqlDatabase::removeDatabase(name_);
}

bool Db::IsOpen() const { return db_.isOpen(); }

void Db::open() {
  if (config_.kind == DbKind::SQLite) {
    db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
    db_.setDatabaseName(config_.path);
    db_.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=30000"));
  } else {
    db_ = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name_);
    db_.setHostName(config_.host);
    db_.setPort(config_.port);
    db_.setUserName(config_.user);
    db_.setPassword(config_.password);
    db_.setDatabaseName(config_.name);
    db_.setConnectOptions(config_.options);
  }
  if (!db_.open()) fail(db_.lastError());
  if (config_.kind == DbKind::SQLite) {
    // Every acknowledged save must survive a power cut; WAL lets readers go on meanwhile.
    Exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    Exec(QStringLiteral("PRAGMA synchronous=FULL"));
    Exec(QStringLiteral("PRAGMA foreign_keys=ON"));
  }
}

void Db::fail(const QSqlError& error) {
  const QString code = error.nativeErrorCode();
  bool unique = false, retry = false;
  if (config_.kind == DbKind::PostgreSQL) {
    unique = code == QLatin1String("23505");
    retry = code == QLatin1String("40001") || code == QLatin1String("40P01");
  } else {
    // Extended result codes: 2067 unique, 1555 primary key; 5 busy, 6 locked.
    unique = code == QLatin1String("2067") || code == QLatin1String("1555");
    retry = code == QLatin1String("5") || code == QLatin1String("6") || code == QLatin1String("517");
  }
  const QString detail = error.text().trimmed();
  throw EDbFailure(detail.isEmpty() ? QStringLiteral("database error") : detail, code, unique, retry);
}

QSqlQuery& Db::Exec(const QString& sql, const QVariantList& params) {
  if (params.isEmpty() && config_.kind == DbKind::PostgreSQL) {
    // PostgreSQL cannot prepare BEGIN or DDL; statements without parameters run as they are.
    direct_ = QSqlQuery(db_);
    direct_.setForwardOnly(true);
    if (!direct_.exec(sql)) fail(direct_.lastError());
    return direct_;
  }
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    auto q = std::make_unique<QSqlQuery>(db_);
    q->setForwardOnly(true);
    if (!q->prepare(sql)) fail(q->lastError());
    it = prepared_.emplace(sql, std::move(q)).first;
  }
  QSqlQuery& p = *it->second;
  if (std::find(used_.begin(), used_.end(), &p) == used_.end()) used_.push_back(&p);
  for (int i = 0; i < params.size(); ++i) p.bindValue(i, params.at(i));
  if (!p.exec()) fail(p.lastError());
  return p;
}

void Db::Begin(bool write) {
  if (config_.kind == DbKind::SQLite)
    Exec(write ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("BEGIN"));
  else
    Exec(QStringLiteral("BEGIN"));
  FinishUsed();
}

// Statements left on a row would keep SQLite's read snapshot past the call.
void Db::FinishUsed() noexcept {
  for (QSqlQuery* q : used_) q->finish();
  used_.clear();
  direct_.finish();
}

void Db::Commit() {
  FinishUsed();
  Exec(QStringLiteral("COMMIT"));
  used_.clear();
}

void Db::Rollback() noexcept {
  FinishUsed();
  QSqlQuery q(db_);
  q.exec(QStringLiteral("ROLLBACK"));
}

QVariant Db::DateParam(const QDate& date) const {
  if (config_.kind == DbKind::SQLite) return date.toString(Qt::ISODate);
  return date;
}

QDate Db::ToDate(const QVariant& value) {
  if (value.isNull()) return {};
  if (value.typeId() == QMetaType::QDate) return value.toDate();
  if (value.typeId() == QMetaType::QDateTime) return value.toDateTime().date();
  return QDate::fromString(value.toString().left(10), Qt::ISODate);
}

QString Db::ForUpdate() const {
  return config_.kind == DbKind::PostgreSQL ? QStringLiteral(" FOR UPDATE") : QString();
}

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
  };
  Transaction tx(db, true);
  for (const QString& sql : ddl) db.Exec(sql);
  tx.Commit();
}

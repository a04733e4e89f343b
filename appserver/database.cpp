#include "appserver/database.h"

#include "appserver/savekeys.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <sqlite3.h>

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
  recent_ = {};
  prepared_.clear();  // finalizes the statements before their connection closes
  direct_.reset();
  if (lite_) sqlite3_close_v2(lite_);
  lite_ = nullptr;
  if (config_.kind == DbKind::PostgreSQL) {
    if (db_.isValid()) db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(name_);
  }
}

void Db::MoveToThread(QThread* thread) {
  if (config_.kind == DbKind::PostgreSQL && db_.driver() && db_.driver()->thread() != thread) db_.driver()->moveToThread(thread);
}

bool Db::IsOpen() const { return config_.kind == DbKind::SQLite ? lite_ != nullptr : db_.isOpen(); }

namespace {
// Counting SQLite's memory takes a global mutex on every allocation; the server does not
// read the counts. Only possible before the library is first used.
void InitSqlite() {
  static const int once = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return sqlite3_initialize();
  }();
  (void)once;
}
}  // namespace

void Db::open() {
  if (config_.kind == DbKind::SQLite) {
    InitSqlite();
    // One thread uses the connection: no mutex of SQLite's own around each call.
    const int rc = sqlite3_open_v2(config_.path.toUtf8().constData(), &lite_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      const QString detail = lite_ ? QString::fromUtf8(sqlite3_errmsg(lite_)) : QString::fromUtf8(sqlite3_errstr(rc));
      throw EDbFailure(QStringLiteral("cannot open %1: %2").arg(config_.path, detail), QString::number(rc), false, false);
    }
    sqlite3_extended_result_codes(lite_, 1);
    sqlite3_busy_timeout(lite_, 30000);  // for writers of other processes
    // SQLite opens a file it may not write read-only, and every save would then fail.
    const auto readOnly = [this](const QString& nativeCode) {
      return EDbFailure(QStringLiteral("%1 is read-only for this process, so no save could be stored: give the server's user "
                                       "write access to the file and to its folder (where SQLite keeps its -wal and -shm files)")
                            .arg(config_.path),
                        nativeCode, false, false);
    };
    if (sqlite3_db_readonly(lite_, "main") == 1) throw readOnly(QString::number(SQLITE_READONLY));
    try {
      // Every acknowledged save must survive a power cut; WAL lets readers go on meanwhile.
      Exec(QStringLiteral("PRAGMA journal_mode=WAL"));
      Exec(QStringLiteral("PRAGMA synchronous=FULL"));
      Exec(QStringLiteral("PRAGMA foreign_keys=ON"));
    } catch (const EDbFailure& e) {
      if ((e.NativeCode().toInt() & 0xff) == SQLITE_READONLY) throw readOnly(e.NativeCode());
      throw;
    }
    FinishUsed();
    return;
  }
  db_ = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name_);
  db_.setHostName(config_.host);
  db_.setPort(config_.port);
  db_.setUserName(config_.user);
  db_.setPassword(config_.password);
  db_.setDatabaseName(config_.name);
  db_.setConnectOptions(config_.options);
  if (!db_.open()) failConnect(db_.lastError());
  // Every statement of the server reaches its rows through an index on its equality
  // columns. A plan PostgreSQL caches while a table is small (a scan of all of it) would
  // stay as the table grows, until an ANALYZE: the index is made the only choice instead,
  // whatever the statistics.
  Exec(QStringLiteral("SET enable_seqscan = off"));
  FinishUsed();
}

void Db::failConnect(const QSqlError& error) {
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

void Db::fail(const QSqlError& error) {
  const QString code = error.nativeErrorCode();
  const bool unique = code == QLatin1String("23505");
  const bool retry = code == QLatin1String("40001") || code == QLatin1String("40P01");
  const QString detail = error.text().trimmed();
  throw EDbFailure(detail.isEmpty() ? QStringLiteral("database error") : detail, code, unique, retry);
}

void Db::failLite(int code) {
  // Extended result codes: unique and primary key violations; busy and locked, in all variants.
  const bool unique = code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
  const bool retry = (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED;
  const QString detail = QString::fromUtf8(lite_ ? sqlite3_errmsg(lite_) : sqlite3_errstr(code)).trimmed();
  throw EDbFailure(detail.isEmpty() ? QStringLiteral("database error") : detail, QString::number(code), unique, retry);
}

void Db::bindLite(sqlite3_stmt* stmt, const QVariantList& params) {
  for (int i = 0; i < params.size(); ++i) {
    const QVariant& v = params.at(i);
    int rc = SQLITE_OK;
    if (v.isNull()) {
      rc = sqlite3_bind_null(stmt, i + 1);
    } else {
      switch (v.typeId()) {
        case QMetaType::QString: {
          const QString& text = *static_cast<const QString*>(v.constData());
          // Codes and dates are short and ASCII: converted on the stack, copied by SQLite.
          char ascii[128];
          qsizetype n = text.size();
          bool plain = n <= qsizetype(sizeof ascii);
          for (qsizetype k = 0; plain && k < n; ++k) {
            const char16_t c = text.at(k).unicode();
            if (c >= 0x80) plain = false;
            else ascii[k] = char(c);
          }
          if (plain) {
            rc = sqlite3_bind_text(stmt, i + 1, ascii, int(n), SQLITE_TRANSIENT);
          } else {
            const QByteArray utf8 = text.toUtf8();
            rc = sqlite3_bind_text(stmt, i + 1, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
          }
          break;
        }
        case QMetaType::Double:
        case QMetaType::Float: rc = sqlite3_bind_double(stmt, i + 1, v.toDouble()); break;
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Bool: rc = sqlite3_bind_int64(stmt, i + 1, v.toLongLong()); break;
        case QMetaType::QDate: {
          const QByteArray iso = v.toDate().toString(Qt::ISODate).toLatin1();
          rc = sqlite3_bind_text(stmt, i + 1, iso.constData(), int(iso.size()), SQLITE_TRANSIENT);
          break;
        }
        default: {
          const QByteArray utf8 = v.toString().toUtf8();
          rc = sqlite3_bind_text(stmt, i + 1, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
        }
      }
    }
    if (rc != SQLITE_OK) failLite(rc);
  }
}

Query& Db::Exec(const QString& sql, const QVariantList& params) {
  if (config_.kind == DbKind::PostgreSQL && params.isEmpty()) {
    // PostgreSQL cannot prepare BEGIN or DDL; statements without parameters run as they are.
    direct_.reset(new Query(*this));
    direct_->qt_ = std::make_unique<QSqlQuery>(db_);
    direct_->qt_->setForwardOnly(true);
    if (!direct_->qt_->exec(sql)) fail(direct_->qt_->lastError());
    direct_->active_ = true;
    return *direct_;
  }
  // The same text at the same address is the same statement: the slot's copy keeps that
  // text alive, so its address cannot be taken by another.
  Recent& slot = recent_[(quintptr(sql.constData()) / sizeof(QChar)) % recent_.size()];
  if (!slot.query || slot.sql.constData() != sql.constData() || slot.sql.size() != sql.size()) {
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
      std::unique_ptr<Query> q(new Query(*this));
      if (lite_) {
        const QByteArray text = sql.toUtf8();
        const int rc = sqlite3_prepare_v3(lite_, text.constData(), int(text.size()), SQLITE_PREPARE_PERSISTENT, &q->stmt_, nullptr);
        if (rc != SQLITE_OK) failLite(rc);
      } else {
        q->qt_ = std::make_unique<QSqlQuery>(db_);
        q->qt_->setForwardOnly(true);
        if (!q->qt_->prepare(sql)) fail(q->qt_->lastError());
      }
      it = prepared_.emplace(sql, std::move(q)).first;
    }
    slot = {sql, it->second.get()};
  }
  Query& q = *slot.query;
  if (std::find(used_.begin(), used_.end(), &q) == used_.end()) used_.push_back(&q);
  if (lite_) {
    q.finish();
    bindLite(q.stmt_, params);
    // Stepped at once, as Qt SQL does: a failing change throws here.
    const int rc = sqlite3_step(q.stmt_);
    if (rc == SQLITE_ROW) {
      q.pending_ = q.active_ = true;
    } else if (rc == SQLITE_DONE) {
      sqlite3_reset(q.stmt_);  // ends SQLite's read snapshot now
    } else {
      sqlite3_reset(q.stmt_);
      failLite(rc);
    }
    return q;
  }
  for (int i = 0; i < params.size(); ++i) q.qt_->bindValue(i, params.at(i));
  if (!q.qt_->exec()) fail(q.qt_->lastError());
  q.active_ = true;
  return q;
}

Query::~Query() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void Query::finish() noexcept {
  pending_ = false;
  if (!active_) return;
  active_ = false;
  if (stmt_) sqlite3_reset(stmt_);
  else if (qt_) qt_->finish();
}

bool Query::next() {
  if (qt_) return qt_->next();
  if (!active_) return false;
  if (pending_) {
    pending_ = false;
    return true;
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  active_ = false;
  sqlite3_reset(stmt_);
  if (rc != SQLITE_DONE) db_.failLite(rc);
  return false;
}

bool Query::isNull(int column) const {
  if (qt_) return qt_->isNull(column);
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

QVariant Query::value(int column) const {
  if (qt_) return qt_->value(column);
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return QVariant(qlonglong(sqlite3_column_int64(stmt_, column)));
    case SQLITE_FLOAT: return QVariant(sqlite3_column_double(stmt_, column));
    case SQLITE_NULL: return QVariant();
    default: return QVariant(text(column));
  }
}

QString Query::text(int column) const {
  if (qt_) return qt_->value(column).toString();
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!bytes) return QString();
  return QString::fromUtf8(bytes, sqlite3_column_bytes(stmt_, column));
}

double Query::real(int column) const {
  if (qt_) return qt_->value(column).toDouble();
  return sqlite3_column_double(stmt_, column);
}

QDate Query::date(int column) const {
  if (qt_) return Db::ToDate(qt_->value(column));
  // Stored as "YYYY-MM-DD" (a time of day after it is ignored).
  const auto* t = sqlite3_column_text(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  if (!t || n < 10 || t[4] != '-' || t[7] != '-') return QDate();
  int y = 0, m = 0, d = 0;
  for (int i : {0, 1, 2, 3}) {
    if (t[i] < '0' || t[i] > '9') return QDate();
    y = y * 10 + (t[i] - '0');
  }
  for (int i : {5, 6}) {
    if (t[i] < '0' || t[i] > '9') return QDate();
    m = m * 10 + (t[i] - '0');
  }
  for (int i : {8, 9}) {
    if (t[i] < '0' || t[i] > '9') return QDate();
    d = d * 10 + (t[i] - '0');
  }
  return QDate(y, m, d);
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
  for (Query* q : used_) q->finish();
  used_.clear();
  if (direct_) direct_->finish();
}

void Db::Commit() {
  FinishUsed();
  Exec(QStringLiteral("COMMIT"));
  FinishUsed();
}

void Db::Rollback() noexcept {
  FinishUsed();
  if (lite_) {
    // Whatever failed before, the transaction must end.
    sqlite3_exec(lite_, "ROLLBACK", nullptr, nullptr, nullptr);
    return;
  }
  QSqlQuery q(db_);
  q.exec(QStringLiteral("ROLLBACK"));
}

QVariant Db::DateParam(const QDate& date) const {
  if (config_.kind != DbKind::SQLite) return date;
  int y = 0, m = 0, d = 0;
  date.getDate(&y, &m, &d);
  if (!date.isValid() || y < 1 || y > 9999) return date.toString(Qt::ISODate);
  // "YYYY-MM-DD", as QDate writes it, without its formatter.
  const char16_t iso[10] = {char16_t(u'0' + y / 1000),     char16_t(u'0' + y / 100 % 10), char16_t(u'0' + y / 10 % 10),
                            char16_t(u'0' + y % 10),       u'-',
                            char16_t(u'0' + m / 10),       char16_t(u'0' + m % 10),      u'-',
                            char16_t(u'0' + d / 10),       char16_t(u'0' + d % 10)};
  return QString(reinterpret_cast<const QChar*>(iso), 10);
}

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

/*
 * Turns a database URL into a configuration, runs SQL over a SQLite or PostgreSQL driver chosen
 * from it, and creates or upgrades the server's tables. Statements are prepared at first use and
 * kept until the connection closes; those run since the last cleanup are remembered so that their
 * results can be let go before and after a transaction's steps. The schema is a list of numbered
 * steps, and the database records which of them it has had. An upgrade takes a write transaction,
 * then a lock, then reads the version and runs the steps above it.
 */
#include "appserver/database.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "appserver/dbdriver.h"

#include "appserver/savekeys.h"

namespace appserver {

QString DatabaseConfig::Describe() const {
  if (kind == DbKind::SQLite) return QStringLiteral("sqlite:") + path;
  QString s = QStringLiteral("postgresql://");
  if (!user.isEmpty()) s += user + QLatin1Char('@');
  s += host + QLatin1Char(':') + QString::number(port) + QLatin1Char('/') + name;
  return s;
}

// Returns false with error set when the URL cannot be used; config is reset first and may then be
// partly filled. The SQLite branches never set kind, so they rely on the value a fresh
// DatabaseConfig has.
bool ParseDatabaseUrl(const QString& url, DatabaseConfig& config, QString& error) {
  config = DatabaseConfig{};
  if (url.isEmpty()) {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // mkpath also succeeds when the folder is already there, so only a folder that cannot be made
    // ends here.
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
    // SQLite creates a missing database file but not the folders above it.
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
  // The path starts with a slash: "/kvr" becomes "kvr", and a bare "/" or no path becomes an empty
  // name, replaced on the next line by the user's name or else "postgres".
  config.name = u.path(QUrl::FullyDecoded).mid(1);
  if (config.name.isEmpty()) config.name = config.user.isEmpty() ? QStringLiteral("postgres") : config.user;
  QStringList options;
  // The query items become one list split by semicolons: "?sslmode=require&connect_timeout=5"
  // gives "sslmode=require;connect_timeout=5". A password found here replaces one given before the
  // host.
  for (const auto& [key, value] : QUrlQuery(u).queryItems(QUrl::FullyDecoded)) {
    // libpq takes it there too: it is a password in the URL all the same, and Qt quotes it
    // only when given as the password.
    if (key == QLatin1String("password")) config.password = value;
    else options << key + QLatin1Char('=') + value;
  }
  config.options = options.join(QLatin1Char(';'));
  return true;
}

// The message is general and in the user's language; what the database said goes into detail_ and
// nativeCode_, apart from it.
EDbFailure::EDbFailure(const QString& detail, const QString& nativeCode, bool uniqueViolation, bool retry)
    : Exception(QStringLiteral("Falha no banco de dados do servidor de aplicação; tente novamente.")),
      detail_(detail),
      nativeCode_(nativeCode),
      unique_(uniqueViolation),
      retry_(retry) {}

// For a connection that was refused: the caller chooses the message, the code is the fixed word
// "connect", and refused_ tells it from a failed statement.
EDbFailure::EDbFailure(const QString& message, const QString& detail)
    : Exception(message), detail_(detail), nativeCode_(QStringLiteral("connect")), refused_(true) {}

EDbFailure EDbFailure::Refused(const QString& message, const QString& detail) { return EDbFailure(message, detail); }

// Only PostgreSQL takes the connection name; the SQLite driver opens from the configuration alone.
Db::Db(const DatabaseConfig& config, const QString& connectionName)
    : config_(config),
      driver_(config.kind == DbKind::SQLite ? Internal::OpenSqlite(config) : Internal::OpenPostgreSql(config, connectionName)) {}

Db::~Db() { close(); }

// used_ holds plain pointers into named_ and texts_, so it is emptied before they destroy their
// queries. The destructor calls this again after an explicit close, which then finds nothing left.
// Afterwards driver_ is null, so the methods that go through it must not be called.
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

QString Db::WalFile() const { return driver_->walFile(); }

// Each query is listed once however often it runs, and before exec, so that one which throws is
// still finished later.
Query& Db::run(Query& query, const QVariantList& params) {
  if (std::find(used_.begin(), used_.end(), &query) == used_.end()) used_.push_back(&query);
  query.exec(params);
  return query;
}

// Each Statement has its own slot, filled at first use with the SQL for this kind of database. The
// returned Query is the shared one: running the same statement again replaces its result, so read
// the rows first.
Query& Db::Exec(Statement statement, const QVariantList& params) {
  std::unique_ptr<Query>& q = named_[size_t(statement)];
  if (!q) q = driver_->prepare(StatementSql(statement, config_.kind));
  return run(*q, params);
}

// Without parameters the driver may run the text directly; a null from it means the text is
// prepared like the others. Only one direct result is held, and the next one destroys it along
// with any reference to it.
Query& Db::Exec(const QString& sql, const QVariantList& params) {
  if (params.isEmpty()) {
    if (std::unique_ptr<Query> q = driver_->runDirect(sql)) {
      direct_ = std::move(q);
      return *direct_;
    }
  }
  // Prepared queries are kept by their exact text until close. Pass changing values as parameters:
  // written into the text, each new value would add another entry.
  auto it = texts_.find(sql);
  if (it == texts_.end()) it = texts_.emplace(sql, driver_->prepare(sql)).first;
  return run(*it->second, params);
}

// writeMemo_ exists only between the begin of a SQLite write transaction and its commit or
// rollback. It is dropped before the driver begins and made after, so a begin that throws leaves
// none behind.
void Db::Begin(bool write, bool syncLater) {
  FinishUsed();
  writeMemo_.reset();
  driver_->begin(write, syncLater);
  if (write && config_.kind == DbKind::SQLite) writeMemo_.emplace();
  FinishUsed();
}

// Statements left on a row would keep SQLite's read snapshot past the call.
void Db::FinishUsed() noexcept {
  // finish ends a query's result but keeps it prepared for its next run; rows must be copied out
  // before this.
  for (Query* q : used_) q->finish();
  used_.clear();
  // A direct query never passes through run(), so it is not in used_ and is finished by itself.
  if (direct_) direct_->finish();
  driver_->used();
}

void Db::KeepSnapshots(bool keep) noexcept { driver_->keepSnapshots(keep); }

void Db::EndRead() noexcept {
  FinishUsed();
  driver_->endRead();
}

// The memo goes before the driver commits, so it is gone even when the commit throws.
void Db::Commit() {
  FinishUsed();
  writeMemo_.reset();
  driver_->commit();
  FinishUsed();
}

// noexcept, so it can run while another exception is on its way.
void Db::Rollback() noexcept {
  FinishUsed();
  writeMemo_.reset();
  driver_->rollback();
}

QVariant Db::DateParam(const QDate& date) const { return driver_->dateParam(date); }

// Accepts what either database may give: a date, a date with time, or text. Of text only the first
// ten characters count, so "2024-03-31T08:15:00.000Z" gives 2024-03-31. Null or text that is no
// ISO date gives an invalid QDate.
QDate Db::ToDate(const QVariant& value) {
  if (value.isNull()) return {};
  if (value.typeId() == QMetaType::QDate) return value.toDate();
  if (value.typeId() == QMetaType::QDateTime) return value.toDateTime().date();
  return QDate::fromString(value.toString().left(10), Qt::ISODate);
}

// 2^53 - 1, for both kinds, since both store amounts as 64-bit floating point. Beyond it
// neighbouring whole numbers start to share a value: 2^53 + 1 is stored as 2^53.
double MaxExactCount(DbKind) { return 9007199254740991.0; }

// Gives "YYYY-MM-DDThh:mm:ss.zzzZ". For years 0 to 9999 the width is fixed, so sorting the texts
// also sorts the times.
QString UtcTimeText(qint64 msecsSinceEpoch) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(msecsSinceEpoch)};
  // floor, not truncation, keeps the time within the day positive before 1970: -1 ms falls on
  // 1969-12-31 with 86399999 ms, that is 23:59:59.999.
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const qint64 ms = (t - day).count();
  const int y = int(ymd.year());
  // The quick path below writes exactly four digits for the year; any other year needs the
  // formatter.
  if (y < 0 || y > 9999) {
    char text[40];
    const int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", y, unsigned(ymd.month()),
                                unsigned(ymd.day()), ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    return QString::fromLatin1(text, n);
  }
  // Written on every save's audit row: without the formatter.
  const auto digit = [](qint64 v) { return char16_t(u'0' + v % 10); };
  // 47107042 ms into the day gives 13 h, 5 min, 7 s and 42 ms.
  const qint64 h = ms / 3600000, mi = ms / 60000 % 60, sec = ms / 1000 % 60, milli = ms % 1000;
  const unsigned mo = unsigned(ymd.month()), d = unsigned(ymd.day());
  // digit keeps only the last decimal digit of its value, so the year 2024 is written from 2, 20,
  // 202 and 2024 as '2', '0', '2', '4'.
  const char16_t text[24] = {digit(y / 1000), digit(y / 100), digit(y / 10), digit(y), u'-', digit(mo / 10), digit(mo), u'-',
                             digit(d / 10),   digit(d),       u'T',         digit(h / 10), digit(h), u':', digit(mi / 10),
                             digit(mi),       u':',           digit(sec / 10), digit(sec), u'.', digit(milli / 100),
                             digit(milli / 10), digit(milli), u'Z'};
  // The array has no terminating zero, so its length is passed; QString copies the characters.
  return QString(reinterpret_cast<const QChar*>(text), 24);
}

namespace {

// The column types that differ between the databases, as SQL text put into the CREATE TABLE
// statements.
struct Types {
  QString date, real, time;
  bool pg;
};

// Version 1: the tables of the first sites.
QStringList SchemaStep1(const Types& t) {
  // A table comes after those it references, because PostgreSQL refuses a foreign key to a table
  // that does not exist yet. The VARCHAR lengths bind on PostgreSQL only; SQLite does not enforce
  // them.
  return {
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
          .arg(t.date),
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
          .arg(t.date, t.real, t.pg ? QString() : QStringLiteral(" WITHOUT ROWID")),
  };
}

// Version 2: the tables of a site: the audit trail, the users and the save keys.
QStringList SchemaStep2(const Types& t) {
  // The database numbers the audit rows itself, by identity on PostgreSQL and by rowid on SQLite.
  // The audit table has no foreign keys, so its rows do not hold back deletes elsewhere.
  // KVRUSUARIO must precede KVRUSUFILIAL, which references it.
  return {
      // The audit trail: a row per change a save stored, written in the save's transaction;
      // NRAUDITORIA orders the changes of one key as they were committed. Written on every
      // save and read seldom, it has no index and no CHECK (an IN list costs SQLite a
      // temporary table per row written).
      QStringLiteral("CREATE TABLE IF NOT EXISTS KVRAUDITORIA ("
                     " NRAUDITORIA %1,"
                     " DTHRAUDITORIA %2 NOT NULL,"
                     " NMUSUARIO VARCHAR(64) NOT NULL,"
                     " DSENDERECO VARCHAR(64) NOT NULL,"
                     " IDOPERACAO VARCHAR(6) NOT NULL,"
                     " CDFILIAL VARCHAR(4) NOT NULL,"
                     " CDCLIENTE VARCHAR(21) NOT NULL,"
                     " CDSERVFILI VARCHAR(5) NOT NULL,"
                     " CDDIETPAD VARCHAR(4) NOT NULL,"
                     " DTEFETFATPAH %3 NOT NULL,"
                     " QTANTERIOR %4,"
                     " QTPOSTERIOR %4,"
                     " IDREQUISICAO VARCHAR(64) NOT NULL)")
          .arg(t.pg ? QStringLiteral("BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY") : QStringLiteral("INTEGER PRIMARY KEY"),
               t.time, t.date, t.real),
      // The users, their branches (codes that need not be registered yet) and sign-in times (UTC).
      QStringLiteral("CREATE TABLE IF NOT EXISTS KVRUSUARIO ("
                     " NMUSUARIO VARCHAR(64) NOT NULL PRIMARY KEY,"
                     " DSHASHSENHA VARCHAR(128) NOT NULL,"
                     " IDATIVO VARCHAR(1) NOT NULL CHECK (IDATIVO IN ('S', 'N')),"
                     " DTCRIACAO %1 NOT NULL,"
                     " DTULTACESSO %1)")
          .arg(t.pg ? QStringLiteral("TIMESTAMP") : QStringLiteral("TEXT")),
      QStringLiteral("CREATE TABLE IF NOT EXISTS KVRUSUFILIAL ("
                     " NMUSUARIO VARCHAR(64) NOT NULL REFERENCES KVRUSUARIO (NMUSUARIO),"
                     " CDFILIAL VARCHAR(4) NOT NULL,"
                     " PRIMARY KEY (NMUSUARIO, CDFILIAL))"),
      // The answers of saves sent with a key of their own.
      savekeys::TableDdl(t.pg ? DbKind::PostgreSQL : DbKind::SQLite),
  };
}

// The steps, version 1 first.
const std::array<QStringList (*)(const Types&), kSchemaVersion> kSchemaSteps = {SchemaStep1, SchemaStep2};

// PostgreSQL folds unquoted names to lower case, hence toLower. SQLite keeps the name as its
// CREATE TABLE wrote it and compares case here, so pass it in capitals as the schema steps do.
bool TableExists(Db& db, const QString& name) {
  Query& q = db.Kind() == DbKind::PostgreSQL
                 ? db.Exec(QStringLiteral("SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname = current_schema() AND tablename = ?"),
                           {name.toLower()})
                 : db.Exec(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"), {name});
  const bool exists = q.next();
  // A statement left on its row would keep SQLite's read snapshot, and a write
  // transaction begun after it would be refused as busy.
  db.FinishUsed();
  return exists;
}

}  // namespace

// Call it inside a transaction: outside one, PostgreSQL would release the lock as soon as the
// statement ended. On SQLite it does nothing.
void LockSchema(Db& db) {
  // A transaction-level advisory lock: released by the commit or rollback, also when the
  // server dies. Its one-number key is apart from the closure locks' pairs of numbers.
  if (db.Kind() == DbKind::PostgreSQL) db.Exec(QStringLiteral("SELECT pg_advisory_xact_lock(21500)"));
}

// 0 means that none of the tables it looks for exist, or that no version is recorded yet.
int SchemaVersion(Db& db) {
  if (TableExists(db, QStringLiteral("KVRVERSAO"))) {
    Query& q = db.Exec(QStringLiteral("SELECT MAX(NRVERSAO) FROM KVRVERSAO"));
    // MAX over an empty table still returns one row, holding null, which toInt turns into 0.
    const int version = q.next() ? q.value(0).toInt() : 0;
    db.FinishUsed();
    return version;
  }
  // Made before versions were recorded.
  return TableExists(db, QStringLiteral("EFECLIFATPAH")) ? 1 : 0;
}

// Throws rather than let this program work on tables laid out by a newer one.
int KnownSchemaVersion(Db& db) {
  const int version = SchemaVersion(db);
  if (version > kSchemaVersion)
    throw ESchemaTooNew(QStringLiteral("the database's schema is version %1, newer than this kvr-appserver knows (%2): "
                                       "run a kvr-appserver of that version or newer")
                            .arg(version)
                            .arg(kSchemaVersion));
  return version;
}

// Can be run at each start: a database already at kSchemaVersion is left unchanged. Throws
// ESchemaTooNew for a newer one before any table is created.
void CreateSchema(Db& db) {
  const bool pg = db.Kind() == DbKind::PostgreSQL;
  // Filled by position, so the values must keep the order of the fields in Types: date, real,
  // time, pg.
  const Types types{pg ? QStringLiteral("DATE") : QStringLiteral("TEXT"),
                    pg ? QStringLiteral("DOUBLE PRECISION") : QStringLiteral("REAL"),
                    // UTC, to the millisecond; on SQLite "YYYY-MM-DDThh:mm:ss.zzzZ".
                    pg ? QStringLiteral("TIMESTAMP(3)") : QStringLiteral("TEXT"), pg};
  Transaction tx(db, true);
  // The lock comes before the version is read; a version read earlier could be out of date by the
  // time the steps run.
  LockSchema(db);
  // Asked before KVRVERSAO is created below, after which the answer would always be yes.
  const bool recorded = TableExists(db, QStringLiteral("KVRVERSAO"));
  const int version = KnownSchemaVersion(db);
  if (version == kSchemaVersion) return;  // nothing to do: the transaction ends unused
  db.Exec(QStringLiteral("CREATE TABLE IF NOT EXISTS KVRVERSAO ("
                         " NRVERSAO INTEGER NOT NULL PRIMARY KEY,"
                         " DTHRVERSAO %1 NOT NULL)")
              .arg(types.time));
  const QString now = UtcTimeText(QDateTime::currentMSecsSinceEpoch());
  const auto record = [&](int v) {
    db.Exec(QStringLiteral("INSERT INTO KVRVERSAO (NRVERSAO, DTHRVERSAO) VALUES (?, ?)"), {v, now});
  };
  // An old site without KVRVERSAO already has the tables of step 1, so the loop skips that step
  // and its row is added here. Such a site ends with rows 1 and 2, the same as a new database,
  // where the loop writes both.
  if (!recorded && version == 1) record(1);
  // Step v sits at index v - 1. A new version needs both a higher kSchemaVersion and a function
  // added at the end of kSchemaSteps; steps already run at a site are not run again, so changing
  // one does not reach it.
  for (int v = version + 1; v <= kSchemaVersion; ++v) {
    for (const QString& sql : kSchemaSteps[size_t(v - 1)](types)) db.Exec(sql);
    record(v);
  }
  // Both databases allow CREATE TABLE within a transaction, so the tables and their version rows
  // take effect together here.
  tx.Commit();
}

}  // namespace appserver

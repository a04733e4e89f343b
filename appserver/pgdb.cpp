// PostgreSQL: the connection opened by Qt SQL, the statements run through libpq.

#include <QDateTime>
#include <QLocale>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QThread>
#include <cmath>
#include <libpq-fe.h>
#include <limits>
#include <memory>
#include <vector>

#include "appserver/dbdriver.h"

namespace appserver::Internal {

namespace {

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

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

[[noreturn]] void Fail(PGconn* conn, const PGresult* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const QString code = QString::fromLatin1(state ? state : "");
  const bool unique = code == QLatin1String("23505");
  const bool retry = code == QLatin1String("40001") || code == QLatin1String("40P01");
  const char* message = result && *PQresultErrorMessage(result) ? PQresultErrorMessage(result) : PQerrorMessage(conn);
  const QString detail = QString::fromUtf8(message).trimmed();
  throw EDbFailure(detail.isEmpty() ? QStringLiteral("database error") : detail, code, unique, retry);
}

// The server's "?" placeholders as PostgreSQL's $1, $2, ..., quoted text left alone.
QByteArray Numbered(const QString& sql) {
  const QByteArray in = sql.toUtf8();
  QByteArray out;
  out.reserve(in.size() + 16);
  char quote = 0;
  int n = 0;
  for (const char c : in) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '?') {
      out += '$';
      out += QByteArray::number(++n);
      continue;
    }
    out += c;
  }
  return out;
}

// A parameter as PostgreSQL's text for it (null: SQL NULL), as Qt's driver wrote its values.
bool ParamText(const QVariant& v, QByteArray& text, bool& binary) {
  binary = false;
  if (v.isNull()) return false;
  switch (v.typeId()) {
    case QMetaType::QString:
      text = v.toString().toUtf8();
      return true;
    case QMetaType::QByteArray:
      text = v.toByteArray();
      binary = true;  // bytea as it is
      return true;
    case QMetaType::QDate:
      if (!v.toDate().isValid()) return false;
      text = v.toDate().toString(Qt::ISODate).toLatin1();
      return true;
    case QMetaType::QDateTime: {
      const QDateTime t = v.toDateTime();
      if (!t.isValid()) return false;
      text = t.toUTC().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz")).toLatin1() + 'Z';
      return true;
    }
    case QMetaType::QTime:
      if (!v.toTime().isValid()) return false;
      text = v.toTime().toString(QStringLiteral("hh:mm:ss.zzz")).toLatin1();
      return true;
    case QMetaType::Bool:
      text = v.toBool() ? "true" : "false";
      return true;
    case QMetaType::Double:
    case QMetaType::Float: {
      const double d = v.toDouble();
      if (std::isnan(d)) text = "NaN";
      else if (std::isinf(d)) text = d > 0 ? "Infinity" : "-Infinity";
      else text = QByteArray::number(d, 'g', QLocale::FloatingPointShortest);
      return true;
    }
    default:
      text = v.toString().toUtf8();
      return true;
  }
}

// PostgreSQL's types (pg_type.h) that are read as other than text.
enum Oid : unsigned {
  kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701,
  kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestampTz = 1184, kNumeric = 1700,
};

QMetaType TypeOf(unsigned oid) {
  switch (oid) {
    case kBool: return QMetaType(QMetaType::Bool);
    case kBytea: return QMetaType(QMetaType::QByteArray);
    case kInt8: return QMetaType(QMetaType::LongLong);
    case kInt2: case kInt4: case kOid: return QMetaType(QMetaType::Int);
    case kFloat4: case kFloat8: case kNumeric: return QMetaType(QMetaType::Double);
    case kDate: return QMetaType(QMetaType::QDate);
    case kTime: return QMetaType(QMetaType::QTime);
    case kTimestamp: case kTimestampTz: return QMetaType(QMetaType::QDateTime);
    default: return QMetaType(QMetaType::QString);
  }
}

// A value in PostgreSQL's text output (datestyle ISO), as Qt's driver gave it.
QVariant ValueOf(unsigned oid, const char* text, int length) {
  switch (oid) {
    case kBool: return QVariant(text[0] == 't');
    case kBytea: {
      size_t size = 0;
      unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &size);
      QByteArray out(reinterpret_cast<const char*>(bytes), qsizetype(size));
      PQfreemem(bytes);
      return out;
    }
    case kInt8: return QByteArray::fromRawData(text, length).toLongLong();
    case kInt2: case kInt4: case kOid: return QByteArray::fromRawData(text, length).toInt();
    case kFloat4: case kFloat8: case kNumeric: {
      bool ok = false;
      const double d = QByteArray::fromRawData(text, length).toDouble(&ok);
      if (ok) return d;
      if (qstricmp(text, "NaN") == 0) return std::numeric_limits<double>::quiet_NaN();
      if (qstricmp(text, "Infinity") == 0) return std::numeric_limits<double>::infinity();
      if (qstricmp(text, "-Infinity") == 0) return -std::numeric_limits<double>::infinity();
      return QVariant(QMetaType(QMetaType::Double));
    }
    case kDate: return QDate::fromString(QString::fromLatin1(text, length), Qt::ISODate);
    case kTime: return QTime::fromString(QString::fromLatin1(text, length), Qt::ISODateWithMs);
    case kTimestamp:
    case kTimestampTz: {
      // "YYYY-MM-DD hh:mm:ss[.ffffff][+zz[:zz]]"; a time without a zone is read as it is.
      QString t = QString::fromLatin1(text, length);
      if (t.size() > 10 && t.at(10) == QLatin1Char(' ')) t[10] = QLatin1Char('T');
      if (oid == kTimestampTz && t.size() > 3 && (t.at(t.size() - 3) == QLatin1Char('+') || t.at(t.size() - 3) == QLatin1Char('-')))
        t += QLatin1String(":00");
      QDateTime d = QDateTime::fromString(t, Qt::ISODateWithMs);
      if (oid == kTimestampTz) d = d.toLocalTime();
      return d;
    }
    default: return QString::fromUtf8(text, length);
  }
}

// A statement prepared by name on the connection (libpq's extended protocol: its values
// travel apart from its text, which PostgreSQL parses once), or a text run as it is.
class PgQuery final : public Query {
 public:
  PgQuery(PGconn* conn, QByteArray name) : conn_(conn), name_(std::move(name)) {}
  ~PgQuery() override { PQclear(result_); }

  void prepare(const QString& sql) {
    const Result r(PQprepare(conn_, name_.constData(), Numbered(sql).constData(), 0, nullptr));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) Fail(conn_, r.get());
  }
  void run(const QString& sql) { take(PQexec(conn_, sql.toUtf8().constData())); }

  bool next() override { return result_ && ++row_ < PQntuples(result_); }
  QVariant value(int column) const override {
    if (!result_ || row_ < 0 || row_ >= PQntuples(result_) || column < 0 || column >= PQnfields(result_)) return {};
    const unsigned oid = PQftype(result_, column);
    if (PQgetisnull(result_, row_, column)) return QVariant(TypeOf(oid));
    return ValueOf(oid, PQgetvalue(result_, row_, column), PQgetlength(result_, row_, column));
  }
  bool isNull(int column) const override {
    if (!result_ || row_ < 0 || row_ >= PQntuples(result_) || column < 0 || column >= PQnfields(result_)) return true;
    return PQgetisnull(result_, row_, column);
  }
  QString text(int column) const override {
    if (isNull(column)) return {};
    if (TypeOf(PQftype(result_, column)).id() == QMetaType::QString)
      return QString::fromUtf8(PQgetvalue(result_, row_, column), PQgetlength(result_, row_, column));
    return value(column).toString();
  }
  double real(int column) const override { return value(column).toDouble(); }
  QDate date(int column) const override { return Db::ToDate(value(column)); }

 protected:
  void exec(const QVariantList& params) override {
    const int n = int(params.size());
    texts_.resize(size_t(n));
    values_.resize(size_t(n));
    lengths_.resize(size_t(n));
    formats_.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
      bool binary = false;
      const bool given = ParamText(params.at(i), texts_[size_t(i)], binary);
      values_[size_t(i)] = given ? texts_[size_t(i)].constData() : nullptr;
      lengths_[size_t(i)] = int(texts_[size_t(i)].size());
      formats_[size_t(i)] = binary ? 1 : 0;
    }
    take(PQexecPrepared(conn_, name_.constData(), n, values_.data(), lengths_.data(), formats_.data(), 0));
  }
  void finish() noexcept override {
    PQclear(result_);
    result_ = nullptr;
    row_ = -1;
  }

 private:
  void take(PGresult* result) {
    finish();
    Result r(result);
    const ExecStatusType status = PQresultStatus(r.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) Fail(conn_, r.get());
    result_ = r.release();
  }

  PGconn* conn_;
  const QByteArray name_;
  PGresult* result_ = nullptr;
  int row_ = -1;
  std::vector<QByteArray> texts_;
  std::vector<const char*> values_;
  std::vector<int> lengths_, formats_;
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
    auto q = std::make_unique<PgQuery>(conn_, "kvr_" + QByteArray::number(++prepared_));
    q->prepare(sql);
    return q;
  }
  std::unique_ptr<Query> runDirect(const QString& sql) override {
    auto q = std::make_unique<PgQuery>(conn_, QByteArray());
    q->run(sql);
    return q;
  }
  void begin(bool, bool) override { run("BEGIN"); }
  void commit() override { run("COMMIT"); }
  void rollback() noexcept override { PQclear(PQexec(conn_, "ROLLBACK")); }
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
    // Qt's driver opens the connection (and sets its date style and encoding); the
    // statements go straight through libpq, prepared by name: Qt's driver would send each
    // run as the text of an EXECUTE with its values written in, for PostgreSQL to parse.
    const QVariant handle = db_.driver()->handle();
    if (!handle.isValid() || (qstrcmp(handle.typeName(), "PGconn*") != 0 && qstrcmp(handle.typeName(), "pg_conn*") != 0) || !(conn_ = *static_cast<PGconn* const*>(handle.constData())))
      throw EDbFailure(QStringLiteral("no libpq connection behind Qt's PostgreSQL driver"), QString(), false, false);
    // Every statement of the server reaches its rows through an index on its equality
    // columns. A plan PostgreSQL caches while a table is small (a scan of all of it) would
    // stay as the table grows, until an ANALYZE: the index is made the only choice instead,
    // whatever the statistics.
    run("SET enable_seqscan = off");
  }

  void run(const char* sql) {
    const Result r(PQexec(conn_, sql));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && PQresultStatus(r.get()) != PGRES_TUPLES_OK) Fail(conn_, r.get());
  }

  void close() noexcept {
    if (db_.isValid()) db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(name_);
  }

  QString name_;
  QSqlDatabase db_;
  PGconn* conn_ = nullptr;  // Qt's driver's
  quint64 prepared_ = 0;
};

}  // namespace

std::unique_ptr<Driver> OpenPostgreSql(const DatabaseConfig& config, const QString& connectionName) {
  return std::make_unique<PgDriver>(config, connectionName);
}

}  // namespace appserver::Internal

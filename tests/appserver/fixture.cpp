/*
 * Runs real server processes for tests and speaks newline-delimited JSON-RPC to them, over plain
 * TCP or TLS. A parameterised test's SetUp gets a database URL for its backend, starts a server on
 * it with demo data, then connects a client and signs it in. Helpers build and take apart the JSON
 * packets, while separate connections straight to the database set rows up, check them or hold
 * locks. The PostgreSQL cluster and the TLS certificates are made on first need and shared by the
 * whole run, so tests are kept apart by a database of their own. Every socket and process wait is
 * a blocking one, with no event loop needed.
 */
#include "fixture.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QLocale>
#include <QTcpServer>
#include <QRandomGenerator>
#include <QThread>
#include <csignal>

#include "tests/common/tcpqueues.h"
#include "tests/common/testcerts.h"

// GoogleTest puts this text into the case's name and accepts only letters, digits and underscores
// there.
std::string BackendName(const testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::SQLite ? "SQLite" : "PostgreSQL";
}

// ---- TLS of the whole run ----

bool TlsMode() { return qEnvironmentVariableIntValue("KVR_TEST_TLS") == 1; }

namespace {
// The order of the members matters: the folder must exist before the authority writes into it, and
// the authority before it issues the server's certificate. Destruction runs the other way, so the
// folder goes last.
struct RunTls {
  QTemporaryDir dir;
  TestCa ca{dir.path(), QStringLiteral("run")};
  TestCertFiles server = ca.Issue(QStringLiteral("server"), {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")});
};
// Made on the first call and then kept: servers and clients must share one authority, or the
// clients would refuse the servers' certificates.
const RunTls& Tls() {
  static const RunTls tls;
  return tls;
}
}  // namespace

// ---- ServerProcess ----

ServerProcess::~ServerProcess() {
  if (process_) process_->Kill();
}

bool ServerProcess::Start(const QStringList& arguments, QString& error) {
  TAppServerProcess::Options options;
  options.program = QStringLiteral(KVR_APPSERVER_PATH);
  options.demo = false;
  options.fileLimit = fileLimit_;
  options.environment = environment_;
  options.keepErrors = keepErrors_;
  // The launcher takes the database and the demo flag as options of their own, so they are picked
  // out here and everything else is passed on as it stands. For example, --database URL --demo --x
  // leaves just --x in options.arguments. A --database at the very end, with no value after it, is
  // passed on too.
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == QLatin1String("--database") && i + 1 < arguments.size())
      options.database = arguments[++i];
    else if (arguments[i] == QLatin1String("--demo"))
      options.demo = true;
    else
      options.arguments << arguments[i];
  }
  // A test that brings its own --tls-cert keeps it, even in a TLS run.
  if (TlsMode() && !arguments.contains(QLatin1String("--tls-cert")))
    options.arguments << QStringLiteral("--tls-cert") << Tls().server.cert << QStringLiteral("--tls-key") << Tls().server.key;
  // Stored before the check, so that after a failed start the object still answers Output() and
  // the destructor still kills what is there.
  process_ = std::make_unique<TAppServerProcess>(options);
  if (!process_->Started()) {
    error = process_->Error();
    return false;
  }
  return true;
}

// ---- RpcClient ----

bool RpcClient::Connect(quint16 port, const QHostAddress& from) {
  // Port 0 lets the system choose the local port. The bind has to come before connecting, which
  // would otherwise fix the source address itself.
  if (!from.isNull() && !socket_.bind(from, 0)) return false;
  if (TlsMode()) {
    QString error;
    return ConnectTls(port, TrustingTls(Tls().ca.CaFile()), QStringLiteral("127.0.0.1"), error);
  }
  socket_.connectToHost(QHostAddress::LocalHost, port);
  return socket_.waitForConnected(10000);
}

QSslConfiguration TrustingTls(const QString& caFile) {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setProtocol(QSsl::TlsV1_2OrLater);
  config.setPeerVerifyMode(QSslSocket::VerifyPeer);
  config.setCaCertificates(QSslCertificate::fromPath(caFile));
  // Qt sets this option by default, and the session ticket then stays empty; a client could not
  // resume its session.
  config.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
  return config;
}

bool RpcClient::ConnectTls(quint16 port, const QSslConfiguration& config, const QString& peerName, QString& error) {
  socket_.setSslConfiguration(config);
  socket_.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port, peerName);
  if (socket_.waitForEncrypted(10000)) return true;
  QStringList errors;
  // Certificate problems are listed one by one here; when there are none, as with a refused
  // connection or a timeout, the socket's own error is the reason.
  for (const QSslError& e : socket_.sslHandshakeErrors()) errors << e.errorString();
  error = errors.isEmpty() ? socket_.errorString() : errors.join(QStringLiteral("; "));
  return false;
}

void RpcClient::SendRaw(const QByteArray& bytes) {
  socket_.write(bytes);
  socket_.flush();  // TLS encrypts on flush: until then nothing counts as to be written
  // Blocks until the socket has handed everything to the system. A wait that fails ends the loop
  // without a report, and Request() then notices by the absent answer.
  while (socket_.bytesToWrite() > 0)
    if (!socket_.waitForBytesWritten(30000)) break;
}

// The timeout covers the whole line, not each piece of it. Text that is not a JSON object fails
// the test but still returns an empty object, so nullopt stands only for no answer.
std::optional<QJsonObject> RpcClient::ReadAnswer(int timeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  while (!buffer_.contains('\n')) {
    // Bytes already received are taken first, even past the deadline or after a close, because
    // waitForReadyRead() reports only new data and would miss them.
    if (socket_.bytesAvailable() == 0 &&
        (deadline.hasExpired() || !socket_.waitForReadyRead(int(deadline.remainingTime()))))
      return std::nullopt;
    buffer_ += socket_.readAll();
  }
  const qsizetype nl = buffer_.indexOf('\n');
  const QByteArray line = buffer_.left(nl);
  // What follows the newline stays for the next call: with {A}, newline, {B in the buffer, A is
  // returned and {B waits for its remainder.
  buffer_.remove(0, nl + 1);
  QJsonParseError e{};
  const QJsonDocument doc = QJsonDocument::fromJson(line, &e);
  EXPECT_EQ(e.error, QJsonParseError::NoError) << line.toStdString();
  EXPECT_TRUE(doc.isObject()) << line.toStdString();
  return doc.object();
}

// The socket's state changes only while a wait runs, hence the loop. Whatever arrives meanwhile is
// thrown away, so answers that matter must be read before this call.
bool RpcClient::ClosedByServer(int timeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  while (socket_.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
    socket_.waitForReadyRead(int(deadline.remainingTime()));
    socket_.readAll();
  }
  return socket_.state() != QAbstractSocket::ConnectedState;
}


bool RpcClient::ServerHasRead(int timeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  while (!deadline.hasExpired()) {
    // The same connection seen from both ends: swapping the two ports finds the server's socket.
    const auto mine = TcpQueues::Of(socket_.localPort(), socket_.peerPort());
    const auto theirs = TcpQueues::Of(socket_.peerPort(), socket_.localPort());
    // Both queues must be empty. A sent byte counts in our send queue until it is acknowledged,
    // then in the server's receive queue until the server reads it, so looking at one alone could
    // report too early. An end that is not found means another try.
    if (mine && theirs && mine->first == 0 && theirs->second == 0) return true;
    QThread::msleep(2);
  }
  return false;
}

// Ids run 1, 2, 3 and so on for each client, and the answer must carry the same one. If request 3
// times out and its answer comes late, request 4 reads it and fails on the id instead of taking a
// wrong result.
QJsonObject RpcClient::Request(const QString& method, const QJsonArray& params) {
  const int id = nextId_++;
  const QJsonObject request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  SendRaw(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
  const std::optional<QJsonObject> answer = ReadAnswer();
  if (!answer) {
    ADD_FAILURE() << "no answer to " << method.toStdString();
    return {};
  }
  EXPECT_EQ(answer->value("jsonrpc").toString(), "2.0");
  EXPECT_EQ(answer->value("id").toInt(), id);
  return *answer;
}

void RpcClient::Open() {
  const QJsonObject answer = Request("rpc.open", OpenParams());
  // An error answer has no result member, so it fails this check as well.
  EXPECT_TRUE(answer.value("result").isArray()) << QJsonDocument(answer).toJson().toStdString();
}

// Failure has two levels: a JSON-RPC error fails the test here, while an envelope with ok false is
// returned for the caller to examine. Payload() is the one that insists on ok being true.
QJsonObject RpcClient::Call(const QString& method, const QJsonArray& params) {
  const QJsonObject answer = Request(method, params);
  EXPECT_FALSE(answer.contains("error")) << method.toStdString() << ": "
                                         << QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString();
  const QJsonObject envelope = answer.value("result").toObject();
  EXPECT_TRUE(envelope.value("ok").isBool()) << method.toStdString();
  return envelope;
}

QJsonValue RpcClient::Payload(const QString& method, const QJsonArray& params) {
  const QJsonObject envelope = Call(method, params);
  EXPECT_TRUE(envelope.value("ok").toBool()) << method.toStdString() << ": "
                                             << envelope.value("error").toString().toStdString();
  return envelope.value("payload");
}

// ---- PgCluster ----

namespace {
class PgEnvironment : public testing::Environment {
 public:
  // Runs once, after the last test. If no test used PostgreSQL, Stop() finds nothing started and
  // returns.
  void TearDown() override { PgCluster::Instance().Stop(); }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so it must not be deleted here.
[[maybe_unused]] testing::Environment* const pgEnvironment = testing::AddGlobalTestEnvironment(new PgEnvironment);
}  // namespace

PgCluster& PgCluster::Instance() {
  static PgCluster cluster;
  return cluster;
}

bool PgCluster::start(QString& reason) {
  dir_ = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/kvr-pg-XXXXXX"));
  if (!dir_->isValid()) {
    reason = QStringLiteral("no temporary folder");
    return false;
  }
  // As root the cluster runs as another user, which must reach the folder inside.
  QFile::setPermissions(dir_->path(), QFile::permissions(dir_->path()) | QFileDevice::ExeOther | QFileDevice::ExeGroup);
  QProcess script;
  script.start(QStringLiteral("bash"), {QStringLiteral(KVR_PG_SCRIPT), QStringLiteral("start"), dir_->path() + "/cluster"});
  // The wait also fails when bash itself could not be started.
  if (!script.waitForFinished(120000) || script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0) {
    // Exit code 3 is how the script says that PostgreSQL is not installed; SetUp() skips the test
    // then and fails it for any other reason.
    notInstalled_ = script.exitStatus() == QProcess::NormalExit && script.exitCode() == 3;
    reason = QStringLiteral("PostgreSQL cannot be started here: %1")
                 .arg(QString::fromUtf8(script.readAllStandardError()).trimmed());
    return false;
  }
  // The script's whole standard output is taken as the URI, so it must print nothing else there.
  uri_ = QString::fromUtf8(script.readAllStandardOutput()).trimmed();
  return !uri_.isEmpty();
}

// One attempt for the whole run: a failure is remembered and its reason repeated, otherwise each
// test could wait up to two minutes again. After Stop() the cluster is not started anew.
bool PgCluster::ensureStarted(QString& reason) {
  if (!tried_) {
    tried_ = true;
    ok_ = start(failure_);
  }
  if (!ok_) reason = failure_;
  return ok_;
}

// Success is judged by the reason being empty at the end, so the caller must pass it in empty. The
// connection goes to the postgres database, since creating a database needs an existing one to
// connect to.
bool PgCluster::Admin(const QString& sql, QString& reason) {
  if (!ensureStarted(reason)) return false;
  QUrl admin(uri_);
  admin.setPath(QStringLiteral("/postgres"));
  UrlDb db(admin.toString());
  if (!db.IsOpen()) {
    reason = db.Error();
  } else {
    QSqlQuery q(db.Db());
    if (!q.exec(sql)) reason = q.lastError().text();
  }
  return reason.isEmpty();
}

std::optional<QString> PgCluster::NewDatabase(QString& reason) {
  const QString name = QStringLiteral("kvr_test_%1").arg(databases_ + 1);
  // A fixed name made here, not user input.
  if (!Admin(QStringLiteral("CREATE DATABASE ") + name, reason)) return std::nullopt;
  // Counted only after success: the first database is kvr_test_1, and a failed attempt leaves its
  // number for the next.
  ++databases_;
  QUrl url(uri_);
  url.setPath(QLatin1Char('/') + name);
  return url.toString();
}

std::optional<PgCluster::PasswordDatabase> PgCluster::NewPasswordDatabase(QString& reason) {
  if (!ensureStarted(reason)) return std::nullopt;
  PasswordDatabase made;
  made.role = QStringLiteral("kvr_pw_%1").arg(++roles_);
  // Made for this run: the tree holds no password.
  for (int i = 0; i < 4; ++i) made.password += QString::number(QRandomGenerator::system()->generate64(), 36);
  QProcess script;
  script.start(QStringLiteral("bash"),
               {QStringLiteral(KVR_PG_SCRIPT), QStringLiteral("password-role"), dir_->path() + "/cluster", made.role});
  // The password goes through standard input, which keeps it out of the process list. It is
  // written in base 36, digits and small letters only, so Latin-1 loses nothing.
  script.write(made.password.toLatin1() + '\n');
  // Gives the script the end of its input.
  script.closeWriteChannel();
  if (!script.waitForFinished(120000) || script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0) {
    reason = QStringLiteral("no role with a password: %1").arg(QString::fromUtf8(script.readAllStandardError()).trimmed());
    return std::nullopt;
  }
  // The role owns its database, and so the schema public in it, where the server creates its tables.
  const std::optional<QString> plain = NewDatabase(reason);
  if (!plain) return std::nullopt;
  QUrl url(*plain);
  // mid(1) drops the slash of the URL's path: /kvr_test_3 becomes kvr_test_3.
  if (!Admin(QStringLiteral("ALTER DATABASE %1 OWNER TO %2").arg(url.path().mid(1), made.role), reason)) return std::nullopt;
  url.setUserName(made.role);
  made.uri = url.toString();
  return made;
}

// Must run before the temporary folder is removed, which happens when the static instance is
// destroyed at exit. Clearing ok_ makes a second call do nothing.
void PgCluster::Stop() {
  if (!ok_) return;
  QProcess script;
  script.start(QStringLiteral("bash"), {QStringLiteral(KVR_PG_SCRIPT), QStringLiteral("stop"), dir_->path() + "/cluster"});
  script.waitForFinished(120000);
  ok_ = false;
}

// ---- DbLock ----

DbLock::DbLock(Backend backend, const QString& url) : db_(url) {
  EXPECT_TRUE(db_.IsOpen()) << db_.ErrorText();
  QSqlQuery q(db_.Db());
  if (backend == Backend::SQLite) {
    // A plain BEGIN in SQLite takes no lock until the first statement needs one; IMMEDIATE takes
    // the write lock at once.
    EXPECT_TRUE(q.exec("BEGIN IMMEDIATE")) << q.lastError().text().toStdString();
  } else {
    EXPECT_TRUE(q.exec("BEGIN")) << q.lastError().text().toStdString();
    // This mode blocks writers of the table but lets plain SELECTs through. PostgreSQL holds a
    // table lock only until the transaction ends, hence the BEGIN before it.
    EXPECT_TRUE(q.exec("LOCK TABLE EFECLIFATPAH IN EXCLUSIVE MODE")) << q.lastError().text().toStdString();
  }
  held_ = true;
}

DbLock::~DbLock() { Release(); }

void DbLock::Release() {
  if (!held_) return;
  QSqlQuery q(db_.Db());
  // Nothing was written, so the rollback serves only to end the transaction and with it the lock.
  q.exec("ROLLBACK");
  held_ = false;
}

// ---- FreshDatabase, SqlSession ----

std::optional<QString> FreshDatabase(Backend backend, const QTemporaryDir& dir, QString& reason) {
  static int files = 0;
  // Only a name is made here, not the file. The counter runs across all calls, so two databases in
  // one folder never share a name.
  if (backend == Backend::SQLite) return QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("fresh-%1.sqlite").arg(++files));
  return PgCluster::Instance().NewDatabase(reason);
}

SqlSession::SqlSession(Backend backend, const QString& url) : backend_(backend), db_(url) {
  EXPECT_TRUE(db_.IsOpen()) << db_.ErrorText();
}

bool SqlSession::Exec(const QString& sql, QString& error) {
  QSqlQuery q(db_.Db());
  if (q.exec(sql)) return true;
  error = q.lastError().text();
  return false;
}

QList<QStringList> SqlSession::Rows(const QString& sql) {
  QList<QStringList> rows;
  QSqlQuery q(db_.Db());
  q.setForwardOnly(true);
  if (!q.exec(sql)) {
    ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
    return rows;
  }
  while (q.next()) {
    QStringList row;
    for (int i = 0; i < q.record().count(); ++i) {
      // The column's type depends on the driver: PostgreSQL yields real dates and times, SQLite
      // mostly text, which takes the last branch unchanged. A double of 2.50 becomes 2.5.
      const QVariant v = q.value(i);
      // Qt's == treats a null string and an empty one as equal, so a test must use isNull() to
      // tell NULL from empty text.
      if (v.isNull()) row << QString();
      else if (v.typeId() == QMetaType::QDate) row << v.toDate().toString(Qt::ISODate);
      else if (v.typeId() == QMetaType::QDateTime) row << v.toDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
      else if (v.typeId() == QMetaType::Double) row << QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
      else row << v.toString();
    }
    rows << row;
  }
  return rows;
}

// ---- AppServerTest ----

void AppServerTest::SetUp() {
  ASSERT_TRUE(dir_.isValid());
  if (GetParam() == Backend::SQLite) {
    url_ = QStringLiteral("sqlite:") + dir_.filePath("appserver.sqlite");
  } else {
    QString reason;
    const std::optional<QString> url = PgCluster::Instance().NewDatabase(reason);
    if (!url) {
      // Skipping and failing both return from SetUp(), and GoogleTest then leaves out the test's
      // body.
      if (PgCluster::Instance().NotInstalled()) GTEST_SKIP() << reason.toStdString();
      FAIL() << reason.toStdString();
    }
    url_ = *url;
  }
  // url_ must be set by now, as StartServer() reads it.
  server_ = StartServer({QStringLiteral("--demo")});
  // NewClient() uses server_ without checking it, so a failed start has to end the test here.
  ASSERT_TRUE(server_);
  client_ = NewClient();
}

// The demo flag is passed only if the caller gives it, so a second server works on the data
// already there.
std::unique_ptr<ServerProcess> AppServerTest::StartServer(const QStringList& extra) {
  auto server = std::make_unique<ServerProcess>();
  QString error;
  const bool started = server->Start(QStringList{QStringLiteral("--database"), url_} + extra, error);
  EXPECT_TRUE(started) << error.toStdString();
  if (!started) return nullptr;
  return server;
}

// Connects to server_, not to another server a test started with StartServer(). With open false
// the client is connected but not signed in.
std::unique_ptr<RpcClient> AppServerTest::NewClient(bool open) {
  auto client = std::make_unique<RpcClient>();
  EXPECT_TRUE(client->Connect(server_->Port()));
  if (open) client->Open();
  return client;
}

// ---- wire helpers ----

QJsonArray OpenParams() { return OpenParams(TestUser().name, TestUser().password); }
QJsonArray OpenParams(const QString& user, const QString& password) {
  return {QStringLiteral("Kvr21500.rdmEfeFatHosp"), user, password};
}

// The time is fixed text without a zone, so no conversion can shift the day. An unset date gives
// just T00:00:00.
QString IsoDate(const QDate& d) { return d.toString(Qt::ISODate) + QStringLiteral("T00:00:00"); }
QJsonObject DateJson(const QDate& d) { return {{"date", IsoDate(d)}}; }

// A missing level reads as empty, so a malformed answer looks like a packet without rows; check
// for errors before relying on the count.
QJsonArray Rows(const QJsonValue& packetVariant) {
  return packetVariant.toObject().value("packet").toObject().value("rows").toArray();
}

QStringList FieldNames(const QJsonValue& packetVariant) {
  QStringList names;
  for (const QJsonValue f : packetVariant.toObject().value("packet").toObject().value("fields").toArray())
    names << f.toObject().value("name").toString();
  return names;
}

// Gives, for example, CDFILIAL:string:4, and DTEFETFATPAH:datetime where the packet states no
// size.
QStringList FieldSpecs(const QJsonValue& packetVariant) {
  QStringList specs;
  for (const QJsonValue f : packetVariant.toObject().value("packet").toObject().value("fields").toArray()) {
    const QJsonObject o = f.toObject();
    QString s = o.value("name").toString() + ':' + o.value("type").toString();
    if (o.contains("size")) s += ':' + QString::number(o.value("size").toInt());
    specs << s;
  }
  return specs;
}

// The order is shared with EfetRow::Json() and FromJson(), which go by position: the date is at
// index 5 and the quantity at 9. A change here needs the same change in both.
QJsonArray EfetFieldsJson() {
  const auto str = [](const char* n, int size) { return QJsonObject{{"name", n}, {"type", "string"}, {"size", size}}; };
  return {str("CDFILIAL", 4),   str("CDCLIENTE", 21), str("CDDIETPAD", 4),
          str("DSDIETPAD", 50), str("CDSERVFILI", 5), QJsonObject{{"name", "DTEFETFATPAH"}, {"type", "datetime"}},
          str("CDFILIFATU", 4), str("NRAPURACFAT", 10), str("DIASEMANA", 8),
          QJsonObject{{"name", "QTCOMEFATPAH"}, {"type", "float"}}};
}

// Indexes 3 and 8 are fixed texts that the struct does not hold. A row read with FromJson() and
// sent back carries these, not what the server had sent.
QJsonArray EfetRow::Json() const {
  return {filial, cliente, dieta, QStringLiteral("Dieta"), servico, IsoDate(data), filiFatu, nrApurac,
          QStringLiteral("Dia"), quantidade};
}

EfetRow EfetRow::FromJson(const QJsonArray& v) {
  EfetRow r;
  r.filial = v.at(0).toString();
  r.cliente = v.at(1).toString();
  r.dieta = v.at(2).toString();
  r.servico = v.at(4).toString();
  // The first ten characters are the date; the time after them would make the parse fail.
  r.data = QDate::fromString(v.at(5).toString().left(10), Qt::ISODate);
  // Kept as JSON values rather than strings, so that null survives the round trip and stays
  // distinct from empty text.
  r.filiFatu = v.at(6);
  r.nrApurac = v.at(7);
  r.quantidade = v.at(9);
  return r;
}

// Each state carries only the sides it has: an insert has no original, a delete has no new values,
// and a modification needs both.
QJsonObject Inserted(const EfetRow& r) { return {{"state", "inserted"}, {"values", r.Json()}}; }
QJsonObject Modified(const EfetRow& o, const EfetRow& v) {
  return {{"state", "modified"}, {"original", o.Json()}, {"values", v.Json()}};
}
QJsonObject Deleted(const EfetRow& o) { return {{"state", "deleted"}, {"original", o.Json()}}; }

QJsonArray Delta(const QList<QJsonObject>& rows) {
  QJsonArray a;
  for (const QJsonObject& r : rows) a.append(r);
  // The outer array is the call's parameter list, holding the packet as its single parameter. The
  // fields are sent even when there are no rows.
  return {QJsonObject{{"packet", QJsonObject{{"fields", EfetFieldsJson()}, {"rows", a}, {"delta", true}}}}};
}

// ---- DirectDb ----

DirectDb::DirectDb(Backend backend, const QString& url)
    : backend_(backend), db_(url, backend == Backend::SQLite ? QStringLiteral("QSQLITE_BUSY_TIMEOUT=30000") : QString()) {
  // For SQLite the timeout is in milliseconds: a statement waits up to 30 seconds for a lock the
  // server holds before it fails.
  EXPECT_TRUE(db_.IsOpen()) << db_.ErrorText();
}

// The query comes back executed but standing before its first row, so the caller must call next()
// before reading values.
QSqlQuery DirectDb::Exec(const QString& sql, const QVariantList& params) {
  QSqlQuery q(db_.Db());
  EXPECT_TRUE(q.prepare(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
  for (const QVariant& p : params)
    q.addBindValue(backend_ == Backend::SQLite && p.typeId() == QMetaType::QDate ? QVariant(p.toDate().toString(Qt::ISODate)) : p);
  EXPECT_TRUE(q.exec()) << sql.toStdString() << ": " << q.lastError().text().toStdString();
  return q;
}

qlonglong DirectDb::Count(const QString& sql, const QVariantList& params) {
  QSqlQuery q = Exec(sql, params);
  if (!q.next()) {
    ADD_FAILURE() << "no row: " << sql.toStdString();
    // Distinguishes a missing row from a real count of 0.
    return -1;
  }
  return q.value(0).toLongLong();
}

// Takes either form a driver may return: a real date, or text whose first ten characters are the
// date. Other text gives an invalid QDate.
QDate DirectDb::Date(const QVariant& stored) {
  if (stored.typeId() == QMetaType::QDate) return stored.toDate();
  return QDate::fromString(stored.toString().left(10), Qt::ISODate);
}

qlonglong DirectDb::Deadlocks() {
  if (backend_ != Backend::PostgreSQL) return 0;
  const QDeadlineTimer deadline(60000);
  // The test's own connection is left out by its process id, or the count would never reach 0. The
  // servers on this database must have ended first; otherwise the full minute passes and the test
  // fails.
  while (Count(QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()")) > 0) {
    if (deadline.hasExpired()) {
      ADD_FAILURE() << "connections to the database are left";
      break;
    }
    QThread::msleep(10);
  }
  return Count(QStringLiteral("SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()"));
}

// ---- commands ----

CommandRun RunCommand(const QStringList& arguments) {
  // The arguments go to the program unchanged: no certificate is added, even in a TLS run.
  QProcess p;
  p.start(QStringLiteral(KVR_APPSERVER_PATH), arguments);
  CommandRun run;
  if (!p.waitForFinished(120000)) {
    p.kill();
    // Waits for the killed process to be gone before the QProcess is destroyed.
    p.waitForFinished();
    ADD_FAILURE() << "kvr-appserver " << arguments.join(' ').toStdString() << " did not end";
    return run;
  }
  run.out = QString::fromUtf8(p.readAllStandardOutput());
  run.err = QString::fromUtf8(p.readAllStandardError());
  // QProcess's exit code means something only after a normal exit, so a crash is reported as -1.
  run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return run;
}

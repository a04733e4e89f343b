#pragma once
// Real kvr-appserver processes on free loopback ports, over SQLite files or a throwaway
// PostgreSQL cluster, and a small synchronous JSON-line client to talk to them.

#include <gtest/gtest.h>

#include <QDate>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <csignal>
#include <memory>
#include <optional>

#include "tests/common/screenenv.h"
#include "tests/common/urldb.h"

enum class Backend { SQLite, PostgreSQL };
std::string BackendName(const testing::TestParamInfo<Backend>& info);

// One kvr-appserver process (the shared launcher); killed when destroyed.
class ServerProcess {
 public:
  ~ServerProcess();
  // Starts it with --listen 127.0.0.1:0 and the arguments given (--database URL among them);
  // waits for "listening on".
  bool Start(const QStringList& arguments, QString& error);
  // Before Start: the open-file limit (soft and hard) the process runs under.
  void SetFileLimit(int files) { fileLimit_ = files; }
  // Before Start: the environment it runs in (default: the test's own), and its standard
  // error kept for Output() instead of dropped.
  void SetEnvironment(const QProcessEnvironment& environment) { environment_ = environment; }
  void KeepErrors() { keepErrors_ = true; }
  // What it wrote to standard output and the standard error kept.
  QByteArray Output() { return process_ ? process_->Output() : QByteArray(); }
  quint16 Port() const { return process_ ? quint16(process_->Port()) : 0; }
  qint64 Pid() const { return process_ ? process_->Pid() : 0; }
  // SIGTERM, then waits; the exit code, or -1 when it did not exit normally.
  int Terminate() { return process_ ? process_->Terminate() : -1; }
  bool Running() const { return process_ && process_->Running(); }
  // SIGSTOP, waiting until every thread has stopped; SIGCONT.
  bool Pause() { return process_ && process_->Pause(); }
  void Resume() {
    if (process_) process_->Signal(SIGCONT);
  }

 private:
  std::unique_ptr<TAppServerProcess> process_;
  int fileLimit_ = 0;
  QProcessEnvironment environment_;
  bool keepErrors_ = false;
};

// With KVR_TEST_TLS set, every server of the fixture serves TLS with a certificate made for
// the run and every client connects with TLS, trusting its authority.
bool TlsMode();
// A client's TLS settings trusting the certificates of `caFile`, keeping its session for a
// reconnect to resume (QSslConfiguration::sessionTicket).
QSslConfiguration TrustingTls(const QString& caFile);

// A synchronous client: one socket, one request at a time.
class RpcClient {
 public:
  // From a loopback address of its own when given (127.0.0.2 and up, as another clerk's PC
  // would); with TLS in TlsMode().
  bool Connect(quint16 port, const QHostAddress& from = {});
  // TLS to 127.0.0.1, the server's certificate checked against `peerName`; false with the
  // reason when refused.
  bool ConnectTls(quint16 port, const QSslConfiguration& config, const QString& peerName, QString& error);
  void SendRaw(const QByteArray& bytes);
  // The next answer line as JSON; nullopt when the server closed the connection or was silent.
  std::optional<QJsonObject> ReadAnswer(int timeoutMs = 60000);
  bool ClosedByServer(int timeoutMs = 30000);  // true when the next read sees the end
  // True once the server has read from its socket every byte sent (the kernel's queues of
  // both ends, from /proc/net/tcp): a request read is a call under way.
  bool ServerHasRead(int timeoutMs = 30000);
  QSslSocket& Socket() { return socket_; }
  QJsonObject Request(const QString& method, const QJsonArray& params);
  void Open();  // rpc.open of "Kvr21500.rdmEfeFatHosp" as the test user; fails the test when refused
  // The result envelope of a method call (fails the test when a JSON-RPC error comes back).
  QJsonObject Call(const QString& method, const QJsonArray& params);
  // The payload of a call that must succeed.
  QJsonValue Payload(const QString& method, const QJsonArray& params);

 private:
  QSslSocket socket_;
  QByteArray buffer_;
  int nextId_ = 1;
};

// A throwaway PostgreSQL cluster for the whole test program, started on first use.
class PgCluster {
 public:
  static PgCluster& Instance();
  // A fresh database's URI, or nullopt with the reason the cluster is not available.
  std::optional<QString> NewDatabase(QString& reason);
  // A fresh database owned by a fresh role that must give its password on 127.0.0.1: the
  // URI names the role but carries no password.
  struct PasswordDatabase {
    QString uri, role, password;
  };
  std::optional<PasswordDatabase> NewPasswordDatabase(QString& reason);
  // Runs one statement as the cluster's owner; false with the reason when it fails.
  bool Admin(const QString& sql, QString& reason);
  // True when PostgreSQL is not installed here (the cases skip); any other failure of the
  // cluster fails them.
  bool NotInstalled() const { return notInstalled_; }
  void Stop();
  QString BaseUri() const { return uri_; }

 private:
  bool start(QString& reason);
  bool ensureStarted(QString& reason);
  bool tried_ = false, ok_ = false, notInstalled_ = false;
  QString failure_, uri_;
  std::unique_ptr<QTemporaryDir> dir_;
  int databases_ = 0, roles_ = 0;
};

// Holds the write lock of the server's database until released.
class DbLock {
 public:
  DbLock(Backend backend, const QString& url);
  ~DbLock();
  void Release();

 private:
  UrlDb db_;
  bool held_ = false;
};

// A fresh database's URL: an SQLite file in `dir`, or a new database of the test cluster;
// nullopt with the reason (the cluster's absence is NotInstalled()).
std::optional<QString> FreshDatabase(Backend backend, const QTemporaryDir& dir, QString& reason);

// Statements and queries on the server's database through a connection of the test's own.
class SqlSession {
 public:
  SqlSession(Backend backend, const QString& url);
  SqlSession(const SqlSession&) = delete;
  SqlSession& operator=(const SqlSession&) = delete;
  bool Exec(const QString& sql, QString& error);
  // Each row's values as text: dates and times as PostgreSQL and SQLite write them in ISO
  // form, numbers in their shortest form, NULL as a null string. Fails the test on an error.
  QList<QStringList> Rows(const QString& sql);

 private:
  Backend backend_;
  UrlDb db_;
};

// A test on a fresh database with the demo data, served by a real process.
class AppServerTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  // Starts another server over the same database.
  std::unique_ptr<ServerProcess> StartServer(const QStringList& extra = {});
  std::unique_ptr<RpcClient> NewClient(bool open = true);

  QTemporaryDir dir_;
  QString url_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<RpcClient> client_;
  const QDate today_ = QDate::currentDate();
};

// The params of rpc.open signing in as the test user (tests/common), or as `user`.
QJsonArray OpenParams();
QJsonArray OpenParams(const QString& user, const QString& password);

// Values of the demo data (docs/appserver.md).
namespace demo {
inline const QString kFilial = QStringLiteral("0001");
inline const QString kClienteJ = QStringLiteral("J11222333000181");
inline const QString kClienteF = QStringLiteral("F52998224725");
inline const QString kServico = QStringLiteral("00001");
}  // namespace demo

// Wire helpers.
QJsonObject DateJson(const QDate& d);
QString IsoDate(const QDate& d);  // "yyyy-MM-ddT00:00:00"
QJsonArray Rows(const QJsonValue& packetVariant);
QStringList FieldNames(const QJsonValue& packetVariant);
// "name:type[:size]" per field, to compare a packet's fields with a dataset's.
QStringList FieldSpecs(const QJsonValue& packetVariant);

// One row of cdsEfetData and the delta packets built from such rows.
struct EfetRow {
  QString filial = demo::kFilial, cliente = demo::kClienteJ, dieta = QStringLiteral("0001"),
          servico = demo::kServico;
  QDate data;
  QJsonValue quantidade = QJsonValue::Null;
  QJsonValue filiFatu = QJsonValue::Null, nrApurac = QJsonValue::Null;
  QJsonArray Json() const;
  static EfetRow FromJson(const QJsonArray& values);  // from a row of cdsEfetData
};
QJsonObject Inserted(const EfetRow& r);
QJsonObject Modified(const EfetRow& original, const EfetRow& values);
QJsonObject Deleted(const EfetRow& original);
QJsonArray Delta(const QList<QJsonObject>& rows);  // the params of SetEfeCliFatPah
QJsonArray EfetFieldsJson();

// The test's own connection to a server's database, to set rows up and check them.
class DirectDb {
 public:
  DirectDb(Backend backend, const QString& url);
  DirectDb(const DirectDb&) = delete;
  DirectDb& operator=(const DirectDb&) = delete;
  // Runs a statement with positional parameters (a QDate bound as the backend stores it);
  // fails the test when it fails.
  QSqlQuery Exec(const QString& sql, const QVariantList& params = {});
  qlonglong Count(const QString& sql, const QVariantList& params = {});  // the first column of the first row
  static QDate Date(const QVariant& stored);
  // PostgreSQL: the deadlocks the database has seen, once no other connection to it is left
  // (a backend reports its count when it ends).
  qlonglong Deadlocks();

 private:
  Backend backend_;
  UrlDb db_;
};

// A run of `kvr-appserver COMMAND ARGS...`: its exit status (-1: it did not end normally) and output.
struct CommandRun {
  int exitCode = -1;
  QString out, err;
};
CommandRun RunCommand(const QStringList& arguments);

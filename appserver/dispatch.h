#pragma once
// One request line turned into its answer: the JSON-RPC envelope read, the remote object
// opened, the parameters checked against the method's kinds and the method run on the
// calling thread's database connection, or, for a save on SQLite, handed back to be written
// by the SaveWriter.

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <exception>
#include <memory>

#include "appserver/database.h"
#include "appserver/options.h"
#include "appserver/remoteobject.h"

namespace appserver {

enum ErrorCode {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kUnknownMethod = -32601,
  kBadParams = -32602,
  kRemoteObject = -32000,
  kSignInFailed = -32001,  // "Usuário ou senha inválidos.": also any call before signing in
  kThrottled = -32002,
};

qint64 NowMs();     // of the steady clock
qint64 SteadyNs();  // of the steady clock, for the log's durations

class DbPool;

// What every call shares, read-only.
struct ServerContext {
  ServerOptions options;
  DatabaseConfig database;
  QList<RemoteObject> objects;
  std::shared_ptr<DbPool> pool;  // null: each worker keeps a connection of its own
};

// A request's id: its value, and its bytes as sent when they were read from the text.
struct RequestId {
  RequestId(const QJsonValue& v = {}) : value(v) {}
  RequestId(const QJsonValue& v, QByteArray bytes) : value(v), raw(std::move(bytes)) {}
  QJsonValue value;
  QByteArray raw;
};

// A save on SQLite, checked and waiting for the writer.
struct PendingSave {
  const RemoteMethod* method = nullptr;
  QList<Variant> args;
  PreparedSave prepared;  // set: run by the writer instead of the method, its checks done
  RequestId id;
  QByteArray key;  // the save's key, when it came with one
  CallInfo call;
  QString logId, logMethod;
  quint64 connection = 0;
  qint64 startNs = 0;  // of the steady clock, for the log's duration
};

// What a connection knows of its peer, for the calls it runs.
struct Peer {
  quint64 connection = 0;
  QString address;
  QString user;  // signed in; empty before
  qint64 signedInMs = 0;  // when, of the steady clock (NowMs)
};

// A sign-in read from its request (rpc.open), waiting for its password to be checked
// (signin.h).
struct PendingSignIn {
  PendingSignIn() = default;
  PendingSignIn(const PendingSignIn&) = delete;
  PendingSignIn& operator=(const PendingSignIn&) = delete;
  ~PendingSignIn();  // wipes the password
  const RemoteObject* object = nullptr;
  bool credentials = false;  // a user and a password were given
  QString user;
  QByteArray password;  // UTF-8; wiped once checked
  RequestId id;
  QString logId;
  Peer peer;
  qint64 startNs = 0;
};

// The answer to one request line, or the save or the sign-in it leaves to another thread.
struct CallOutcome {
  QByteArray response;
  const RemoteObject* opened = nullptr;  // the object open on the connection after the call; null: not signed in
  std::unique_ptr<PendingSave> save;
  std::unique_ptr<PendingSignIn> signIn;
  bool secret = false;  // the request line held a password: its bytes are to be wiped
};

// Runs one request line (in a worker thread) and logs it. With `deferSaves` a save is
// checked and handed back instead of run.
CallOutcome HandleLine(const QByteArray& line, const ServerContext& context, const RemoteObject* opened, const Peer& peer,
                       bool deferSaves);

QByteArray ErrorLine(const QJsonValue& id, int code, const QString& message);
// The answer line of a result given as its JSON text.
QByteArray ResultLine(const RequestId& id, QByteArrayView result);
// {"ok":true,"payload":...} when `payload` is given, else {"ok":false,"error":...}.
QByteArray Envelope(const RequestId& id, bool ok, const QString& error, const Variant* payload);

// What a method's exception makes of its call: the answer, the log's outcome (no detail for
// a save, whose texts name row values), and what the caller may do next.
struct Failure {
  QByteArray response, outcome;
  bool connectionBroken = false;  // the thread's database connection must be opened anew
  bool retryable = false;         // a deadlock, serialization failure or busy database
};
// Of the exception in flight; rethrows one that is no Exception.
Failure FailureOf(const RequestId& id, bool saves);

// The calling thread's database connection, opened on first use and again after a failure.
Db& ThreadDb(const DatabaseConfig& config);
void DropThreadDb() noexcept;
// The calling thread's connection keeps its read snapshot from call to call (a worker's;
// Db::KeepSnapshots), until ThreadIdle.
void KeepThreadSnapshots() noexcept;
void ThreadIdle() noexcept;

// A worker's connection for one call: the thread's own, or one of the context's pool.
class DbLease {
 public:
  explicit DbLease(const ServerContext& context) : context_(context) {}
  ~DbLease() { Release(); }
  DbLease(const DbLease&) = delete;
  DbLease& operator=(const DbLease&) = delete;
  Db& Get();      // throws EDbFailure when it cannot be opened
  void Drop() noexcept;     // broken: opened anew next time
  void Release() noexcept;  // a pooled connection goes back before the call ends

 private:
  const ServerContext& context_;
  std::unique_ptr<Db> pooled_;
};

}  // namespace appserver

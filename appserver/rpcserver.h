#pragma once
// The TCP side of the server. The main thread accepts; each connection is handed to one of
// a fixed set of worker threads, each an event loop with its own database connection, so
// that threads and database connections stay bounded however many clients connect. A
// worker runs its connections' calls itself, one at a time (no hand-over between threads
// on the way of a call); the calls of one connection run in the order received, calls of
// connections of different workers concurrently. A connection is created, served and
// deleted in its worker alone. A graceful stop lets the call under way on every connection
// finish and be answered.

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTcpServer>
#include <QTimer>
#include <QThread>
#include <atomic>
#include <memory>
#include <vector>

#include "appserver/database.h"
#include "appserver/options.h"
#include "appserver/remoteobject.h"

class QTcpSocket;
class Connection;

// Hands accepted sockets over as descriptors, so that a refusal costs no socket object.
class Listener : public QTcpServer {
  Q_OBJECT
 Q_SIGNALS:
  void Accepted(qintptr descriptor);

 protected:
  void incomingConnection(qintptr descriptor) override { Q_EMIT Accepted(descriptor); }
};

// What every call shares, read-only.
struct ServerContext {
  ServerOptions options;
  DatabaseConfig database;
  QList<RemoteObject> objects;
};

// The answer to one request line, and what the log says of it.
struct CallOutcome {
  QByteArray response;
  const RemoteObject* opened = nullptr;  // the object open on the connection after the call
};

// Runs one request line (in a worker thread) and logs it.
CallOutcome HandleLine(const QByteArray& line, const ServerContext& context, const RemoteObject* opened, quint64 connection);

class RpcServer;

// One worker thread's event loop: the connections it serves, their timeouts.
class Worker : public QObject {
  Q_OBJECT
 public:
  explicit Worker(RpcServer& server);
  ~Worker() override;
  void Adopt(qintptr descriptor, quint64 id);  // in the worker's thread
  void StopAll();
  void AbortAll();
  void Closed(quint64 id);  // a connection of this worker ended

  RpcServer& server;

 private:
  void sweep();
  QHash<quint64, class Connection*> connections_;  // owned; deleted in this thread only
  QTimer sweepTimer_;
};

class WorkerThread : public QThread {
 public:
  explicit WorkerThread(RpcServer& server) : server_(server) {}
  Worker* worker = nullptr;  // set once the thread runs, valid until it ends

 protected:
  void run() override;

 private:
  RpcServer& server_;
};

class RpcServer : public QObject {
  Q_OBJECT
 public:
  RpcServer(const ServerOptions& options, const DatabaseConfig& database, QList<RemoteObject> objects);
  ~RpcServer() override;

  bool Listen(QString& error);
  QString Address() const;  // HOST:PORT actually bound
  int MaxConnections() const { return maxConnections_; }
  void Stop();
  bool Stopping() const { return stopping_.load(); }
  const ServerContext& Context() const { return *context_; }

 Q_SIGNALS:
  void Stopped();

 private:
  friend class Worker;
  void onAccepted(qintptr descriptor);
  void connectionClosed();  // from any worker
  void checkStopped();

  std::shared_ptr<const ServerContext> context_;
  Listener listener_;
  std::vector<std::unique_ptr<WorkerThread>> threads_;
  std::atomic<int> open_{0};
  quint64 nextId_ = 1;
  size_t nextWorker_ = 0;
  int maxConnections_ = 0;
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;
  QTimer stopTimeout_;
};

// One client connection, living in its worker's thread.
class Connection : public QObject {
  Q_OBJECT
 public:
  Connection(quint64 id, Worker& worker);
  ~Connection() override;
  bool Start(qintptr descriptor);
  quint64 Id() const { return id_; }

  void Stop();   // answers the call under way, then closes once the answers are sent
  void Abort();  // closes at once
  void Sweep(qint64 nowMs);  // closes the connection when it overstayed

 private:
  void pump();  // takes the next request, reading when there is none and nothing holds it back
  void closeAfterWrites();
  void closed();

  quint64 id_;
  Worker& worker_;
  const ServerContext& context_;
  const ServerOptions& options_;
  QTcpSocket* socket_ = nullptr;
  QByteArray buffer_;
  qsizetype consumed_ = 0, scanFrom_ = 0;
  const RemoteObject* opened_ = nullptr;
  bool busy_ = false, closing_ = false, gone_ = false, pumpQueued_ = false;
  qint64 lastRequestMs_ = 0, messageSinceMs_ = -1, lastWriteMs_ = 0;
};

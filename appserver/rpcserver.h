#pragma once
// The TCP side of the server. Every socket lives in the main thread's event loop; the calls
// run on a fixed pool of worker threads, each with its own database connection, so that
// threads and database connections stay bounded however many clients connect. The calls
// of one connection run one at a time, in the order received; calls of different
// connections run concurrently. A graceful stop lets the call under way on every
// connection finish and be answered.

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTcpServer>
#include <QTimer>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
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

// Worker threads taking jobs in order; each keeps its own database connection. The
// destructor runs the jobs still queued, then joins.
class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  void Post(std::function<void()> job);

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

// The answer to one request line, and what the log says of it.
struct CallOutcome {
  QByteArray response;
  const RemoteObject* opened = nullptr;  // the object open on the connection after the call
};

// Runs one request line (in a worker thread) and logs it.
CallOutcome HandleLine(const QByteArray& line, const ServerContext& context, const RemoteObject* opened, quint64 connection);

class RpcServer : public QObject {
  Q_OBJECT
 public:
  RpcServer(const ServerOptions& options, const DatabaseConfig& database, QList<RemoteObject> objects);
  ~RpcServer() override;

  bool Listen(QString& error);
  QString Address() const;  // HOST:PORT actually bound
  int MaxConnections() const { return maxConnections_; }
  void Stop();

 Q_SIGNALS:
  void Stopped();

 private:
  friend class Connection;
  void onAccepted(qintptr descriptor);
  void onClosed(quint64 id);
  void dispatch(Connection& connection, QByteArray line);
  void sweep();
  void checkStopped();

  std::shared_ptr<const ServerContext> context_;
  Listener listener_;
  QHash<quint64, Connection*> connections_;  // owned; deleted in the main thread only
  quint64 nextId_ = 1;
  int maxConnections_ = 0;
  bool stopping_ = false, stopped_ = false;
  QTimer stopTimeout_, sweepTimer_;
  std::unique_ptr<WorkerPool> pool_;
};

// One client connection, living in the main thread.
class Connection : public QObject {
  Q_OBJECT
 public:
  Connection(quint64 id, RpcServer& server);
  ~Connection() override;
  bool Start(qintptr descriptor);
  quint64 Id() const { return id_; }

  void Stop();   // answers the call under way, then closes once the answers are sent
  void Abort();  // closes at once
  void Answered(const CallOutcome& outcome);  // the call under way is done
  void Sweep(qint64 nowMs);                   // closes the connection when it overstayed
  const RemoteObject* Opened() const { return opened_; }

 private:
  void pump();  // takes the next request, reading when there is none and nothing holds it back
  void closeAfterWrites();
  void closed();

  quint64 id_;
  RpcServer& server_;
  const ServerOptions& options_;
  QTcpSocket* socket_ = nullptr;
  QByteArray buffer_;
  qsizetype consumed_ = 0, scanFrom_ = 0;
  const RemoteObject* opened_ = nullptr;
  bool busy_ = false, closing_ = false, gone_ = false;
  qint64 lastRequestMs_ = 0, messageSinceMs_ = -1, lastWriteMs_ = 0;
};

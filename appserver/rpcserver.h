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
#include <QObject>
#include <QTcpServer>
#include <QTimer>
#include <QJsonValue>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "appserver/database.h"
#include "appserver/options.h"
#include "appserver/remoteobject.h"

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
  RequestId id;
  QString logId, logMethod;
  quint64 connection = 0;
  qint64 startNs = 0;  // of the steady clock, for the log's duration
};

// The answer to one request line, or the save it leaves to the writer.
struct CallOutcome {
  QByteArray response;
  const RemoteObject* opened = nullptr;  // the object open on the connection after the call
  std::unique_ptr<PendingSave> save;
};

// Runs one request line (in a worker thread) and logs it. With `deferSaves` a save is
// checked and handed back instead of run.
CallOutcome HandleLine(const QByteArray& line, const ServerContext& context, const RemoteObject* opened, quint64 connection,
                       bool deferSaves);

// SQLite allows one writer, and the server has one at a time. A save that finds no other
// under way is written at once by the thread that read it, on that thread's connection, and
// answered without crossing a thread. Saves that come while one is written wait; a thread
// of the writer's own then writes all those waiting in one transaction and one commit (one
// fsync), each in a savepoint so that each is refused alone when its own rules fail, and
// each answered only after the commit. Readers never wait for a writer.
class SaveWriter {
 public:
  using Done = std::function<void(QByteArray response)>;
  explicit SaveWriter(const ServerContext& context);
  ~SaveWriter();
  SaveWriter(const SaveWriter&) = delete;
  SaveWriter& operator=(const SaveWriter&) = delete;
  // The answer when the calling thread wrote the save itself; otherwise `done` gets it later,
  // in the writer's thread.
  std::optional<QByteArray> Post(std::unique_ptr<PendingSave> save, Done done);
  void Shutdown();  // writes what is queued, then ends; later saves fail at once

 private:
  struct Item {
    std::unique_ptr<PendingSave> save;
    Done done;
  };
  void run();
  // Writes the batch; answers each through its `done`, but the first, whose answer is
  // returned, when `returnFirst`.
  QByteArray commit(std::vector<Item>& batch, bool returnFirst);

  const ServerContext& context_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  bool writing_ = false;   // a save is being written, by a worker or by the writer's thread
  bool handedOn_ = false;  // the writer's thread goes on with what waits
  bool quit_ = false;
  std::thread thread_;
};

class RpcServer;

// One worker thread's loop: an epoll set over the connections it serves, its own queue of
// tasks posted from other threads (an eventfd wakes it), and the sweep of timeouts. Only
// ready descriptors cost anything per wake-up, however many idle connections it holds.
class Worker {
 public:
  using Task = std::function<void()>;
  explicit Worker(RpcServer& server);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Run();  // in the worker's thread, until Quit
  void Post(Task task);  // from any thread
  void Quit();  // from any thread: the loop ends once the tasks posted before are run

  // In the worker's thread:
  void Adopt(qintptr descriptor, quint64 id);
  void StopAll();
  void AbortAll();
  void Closed(quint64 id);  // a connection of this worker ended
  void Deliver(quint64 id, const QByteArray& response);  // the answer to a connection's save
  void Watch(int fd, quint64 id, bool read, bool write);  // what the loop waits for on fd
  void Unwatch(int fd);
  void Later(quint64 id);  // the connection goes on after the others had their turn

  RpcServer& server;

 private:
  void runTasks();
  void sweep();
  template <typename F>
  void forEach(F f);

  std::unordered_map<quint64, std::unique_ptr<Connection>> connections_;
  std::vector<std::unique_ptr<Connection>> closed_;  // deleted once the events in hand are done
  std::vector<quint64> later_;
  int epoll_ = -1, wake_ = -1;
  std::mutex mutex_;
  std::vector<Task> tasks_;
  bool quit_ = false;
  qint64 nextSweepMs_ = 0;
  int sweepEveryMs_ = 1000;
};

class WorkerThread : public QThread {
 public:
  explicit WorkerThread(RpcServer& server) : server_(server) {}
  std::atomic<Worker*> worker{nullptr};  // set once the thread runs, valid until it ends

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
  SaveWriter* Writer() { return writer_.get(); }  // SQLite only

 Q_SIGNALS:
  void Stopped();

 private:
  friend class Worker;
  void onAccepted(qintptr descriptor);
  void connectionClosed();  // from any worker
  void checkStopped();

  std::shared_ptr<const ServerContext> context_;
  Listener listener_;
  std::unique_ptr<SaveWriter> writer_;
  std::vector<std::unique_ptr<WorkerThread>> threads_;
  std::atomic<int> open_{0};
  quint64 nextId_ = 1;
  size_t nextWorker_ = 0;
  int maxConnections_ = 0;
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;
  QTimer stopTimeout_;
};

// One client connection, living in its worker's thread: a non-blocking socket read and
// written directly, watched by the worker's epoll set.
class Connection {
 public:
  Connection(quint64 id, Worker& worker);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool Start(qintptr descriptor);
  quint64 Id() const { return id_; }

  void Ready(bool readable, bool writable);  // what the loop saw on the socket
  void Resume();  // its turn again, after the worker's other connections
  void Stop();   // answers the call under way, then closes once the answers are sent
  void Abort();  // closes at once
  void Sweep(qint64 nowMs);  // closes the connection when it overstayed
  void Answered(const QByteArray& response);  // the save it waited for is written

 private:
  void pump();  // takes the next request, reading when there is none and nothing holds it back
  void send(const QByteArray& bytes);  // what the peer does not take at once waits in out_
  void writable();
  qsizetype unsent() const { return out_.size() - outSent_; }
  void watchRead(bool on);
  void watchWrite(bool on);
  void closeAfterWrites();
  void closed();

  quint64 id_;
  Worker& worker_;
  const ServerContext& context_;
  const ServerOptions& options_;
  int fd_ = -1;
  bool reading_ = false, writing_ = false;
  QByteArray buffer_, out_;
  qsizetype outSent_ = 0;
  qsizetype consumed_ = 0, scanFrom_ = 0;
  const RemoteObject* opened_ = nullptr;
  bool busy_ = false, closing_ = false, gone_ = false, pumpQueued_ = false;
  qint64 lastRequestMs_ = 0, messageSinceMs_ = -1, lastWriteMs_ = 0;
};

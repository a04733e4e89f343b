#pragma once
// One worker thread's loop: an epoll set over the connections it serves, its own queue of
// tasks posted from other threads (an eventfd wakes it), and the sweep of timeouts. Only
// ready descriptors cost anything per wake-up, however many idle connections it holds.

#include <QThread>
#include <QtGlobal>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "appserver/internal_p.h"

namespace appserver {

struct CallOutcome;
class DbThreads;
class SaveWriter;
class SignInService;
class TlsContext;
struct ServerContext;
struct SignInResult;

namespace Internal {

class Connection;

// The bytes all connections' buffers hold together (any thread). Growth is granted only
// while the total stays within the bound; Held counts what is held regardless.
class KVR_INTERNAL BufferBudget {
 public:
  explicit BufferBudget(qint64 max) : max_(max) {}
  bool Reserve(qint64 bytes) {
    qint64 held = held_.load(std::memory_order_relaxed);
    do {
      if (held + bytes > max_) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void Held(qint64 bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
  qint64 Buffered() const { return held_.load(std::memory_order_relaxed); }
  bool Over() const { return Buffered() > max_; }

 private:
  std::atomic<qint64> held_{0};
  const qint64 max_;
};

// What a worker and its connections need of the server that owns them, and no more: the
// workers never see the listener.
class KVR_INTERNAL WorkerHost {
 public:
  virtual const ServerContext& Context() const = 0;
  virtual SaveWriter* Writer() = 0;  // SQLite only
  virtual DbThreads* Calls() = 0;    // PostgreSQL only
  virtual SignInService& SignIns() = 0;
  virtual const TlsContext* Tls() const = 0;  // null: plain text
  virtual bool Stopping() const = 0;
  virtual void ConnectionClosed(quint64 id) = 0;  // from any worker
  virtual BufferBudget& Buffers() = 0;

 protected:
  ~WorkerHost() = default;
};

// One thread's share of the connections, so that threads do not grow with the clients.
class KVR_INTERNAL Worker {
 public:
  using Task = std::function<void()>;
  explicit Worker(WorkerHost& server);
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
  void SignedIn(quint64 id, const SignInResult& result);  // the answer to a connection's sign-in
  void Ran(quint64 id, CallOutcome out);  // a connection's call run by a database thread
  void Watch(int fd, quint64 id, bool read, bool write);  // what the loop waits for on fd
  void Unwatch(int fd);
  void WatchAgain(int fd, quint64 id);  // fd out of the set: back in for reading (any thread)
  void Later(quint64 id);  // the connection goes on after the others had their turn
  size_t Connections() const { return connections_.size(); }

  WorkerHost& server;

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

// The thread a Worker lives and dies in, with the thread's own database connection.
class KVR_INTERNAL WorkerThread : public QThread {
 public:
  explicit WorkerThread(WorkerHost& server) : server_(server) {}
  std::atomic<Worker*> worker{nullptr};  // set once the thread runs, valid until it ends

 protected:
  void run() override;

 private:
  WorkerHost& server_;
};

}  // namespace Internal
}  // namespace appserver

#pragma once
// On PostgreSQL a call's query waits on the network and the database: the calls run on a
// bounded set of threads of their own, each with its own database connection (at most
// --db-connections), so that a worker hands a call over and goes on serving its other
// connections meanwhile, and as many queries are in flight as there are such threads,
// however few the workers. The connection waits for its answer, so its calls keep their
// order. SQLite keeps its calls in the worker (its reads take microseconds).

#include <QByteArray>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "appserver/dispatch.h"

namespace appserver {

class DbThreads {
 public:
  // The call's outcome, for its connection to settle in its worker.
  using Done = std::function<void(std::shared_ptr<CallOutcome> outcome)>;
  DbThreads(const ServerContext& context, int count);
  ~DbThreads();
  DbThreads(const DbThreads&) = delete;
  DbThreads& operator=(const DbThreads&) = delete;

  // Queues the request line; `done` gets its answer in one of these threads. False once
  // shut down.
  bool Post(QByteArray line, const RemoteObject* opened, const Peer& peer, Done done);
  void Shutdown();  // answers what is queued, then ends

 private:
  struct Call {
    QByteArray line;
    const RemoteObject* opened = nullptr;
    Peer peer;
    Done done;
  };
  // Each thread is woken on its own: one condition variable for all of them costs the
  // workers a contended lock on every hand-over.
  struct Sleeper {
    std::binary_semaphore wake{0};
  };
  void run(Sleeper& self);

  const ServerContext& context_;
  std::mutex mutex_;
  std::deque<Call> queue_;
  std::vector<Sleeper*> idle_;  // the last to sleep is woken first, its caches still warm
  bool quit_ = false;
  std::vector<std::unique_ptr<Sleeper>> sleepers_;
  std::vector<std::thread> threads_;
};

}  // namespace appserver

#pragma once
// On PostgreSQL a call's query waits on the network and the database: the calls run on a
// bounded set of threads of their own, each with its own database connection (at most
// --db-connections), so that a worker hands a call over and goes on serving its other
// connections meanwhile, and as many queries are in flight as there are such threads,
// however few the workers. The connection waits for its answer, so its calls keep their
// order. SQLite keeps its calls in the worker (its reads take microseconds).

#include <QByteArray>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "appserver/dispatch.h"

namespace appserver {

class DbThreads {
 public:
  // The answer, and the object open on the connection after the call.
  using Done = std::function<void(QByteArray response, const RemoteObject* opened)>;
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
  void run();

  const ServerContext& context_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Call> queue_;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace appserver

#pragma once
// On PostgreSQL a call's query waits on the network and the database: the calls run on a
// bounded set of threads of their own, each with its own database connection (at most
// --db-connections), so that a worker hands a call over and goes on serving its other
// connections meanwhile, and as many queries are in flight as there are such threads,
// however few the workers. The connection waits for its answer, so its calls keep their
// order. SQLite keeps its calls in the worker (its reads take microseconds).

#include <QByteArray>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "appserver/dispatch.h"

namespace appserver {

namespace Internal {
class Worker;
}

// A call's answer written to the peer by the database thread that ran it, and the socket
// watched for reading again, so that its worker is not woken to send it: for a connection
// with nothing else under way (no answer waiting to be sent, no further request read, plain
// text), whose call leaves its sign-in as it was. The worker takes the connection back
// (Collect, Withdraw) before it touches it again.
class DirectAnswer {
 public:
  DirectAnswer(Internal::Worker& worker, quint64 id, int fd) : worker_(worker), id_(id), fd_(fd) {}
  // In the worker, as the call is handed over.
  void Arm(const RemoteObject* opened) {
    opened_ = opened;
    state_.store(kArmed, std::memory_order_release);
  }
  // In the database thread: true when the answer went out whole. Otherwise the bytes sent
  // are taken off the response, which the worker sends on.
  bool Write(CallOutcome& out);
  // In the worker: true when the answer went out (its write time in `writtenMs`); waits
  // while a database thread is writing it.
  bool Collect(qint64& writtenMs);
  // In the worker: the same, and an answer not yet written is left to the worker (its
  // outcome posted as for any call).
  bool Withdraw(qint64& writtenMs);

 private:
  enum State { kIdle, kArmed, kWriting, kWritten };
  bool settled(int state, qint64& writtenMs);

  Internal::Worker& worker_;
  const quint64 id_;
  const int fd_;
  const RemoteObject* opened_ = nullptr;
  qint64 writtenMs_ = 0;
  std::atomic<int> state_{kIdle};
};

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

#include "appserver/dbthreads.h"

namespace appserver {

DbThreads::DbThreads(const ServerContext& context, int count) : context_(context) {
  threads_.reserve(size_t(count));
  for (int i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
}

DbThreads::~DbThreads() { Shutdown(); }

void DbThreads::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (quit_) return;
    quit_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool DbThreads::Post(QByteArray line, const RemoteObject* opened, const Peer& peer, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (quit_) return false;
    queue_.push_back({std::move(line), opened, peer, std::move(done)});
  }
  wake_.notify_one();
  return true;
}

void DbThreads::run() {
  for (;;) {
    Call call;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      if (queue_.empty()) break;
      call = std::move(queue_.front());
      queue_.pop_front();
    }
    // The connection is the thread's own (ThreadDb), opened on its first call.
    CallOutcome out = HandleLine(call.line, context_, call.opened, call.peer, false);
    call.done(std::move(out.response), out.opened);
  }
  DropThreadDb();  // in the thread that opened it
}

}  // namespace appserver

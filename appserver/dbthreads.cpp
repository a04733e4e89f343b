#include "appserver/dbthreads.h"

#include <sodium.h>

#include "appserver/users.h"

namespace appserver {

DbThreads::DbThreads(const ServerContext& context, int count) : context_(context) {
  for (int i = 0; i < count; ++i) sleepers_.push_back(std::make_unique<Sleeper>());
  threads_.reserve(size_t(count));
  for (const auto& s : sleepers_) threads_.emplace_back([this, sleeper = s.get()] { run(*sleeper); });
}

DbThreads::~DbThreads() { Shutdown(); }

void DbThreads::Shutdown() {
  std::vector<Sleeper*> sleeping;
  {
    std::lock_guard lock(mutex_);
    if (quit_) return;
    quit_ = true;
    sleeping.swap(idle_);
  }
  for (Sleeper* s : sleeping) s->wake.release();
  for (std::thread& t : threads_) t.join();
}

bool DbThreads::Post(QByteArray line, const RemoteObject* opened, const Peer& peer, Done done) {
  Sleeper* woken = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (quit_) return false;
    queue_.push_back({std::move(line), opened, peer, std::move(done)});
    if (!idle_.empty()) {
      woken = idle_.back();
      idle_.pop_back();
    }
  }
  if (woken) woken->wake.release();
  return true;
}

void DbThreads::run(Sleeper& self) {
  for (;;) {
    Call call;
    {
      std::unique_lock lock(mutex_);
      while (queue_.empty() && !quit_) {
        idle_.push_back(&self);
        lock.unlock();
        self.wake.acquire();
        lock.lock();
      }
      if (queue_.empty()) break;
      call = std::move(queue_.front());
      queue_.pop_front();
    }
    // A user's access this thread read before the user signed in is read afresh (as the
    // worker that took the sign-in forgot its own).
    if (!call.peer.user.isEmpty() && NowMs() - call.peer.signedInMs <= kAccessTtlMs) ForgetAccess(call.peer.user);
    // The connection is the thread's own (ThreadDb), opened on its first call.
    auto out = std::make_shared<CallOutcome>(HandleLine(call.line, context_, call.opened, call.peer, false));
    if (out->secret) sodium_memzero(call.line.data(), size_t(call.line.size()));
    call.done(std::move(out));
  }
  DropThreadDb();  // in the thread that opened it
}

}  // namespace appserver

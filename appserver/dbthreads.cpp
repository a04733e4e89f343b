#include "appserver/dbthreads.h"

#include <cerrno>
#include <sodium.h>
#include <sys/socket.h>
#include <thread>

#include "appserver/users.h"
#include "appserver/worker_p.h"

namespace appserver {

bool DirectAnswer::Write(CallOutcome& out) {
  if (out.save || out.signIn || out.opened != opened_ || out.response.isEmpty() || worker_.server.Stopping()) {
    state_.store(kIdle, std::memory_order_release);
    return false;
  }
  int expected = kArmed;
  if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) return false;  // withdrawn
  ssize_t n;
  do {
    n = ::send(fd_, out.response.constData(), size_t(out.response.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == out.response.size()) {
    writtenMs_ = NowMs();
    // Watched before the worker is told: the peer's next request wakes the worker.
    worker_.WatchAgain(fd_, id_);
    state_.store(kWritten, std::memory_order_release);
    return true;
  }
  // The socket's buffer is full or it failed: the worker sends the rest, or finds the fault.
  if (n > 0) out.response.remove(0, n);
  state_.store(kIdle, std::memory_order_release);
  return false;
}

bool DirectAnswer::settled(int state, qint64& writtenMs) {
  while (state == kWriting) {
    std::this_thread::yield();
    state = state_.load(std::memory_order_acquire);
  }
  if (state != kWritten) return false;
  writtenMs = writtenMs_;
  state_.store(kIdle, std::memory_order_relaxed);
  return true;
}

bool DirectAnswer::Collect(qint64& writtenMs) {
  const int state = state_.load(std::memory_order_acquire);
  return state != kIdle && state != kArmed && settled(state, writtenMs);
}

bool DirectAnswer::Withdraw(qint64& writtenMs) {
  int state = kArmed;
  if (state_.compare_exchange_strong(state, kIdle, std::memory_order_acq_rel)) return false;
  return state != kIdle && settled(state, writtenMs);
}

DbThreads::DbThreads(const ServerContext& context, int count) : context_(context) {
  for (int i = 0; i < count; ++i) sleepers_.push_back(std::make_unique<Sleeper>());
  threads_.reserve(size_t(count));
  for (const auto& s : sleepers_) threads_.emplace_back([this, sleeper = s.get()] {
    Internal::NameThread("kvr-db");
    run(*sleeper);
  });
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

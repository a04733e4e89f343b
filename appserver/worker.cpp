#include "appserver/worker_p.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <openssl/crypto.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "appserver/connection_p.h"
#include "appserver/dispatch.h"

namespace appserver::Internal {

void WorkerThread::run() {
  NameThread("kvr-worker");
  KeepThreadSnapshots();
  {
    Worker w(server_);
    worker = &w;
    w.Run();
    worker = nullptr;
  }
  DropThreadDb();  // in the thread that opened it
  // OpenSSL's state of this thread (libpq): freed here, not by the thread's exit
  // handlers, which may run after the process has begun to exit.
  OPENSSL_thread_stop();
}

Worker::Worker(WorkerHost& s) : server(s) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) qFatal("kvr-appserver: cannot create a worker's event set: %s", std::strerror(errno));
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = 0;  // connection ids start at 1
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &e);
  sweepEveryMs_ = std::min(1000, server.Context().options.messageTimeout * 250);
  nextSweepMs_ = NowMs() + sweepEveryMs_;
}

Worker::~Worker() {
  connections_.clear();
  closed_.clear();
  ::close(wake_);
  ::close(epoll_);
}

void Worker::Post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  const quint64 one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

void Worker::Quit() {
  Post([this] { quit_ = true; });
}

void Worker::runTasks() {
  quint64 count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t();
}

void Worker::Run() {
  constexpr int kEvents = 64;
  // The database connection's read snapshot is kept while calls follow each other, and
  // dropped once none came for this long.
  constexpr int kIdleMs = 1;
  bool busy = false;
  epoll_event events[kEvents];
  while (!quit_) {
    const qint64 now = NowMs();
    if (now >= nextSweepMs_) {
      sweep();
      nextSweepMs_ = now + sweepEveryMs_;
    }
    int timeout = later_.empty() ? int(std::max<qint64>(0, nextSweepMs_ - now)) : 0;
    if (busy) timeout = std::min(timeout, kIdleMs);
    const int n = ::epoll_wait(epoll_, events, kEvents, timeout);
    if (n < 0 && errno != EINTR) qFatal("kvr-appserver: epoll_wait failed: %s", std::strerror(errno));
    if (n == 0 && busy && later_.empty()) {
      ThreadIdle();
      busy = false;
    }
    if (n > 0) busy = true;
    for (int i = 0; i < n; ++i) {
      const quint64 id = events[i].data.u64;
      if (id == 0) {
        runTasks();
        continue;
      }
      const auto it = connections_.find(id);
      if (it == connections_.end()) continue;  // closed by an earlier event of this batch
      const uint32_t ev = events[i].events;
      it->second->Ready((ev & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0, (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0);
    }
    // Connections with requests still buffered get their next turn now, in order.
    if (!later_.empty()) {
      std::vector<quint64> turn;
      turn.swap(later_);
      for (const quint64 id : turn) {
        const auto it = connections_.find(id);
        if (it != connections_.end()) it->second->Resume();
      }
    }
    closed_.clear();
  }
}

void Worker::Watch(int fd, quint64 id, bool read, bool write) {
  // Out of the set while nothing is awaited: a hang-up is reported whatever the mask, and
  // would wake the loop again and again while the connection waits for its save.
  if (!read && !write) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    return;
  }
  epoll_event e{};
  e.events = (read ? EPOLLIN | EPOLLRDHUP : 0u) | (write ? EPOLLOUT : 0u);
  e.data.u64 = id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &e) != 0 && errno == ENOENT) ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
}

void Worker::Unwatch(int fd) { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

void Worker::WatchAgain(int fd, quint64 id) {
  epoll_event e{};
  e.events = EPOLLIN | EPOLLRDHUP;
  e.data.u64 = id;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
}

void Worker::Later(quint64 id) { later_.push_back(id); }

void Worker::Adopt(qintptr descriptor, quint64 id) {
  auto connection = std::make_unique<Connection>(id, *this);
  Connection* c = connection.get();
  connections_.emplace(id, std::move(connection));
  if (!c->Start(descriptor)) Closed(id);
}

void Worker::Closed(quint64 id) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  // Deleted after the events in hand: this may run inside the connection's own call.
  closed_.push_back(std::move(it->second));
  connections_.erase(it);
  server.ConnectionClosed(id);
}

void Worker::Deliver(quint64 id, const QByteArray& response) {
  const auto it = connections_.find(id);
  if (it != connections_.end()) it->second->Answered(response);
}

void Worker::Ran(quint64 id, CallOutcome out) {
  const auto it = connections_.find(id);
  if (it != connections_.end()) it->second->Ran(std::move(out));
}

void Worker::SignedIn(quint64 id, const SignInResult& result) {
  const auto it = connections_.find(id);
  if (it != connections_.end()) it->second->SignedIn(result);
}

template <typename F>
void Worker::forEach(F f) {
  std::vector<quint64> ids;
  ids.reserve(connections_.size());
  for (const auto& [id, c] : connections_) ids.push_back(id);
  for (const quint64 id : ids) {
    const auto it = connections_.find(id);
    if (it != connections_.end()) f(*it->second);
  }
}

void Worker::StopAll() {
  forEach([](Connection& c) { c.Stop(); });
}

void Worker::AbortAll() {
  forEach([](Connection& c) { c.Abort(); });
}

void Worker::sweep() {
  const qint64 now = NowMs();
  forEach([now](Connection& c) { c.Sweep(now); });
}

}  // namespace appserver::Internal

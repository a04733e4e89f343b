#include "appserver/dbpool.h"

#include <QThread>

namespace appserver {

DbPool::DbPool(const DatabaseConfig& config, int size) : config_(config), size_(size) {}

DbPool::~DbPool() = default;

std::unique_ptr<Db> DbPool::Take() {
  int number = 0;
  {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return !idle_.empty() || taken_ < size_; });
    ++taken_;
    if (!idle_.empty()) {
      std::unique_ptr<Db> db = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      db->MoveToThread(QThread::currentThread());
      return db;
    }
    number = ++opened_;
  }
  try {
    return std::make_unique<Db>(config_, QStringLiteral("kvr-pool-%1").arg(number));
  } catch (...) {
    Give(nullptr);
    throw;
  }
}

void DbPool::Give(std::unique_ptr<Db> db) noexcept {
  // Qt's connection belongs to a thread: released to none, the next taker pulls it to its own.
  if (db) db->MoveToThread(nullptr);
  {
    std::lock_guard lock(mutex_);
    --taken_;
    if (db) idle_.push_back(std::move(db));
  }
  freed_.notify_one();
}

}  // namespace appserver

#pragma once
// The workers' database connections when there are fewer of them than workers
// (--db-connections): a call takes one for its length and gives it back, so that a server
// holds at most that many of PostgreSQL's max_connections whatever its workers.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "appserver/database.h"

namespace appserver {

class DbPool {
 public:
  DbPool(const DatabaseConfig& config, int size);
  ~DbPool();
  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;

  int Size() const { return size_; }
  // A connection for the calling thread, opened when none is idle; waits while all are
  // taken. Throws EDbFailure when the open fails (its slot is free again).
  std::unique_ptr<Db> Take();
  // Gives a connection back; null when it broke and was dropped.
  void Give(std::unique_ptr<Db> db) noexcept;

 private:
  const DatabaseConfig config_;
  const int size_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Db>> idle_;
  int taken_ = 0;  // slots given out, opened or being opened
  int opened_ = 0; // for the connections' names
};

}  // namespace appserver

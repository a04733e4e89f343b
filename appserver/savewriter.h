#pragma once
// SQLite allows one writer, and the server has one at a time. A save that finds no other
// under way is written at once by the thread that read it, on that thread's connection, and
// answered without crossing a thread. Saves that come while one is written wait; a thread
// of the writer's own then writes all those waiting in one transaction and one commit (one
// fsync), each in a savepoint so that each is refused alone when its own rules fail, and
// each answered only after the commit. A save that is to wait is checked first by the thread
// that read it (its fields, keys, counts, codes and branches), so that the writer's thread,
// which writes for every clerk, runs only what needs the write lock: the stored rows, the
// closure ends and the statements. Readers never wait for a writer.
//
// A commit is written to the WAL without SQLite's fsync, and the write lock is free for the
// next save at once; the saves are answered once an fsync of the WAL that began after their
// commit has returned (WalSync), one fsync for all the commits made meanwhile. So the next
// batch's statements run while the last one's fsync does, and no answer says stored before
// the disk does.

#include <QByteArray>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "appserver/dispatch.h"

namespace appserver {

namespace Internal {
// The fsyncs of the WAL: a commit made without its own is durable once a sync that began
// after it has returned; one caller syncs for everyone waiting.
class WalSync {
 public:
  WalSync() = default;
  ~WalSync();
  WalSync(const WalSync&) = delete;
  WalSync& operator=(const WalSync&) = delete;
  // Opens the WAL on first use; false when it cannot, and commits must then sync themselves.
  bool Ready(const Db& db, const DatabaseConfig& config);
  std::uint64_t Committed();  // after each commit made without its sync: its number
  std::uint64_t Current();    // the last commit's number
  // Waits until commit `n` is on disk; false when the disk refused an fsync (then forever,
  // since what it dropped cannot be told).
  bool Durable(std::uint64_t n);

 private:
  std::mutex mutex_;
  std::condition_variable synced_;
  std::uint64_t committed_ = 0, durable_ = 0;
  bool syncing_ = false, failed_ = false, tried_ = false;
  int fd_ = -1;
  std::unique_ptr<Db> keeper_;  // keeps the WAL that fd_ is
};
}  // namespace Internal

class SaveWriter {
 public:
  using Done = std::function<void(QByteArray response)>;
  explicit SaveWriter(const ServerContext& context);
  ~SaveWriter();
  SaveWriter(const SaveWriter&) = delete;
  SaveWriter& operator=(const SaveWriter&) = delete;
  // The answer when the calling thread wrote the save itself and waited for the disk, which it
  // does only when `waitHere`; otherwise `done` gets it later, in another thread.
  std::optional<QByteArray> Post(std::unique_ptr<PendingSave> save, Done done, bool waitHere = true);
  void Shutdown();  // writes what is queued, then ends; later saves fail at once

 private:
  struct Item {
    std::unique_ptr<PendingSave> save;
    Done done;
  };
  struct Result {
    QByteArray response, outcome;  // an ok answer holds only once the commit is on disk
  };
  struct Written {
    std::vector<Item> batch;
    std::vector<Result> results;
    std::uint64_t commit = 0;  // WalSync's number, or 0: nothing to wait for
  };
  void run();
  void runSyncs();
  // Checks a save that is to wait for the writer's thread; its answer when refused.
  std::optional<QByteArray> prepare(PendingSave& save);
  // Writes the batch, on the worker's connection when `ownConnection`.
  Written commit(std::vector<Item> batch, bool ownConnection);
  // Once the batch is on disk: answers each save through its `done`, but the first, whose
  // answer is returned, when `returnFirst`.
  QByteArray answer(Written& written, bool returnFirst);

  const ServerContext& context_;
  Internal::WalSync wal_;
  std::mutex mutex_;
  std::condition_variable wake_, wakeSyncs_;
  std::deque<Item> queue_;
  std::deque<Written> syncs_;  // committed by the writer's thread, to be answered once synced
  std::vector<std::unique_ptr<PendingSave>> written_;  // answered, to be freed by a worker
  bool writing_ = false;   // a save is being written, by a worker or by the writer's thread
  bool handedOn_ = false;  // the writer's thread goes on with what waits
  bool quit_ = false;
  bool writerDone_ = false;
  std::thread thread_, syncThread_;
};

}  // namespace appserver

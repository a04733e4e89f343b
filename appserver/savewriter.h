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

#include <QByteArray>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "appserver/dispatch.h"

namespace appserver {

class SaveWriter {
 public:
  using Done = std::function<void(QByteArray response)>;
  explicit SaveWriter(const ServerContext& context);
  ~SaveWriter();
  SaveWriter(const SaveWriter&) = delete;
  SaveWriter& operator=(const SaveWriter&) = delete;
  // The answer when the calling thread wrote the save itself; otherwise `done` gets it later,
  // in the writer's thread.
  std::optional<QByteArray> Post(std::unique_ptr<PendingSave> save, Done done);
  void Shutdown();  // writes what is queued, then ends; later saves fail at once

 private:
  struct Item {
    std::unique_ptr<PendingSave> save;
    Done done;
  };
  void run();
  // Checks a save that is to wait for the writer's thread; its answer when refused.
  std::optional<QByteArray> prepare(PendingSave& save);
  // Writes the batch; answers each through its `done`, but the first, whose answer is
  // returned, when `returnFirst`.
  QByteArray commit(std::vector<Item>& batch, bool returnFirst);

  const ServerContext& context_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  std::vector<std::unique_ptr<PendingSave>> written_;  // answered, to be freed by a worker
  bool writing_ = false;   // a save is being written, by a worker or by the writer's thread
  bool handedOn_ = false;  // the writer's thread goes on with what waits
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace appserver

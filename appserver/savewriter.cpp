#include "appserver/savewriter.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "appserver/calllog.h"
#include "appserver/internal_p.h"
#include "appserver/savekeys.h"

namespace appserver {

namespace Internal {

WalSync::~WalSync() {
  if (fd_ >= 0) ::close(fd_);
}

bool WalSync::Ready(const Db& db, const DatabaseConfig& config) {
  std::lock_guard lock(mutex_);
  if (tried_) return fd_ >= 0;
  tried_ = true;
  const QString path = db.WalFile();
  if (path.isEmpty()) return false;
  // SQLite deletes the WAL when the last connection to the file closes and makes a new one
  // at the next open; the descriptor below must stay that of the WAL in use. A connection
  // that has read holds its shared lock on the file until it closes, and this one lives as
  // long as the server.
  try {
    keeper_ = std::make_unique<Db>(config, QStringLiteral("kvr-wal-keeper"));
    keeper_->Exec(QStringLiteral("SELECT 1 FROM sqlite_master LIMIT 1")).next();
    keeper_->FinishUsed();
  } catch (const EDbFailure& e) {
    keeper_.reset();
    calllog::Line(QStringLiteral("cannot hold %1 open (%2): every save syncs it in its own commit").arg(config.path, e.Detail()));
    return false;
  }
  const QByteArray file = QFile::encodeName(path);
  fd_ = ::open(file.constData(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    calllog::Line(QStringLiteral("cannot open %1 (%2): every save syncs it in its own commit")
                      .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    return false;
  }
  // The WAL's name in its folder must outlast a power cut as well.
  const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
  if (const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

std::uint64_t WalSync::Committed() {
  std::lock_guard lock(mutex_);
  return ++committed_;
}

std::uint64_t WalSync::Current() {
  std::lock_guard lock(mutex_);
  return committed_;
}

bool WalSync::Durable(std::uint64_t n) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (failed_) return false;
    if (durable_ >= n) return true;
    if (!syncing_) break;
    synced_.wait(lock);
  }
  // This caller syncs for every commit made so far.
  syncing_ = true;
  const std::uint64_t upTo = committed_;
  const int fd = fd_;
  lock.unlock();
  int rc;
  do rc = ::fdatasync(fd);
  while (rc != 0 && errno == EINTR);
  const int error = rc == 0 ? 0 : errno;
  lock.lock();
  syncing_ = false;
  if (rc == 0) {
    durable_ = std::max(durable_, upTo);
  } else {
    failed_ = true;
    calllog::Line(QStringLiteral("fsync of the WAL failed (%1): no save is answered as stored from now on")
                      .arg(QString::fromLocal8Bit(std::strerror(error))));
  }
  synced_.notify_all();
  return !failed_;
}

}  // namespace Internal

SaveWriter::SaveWriter(const ServerContext& context)
    : context_(context), thread_([this] { run(); }), syncThread_([this] { runSyncs(); }) {}

SaveWriter::~SaveWriter() { Shutdown(); }

void SaveWriter::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (quit_) return;
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
  syncThread_.join();
}

std::optional<QByteArray> SaveWriter::Post(std::unique_ptr<PendingSave> save, Done done, bool waitHere) {
  std::unique_lock lock(mutex_);
  // The saves the writer's thread has answered are freed here, by the workers.
  if (!written_.empty()) {
    std::vector<std::unique_ptr<PendingSave>> written;
    written.swap(written_);
    lock.unlock();
    written.clear();
    lock.lock();
  }
  if (writing_ && !quit_ && save->method->prepare) {
    // The save will wait for the writer's thread, which writes for every clerk: what needs
    // no write lock is done here meanwhile.
    lock.unlock();
    if (std::optional<QByteArray> refused = prepare(*save)) return refused;
    lock.lock();
  }
  if (quit_) {
    lock.unlock();
    const QByteArray response =
        Envelope(save->id, false, EDbFailure(QStringLiteral("server stopping"), {}, false, false).Message(), nullptr);
    calllog::Call(save->connection, save->logId, save->logMethod, SteadyNs() - save->startNs, "failed: server stopping");
    return response;
  }
  if (writing_) {
    queue_.push_back({std::move(save), std::move(done)});
    return std::nullopt;
  }
  // No other save under way: this thread writes its own, as one batch of one.
  writing_ = true;
  lock.unlock();
  std::vector<Item> batch;
  batch.push_back({std::move(save), std::move(done)});
  Written written = commit(std::move(batch), true);
  lock.lock();
  if (queue_.empty()) {
    writing_ = false;
    // Only a shutdown waits for that; waking the writer's thread for nothing costs a save
    // a context switch.
    if (quit_) wake_.notify_all();
  } else {
    // Those that came meanwhile go to the writer's thread, in one batch.
    handedOn_ = true;
    wake_.notify_all();
  }
  // The write lock is free meanwhile: the next saves are written while this one syncs.
  if (!waitHere && written.commit != 0) {
    syncs_.push_back(std::move(written));
    wakeSyncs_.notify_one();
    return std::nullopt;
  }
  lock.unlock();
  return answer(written, true);
}

std::optional<QByteArray> SaveWriter::prepare(PendingSave& s) {
  for (int attempt = 1;; ++attempt) {
    DbLease lease(context_);
    try {
      Db& db = lease.Get();
      try {
        s.prepared = s.method->prepare(db, s.call, s.args);
      } catch (...) {
        db.FinishUsed();
        throw;
      }
      db.FinishUsed();
      return std::nullopt;
    } catch (...) {
      Failure f = FailureOf(s.id, true);
      if (f.connectionBroken) lease.Drop();
      lease.Release();
      if (f.retryable && attempt < 5) {
        QThread::msleep(10 * attempt);
        continue;
      }
      calllog::Call(s.connection, s.logId, s.logMethod, SteadyNs() - s.startNs, f.outcome);
      return std::move(f.response);
    }
  }
}

void SaveWriter::run() {
  Internal::NameThread("kvr-writer");
  for (;;) {
    std::vector<Item> batch;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return handedOn_ || (quit_ && !writing_); });
      if (!handedOn_) break;
      // A batch is bounded so that a crowd of savers still gets answers in steps.
      while (!queue_.empty() && batch.size() < 256) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    Written written = commit(std::move(batch), false);
    std::lock_guard lock(mutex_);
    syncs_.push_back(std::move(written));
    wakeSyncs_.notify_one();
    if (queue_.empty()) handedOn_ = writing_ = false;
  }
  DropThreadDb();
  std::lock_guard lock(mutex_);
  writerDone_ = true;
  wakeSyncs_.notify_one();
}

void SaveWriter::runSyncs() {
  Internal::NameThread("kvr-walsync");
  for (;;) {
    std::deque<Written> synced;
    {
      std::unique_lock lock(mutex_);
      wakeSyncs_.wait(lock, [this] { return !syncs_.empty() || writerDone_; });
      if (syncs_.empty()) break;
      synced.swap(syncs_);
    }
    // One fsync for every batch committed so far (a batch that stored nothing has none).
    std::uint64_t upTo = 0;
    for (const Written& w : synced) upTo = std::max(upTo, w.commit);
    wal_.Durable(upTo);
    for (Written& w : synced) answer(w, false);
    std::lock_guard lock(mutex_);
    for (Written& w : synced)
      for (Item& item : w.batch) written_.push_back(std::move(item.save));
  }
}

SaveWriter::Written SaveWriter::commit(std::vector<Item> batch, bool ownConnection) {
  Written w;
  w.results.resize(batch.size());
  // A worker writing its own save uses its connection, or one of the pool; the writer's
  // thread has one of its own.
  DbLease lease(context_);
  for (int attempt = 1;; ++attempt) {
    try {
      Db& db = ownConnection ? lease.Get() : ThreadDb(context_.database);
      const bool syncLater = wal_.Ready(db, context_.database);
      Transaction tx(db, true, syncLater);
      // A save alone needs no savepoint: its refusal rolls the transaction back. A keyed
      // one has its refusal recorded, so it keeps its transaction.
      const bool alone = batch.size() == 1;
      bool anyStored = false;
      for (size_t i = 0; i < batch.size(); ++i) {
        const PendingSave& s = *batch[i].save;
        Result& r = w.results[i];
        r = Result{};
        const bool keyed = !s.key.isEmpty();
        const bool point = !alone || keyed;
        db.FinishUsed();  // SQLite opens no savepoint while a statement is still running
        if (keyed) {
          savekeys::Prune(db);
          if (std::optional<QByteArray> recorded = savekeys::Claim(db, s.key)) {
            r.response = savekeys::Replay(s.id, *recorded);
            r.outcome = "replayed";
            continue;
          }
        }
        if (point) db.Exec(QStringLiteral("SAVEPOINT kvr_save"));
        try {
          const Variant payload = s.prepared ? s.prepared(db) : s.method->run(db, s.call, s.args);
          db.FinishUsed();
          if (point) db.Exec(QStringLiteral("RELEASE kvr_save"));
          r.response = Envelope(s.id, true, {}, &payload);
          r.outcome = "ok";
          anyStored = true;
        } catch (...) {
          // When even the undo fails, the whole batch goes.
          db.FinishUsed();
          if (point) {
            db.Exec(QStringLiteral("ROLLBACK TO kvr_save"));
            db.Exec(QStringLiteral("RELEASE kvr_save"));
          }
          Failure f = FailureOf(s.id, true);
          r.response = std::move(f.response);
          r.outcome = std::move(f.outcome);
        }
        if (!keyed) continue;
        // A store or a refusal is recorded; a failure stored nothing and may be run again.
        if (r.outcome == "ok" || r.outcome == "refused") {
          savekeys::Record(db, s.key, r.response);
          anyStored = true;
        } else {
          savekeys::Release(db, s.key);
        }
      }
      if (anyStored) {
        tx.Commit();
        if (syncLater) w.commit = wal_.Committed();
      } else if (syncLater) {
        // A replayed answer may be of a commit still syncing.
        w.commit = wal_.Current();
      }  // with nothing stored the transaction rolls back
      break;
    } catch (const EDbFailure& e) {
      // Nothing of the batch is stored.
      if (ownConnection)
        lease.Drop();
      else
        DropThreadDb();
      if (e.Retryable() && attempt < 5) {
        QThread::msleep(10 * attempt);
        continue;
      }
      for (size_t i = 0; i < batch.size(); ++i) {
        w.results[i].response = Envelope(batch[i].save->id, false, e.Message(), nullptr);
        w.results[i].outcome = "failed: database error " + e.NativeCode().toUtf8();
      }
      break;
    }
  }
  w.batch = std::move(batch);
  return w;
}

QByteArray SaveWriter::answer(Written& w, bool returnFirst) {
  if (w.commit != 0 && !wal_.Durable(w.commit)) {
    // Written, perhaps, but never known to be on disk: no answer may say stored.
    const QString message = QStringLiteral(
        "O disco do servidor de aplicação não confirmou a gravação; os dados podem não ter sido gravados. Avise o suporte.");
    for (size_t i = 0; i < w.batch.size(); ++i) {
      w.results[i].response = Envelope(w.batch[i].save->id, false, message, nullptr);
      w.results[i].outcome = "failed: fsync";
    }
  }
  const qint64 now = SteadyNs();
  QByteArray first;
  for (size_t i = 0; i < w.batch.size(); ++i) {
    const PendingSave& s = *w.batch[i].save;
    calllog::Call(s.connection, s.logId, s.logMethod, now - s.startNs, w.results[i].outcome);
    if (i == 0 && returnFirst) first = std::move(w.results[i].response);
    else w.batch[i].done(std::move(w.results[i].response));
  }
  return first;
}

}  // namespace appserver

#include "appserver/savewriter.h"

#include <QThread>

#include "appserver/calllog.h"
#include "appserver/savekeys.h"

namespace appserver {

SaveWriter::SaveWriter(const ServerContext& context) : context_(context), thread_([this] { run(); }) {}

SaveWriter::~SaveWriter() { Shutdown(); }

void SaveWriter::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (quit_) return;
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::optional<QByteArray> SaveWriter::Post(std::unique_ptr<PendingSave> save, Done done) {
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
  QByteArray response = commit(batch, true);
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
  return response;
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
    commit(batch, false);
    std::lock_guard lock(mutex_);
    for (Item& item : batch) written_.push_back(std::move(item.save));
    if (queue_.empty()) handedOn_ = writing_ = false;
  }
  DropThreadDb();
}

QByteArray SaveWriter::commit(std::vector<Item>& batch, bool returnFirst) {
  struct Result {
    QByteArray response, outcome;  // an ok answer holds only once the commit does
  };
  std::vector<Result> results(batch.size());
  // A worker writing its own save uses its connection, or one of the pool; the writer's
  // thread has one of its own.
  DbLease lease(context_);
  for (int attempt = 1;; ++attempt) {
    try {
      Db& db = returnFirst ? lease.Get() : ThreadDb(context_.database);
      Transaction tx(db, true);
      // A save alone needs no savepoint: its refusal rolls the transaction back. A keyed
      // one has its refusal recorded, so it keeps its transaction.
      const bool alone = batch.size() == 1;
      bool anyStored = false;
      for (size_t i = 0; i < batch.size(); ++i) {
        const PendingSave& s = *batch[i].save;
        Result& r = results[i];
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
      if (anyStored) tx.Commit();  // else the transaction rolls back
      break;
    } catch (const EDbFailure& e) {
      // Nothing of the batch is stored.
      if (returnFirst)
        lease.Drop();
      else
        DropThreadDb();
      if (e.Retryable() && attempt < 5) {
        QThread::msleep(10 * attempt);
        continue;
      }
      for (size_t i = 0; i < batch.size(); ++i) {
        results[i].response = Envelope(batch[i].save->id, false, e.Message(), nullptr);
        results[i].outcome = "failed: database error " + e.NativeCode().toUtf8();
      }
      break;
    }
  }
  const qint64 now = SteadyNs();
  QByteArray first;
  for (size_t i = 0; i < batch.size(); ++i) {
    const PendingSave& s = *batch[i].save;
    calllog::Call(s.connection, s.logId, s.logMethod, now - s.startNs, results[i].outcome);
    if (i == 0 && returnFirst) first = std::move(results[i].response);
    else batch[i].done(std::move(results[i].response));
  }
  return first;
}

}  // namespace appserver

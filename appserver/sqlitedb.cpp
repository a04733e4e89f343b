// SQLite through its C API: statements prepared once per connection and stepped directly.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "appserver/dbdriver.h"

namespace appserver::Internal {

namespace {

// Counting SQLite's memory takes a global mutex on every allocation; the server does not
// read the counts. Only possible before the library is first used.
void InitSqlite() {
  static const int once = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return sqlite3_initialize();
  }();
  (void)once;
}

[[noreturn]] void Fail(sqlite3* lite, int code) {
  // Extended result codes: unique and primary key violations; busy and locked, in all variants.
  const bool unique = code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
  const bool retry = (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED;
  const QString detail = QString::fromUtf8(lite ? sqlite3_errmsg(lite) : sqlite3_errstr(code)).trimmed();
  throw EDbFailure(detail.isEmpty() ? QStringLiteral("database error") : detail, QString::number(code), unique, retry);
}

sqlite3_stmt* Prepare(sqlite3* lite, const QString& sql) {
  const QByteArray text = sql.toUtf8();
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(lite, text.constData(), int(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) Fail(lite, rc);
  return stmt;
}

// Texts are bound from `texts`, which the query keeps until it is run again: SQLite needs
// no copy of its own (SQLITE_STATIC), and the buffers keep their room from run to run.
void Bind(sqlite3* lite, sqlite3_stmt* stmt, const QVariantList& params, std::vector<QByteArray>& texts) {
  if (texts.size() < size_t(params.size())) texts.resize(size_t(params.size()));
  const auto bindText = [&](int i, QByteArray& bytes) {
    return sqlite3_bind_text(stmt, i + 1, bytes.constData(), int(bytes.size()), SQLITE_STATIC);
  };
  for (int i = 0; i < params.size(); ++i) {
    const QVariant& v = params.at(i);
    QByteArray& bytes = texts[size_t(i)];
    int rc = SQLITE_OK;
    if (v.isNull()) {
      rc = sqlite3_bind_null(stmt, i + 1);
    } else {
      switch (v.typeId()) {
        case QMetaType::QString: {
          const QString& text = *static_cast<const QString*>(v.constData());
          // Codes and dates are short and ASCII: copied into the buffer as they are.
          const qsizetype n = text.size();
          bool plain = true;
          bytes.resize(n);
          char* out = bytes.data();
          const ushort* in = text.utf16();
          for (qsizetype k = 0; k < n; ++k) {
            if (in[k] >= 0x80) {
              plain = false;
              break;
            }
            out[k] = char(in[k]);
          }
          if (!plain) bytes = text.toUtf8();
          rc = bindText(i, bytes);
          break;
        }
        case QMetaType::Double:
        case QMetaType::Float: rc = sqlite3_bind_double(stmt, i + 1, v.toDouble()); break;
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Bool: rc = sqlite3_bind_int64(stmt, i + 1, v.toLongLong()); break;
        case QMetaType::QDate:
          bytes = v.toDate().toString(Qt::ISODate).toLatin1();
          rc = bindText(i, bytes);
          break;
        default:
          bytes = v.toString().toUtf8();
          rc = bindText(i, bytes);
      }
    }
    if (rc != SQLITE_OK) Fail(lite, rc);
  }
}

// A read transaction kept from call to call while nothing was committed or checkpointed
// since it began: taking and dropping one costs a call several microseconds. Whether
// anything was is read from the WAL index header and the checkpoint's progress in the
// connection's shared memory (SQLite's WAL format), as SQLite itself reads them when a
// transaction begins. So that no held snapshot keeps the WAL from being checkpointed and
// restarted, one is kept past a call only while the WAL is below the size that makes a
// commit checkpoint it, or fully checkpointed (the reader then reads the database file and
// holds no frame); its owner drops it when idle.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(sqlite3* lite) : lite_(lite) {}
  ~ReadSnapshot() {
    for (sqlite3_stmt* s : {begin_, end_}) sqlite3_finalize(s);
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

  void SetKept(bool kept) noexcept {
    kept_ = kept;
    if (!kept) End();
  }
  void SetExplicit(bool inside) noexcept { explicit_ = inside; }
  // A query stepped to a row and not yet finished: its call is still reading.
  void Stepping(bool started) noexcept { stepping_ += started ? 1 : -1; }

  // Before a statement runs. Outside an explicit transaction a query runs in the kept
  // snapshot, or a fresh one when something changed; any other statement runs on its own.
  void Before(bool query) {
    if (explicit_ || !kept_) return;
    if (!query) {
      End();
      return;
    }
    if (open_) {
      if (sqlite3_get_autocommit(lite_)) open_ = false;  // ended by SQLite on an error
      else if (Busy() || Unchanged()) return;  // within a call its statements share one snapshot
      else End();
    }
    Capture();  // before the transaction begins: a commit in between is seen as a change
    Step(begin_, "BEGIN");
    open_ = true;
  }

  // A call's statements are done: the snapshot stays only while it holds up no checkpoint.
  void Done() noexcept {
    if (open_ && !Busy() && !Harmless()) End();
  }

  void End() noexcept {
    if (!open_) return;
    open_ = false;
    if (sqlite3_get_autocommit(lite_)) return;
    if (!end_ && sqlite3_prepare_v3(lite_, "COMMIT", -1, SQLITE_PREPARE_PERSISTENT, &end_, nullptr) != SQLITE_OK) end_ = nullptr;
    const int rc = end_ ? sqlite3_step(end_) : SQLITE_ERROR;
    if (end_) sqlite3_reset(end_);
    if (rc != SQLITE_DONE) sqlite3_exec(lite_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  // Words of the WAL index: the header (48 bytes) and, at 96, the frames checkpointed.
  static constexpr int kHeaderWords = 12, kMaxFrame = 4, kBackfill = 24;
  static constexpr uint32_t kCheckpointFrames = 1000;  // SQLite's automatic checkpoint
  static constexpr uint32_t kIndexVersion = 3007000;    // the WAL index's format

  uint32_t Word(int i) const { return __atomic_load_n(shm_ + i, __ATOMIC_ACQUIRE); }

  void Map() {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(lite_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods ||
        file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
      return;
    volatile void* region = nullptr;
    // Without extending: the region exists once the connection has read in WAL mode.
    if (file->pMethods->xShmMap(file, 0, 32768, 0, &region) == SQLITE_OK && region)
      shm_ = const_cast<const uint32_t*>(static_cast<volatile uint32_t*>(region));
  }

  void Capture() {
    valid_ = false;
    if (!shm_) Map();
    // Another layout than the one read here: nothing is kept.
    if (!shm_ || Word(0) != kIndexVersion) return;
    for (int i = 0; i < kHeaderWords; ++i) seen_[i] = Word(i);
    seen_[kHeaderWords] = Word(kBackfill);
    valid_ = true;
  }

  bool Unchanged() const {
    if (!valid_) return false;
    for (int i = 0; i < kHeaderWords; ++i)
      if (Word(i) != seen_[i]) return false;
    return Word(kBackfill) == seen_[kHeaderWords];
  }

  bool Harmless() const {
    if (!kept_ || !valid_) return false;
    const uint32_t frames = Word(kMaxFrame);
    return frames < kCheckpointFrames || Word(kBackfill) == frames;
  }

  bool Busy() const { return stepping_ > 0; }

  void Step(sqlite3_stmt*& stmt, const char* sql) {
    if (!stmt) stmt = Prepare(lite_, QString::fromLatin1(sql));
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) Fail(lite_, rc);
  }

  sqlite3* lite_;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* end_ = nullptr;
  const uint32_t* shm_ = nullptr;
  uint32_t seen_[kHeaderWords + 1] = {};
  bool valid_ = false;
  bool kept_ = false;
  bool explicit_ = false;
  bool open_ = false;
  int stepping_ = 0;
};

// A plain query: it may run in a kept snapshot.
bool IsQuery(sqlite3_stmt* stmt) {
  if (!sqlite3_stmt_readonly(stmt)) return false;
  const char* sql = sqlite3_sql(stmt);
  while (sql && (*sql == ' ' || *sql == '\n' || *sql == '\t' || *sql == '(')) ++sql;
  return sql && (sqlite3_strnicmp(sql, "SELECT", 6) == 0 || sqlite3_strnicmp(sql, "WITH", 4) == 0);
}

class SqliteQuery final : public Query {
 public:
  SqliteQuery(sqlite3* lite, sqlite3_stmt* stmt, ReadSnapshot& snapshot)
      : lite_(lite), stmt_(stmt), snapshot_(snapshot), query_(IsQuery(stmt)) {}
  ~SqliteQuery() override {
    setActive(false);
    sqlite3_finalize(stmt_);
  }

  bool next() override {
    if (!active_) return false;
    if (pending_) {
      pending_ = false;
      return true;
    }
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    setActive(false);
    sqlite3_reset(stmt_);
    if (rc != SQLITE_DONE) Fail(lite_, rc);
    return false;
  }

  bool isNull(int column) const override { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

  QVariant value(int column) const override {
    switch (sqlite3_column_type(stmt_, column)) {
      case SQLITE_INTEGER: return QVariant(qlonglong(sqlite3_column_int64(stmt_, column)));
      case SQLITE_FLOAT: return QVariant(sqlite3_column_double(stmt_, column));
      case SQLITE_NULL: return QVariant();
      default: return QVariant(text(column));
    }
  }

  QString text(int column) const override {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!bytes) return QString();
    return QString::fromUtf8(bytes, sqlite3_column_bytes(stmt_, column));
  }

  double real(int column) const override { return sqlite3_column_double(stmt_, column); }

  QDate date(int column) const override {
    // Stored as "YYYY-MM-DD" (a time of day after it is ignored).
    const auto* t = sqlite3_column_text(stmt_, column);
    const int n = sqlite3_column_bytes(stmt_, column);
    if (!t || n < 10 || t[4] != '-' || t[7] != '-') return QDate();
    const auto number = [t](std::initializer_list<int> at, int& out) {
      out = 0;
      for (int i : at) {
        if (t[i] < '0' || t[i] > '9') return false;
        out = out * 10 + (t[i] - '0');
      }
      return true;
    };
    int y = 0, m = 0, d = 0;
    if (!number({0, 1, 2, 3}, y) || !number({5, 6}, m) || !number({8, 9}, d)) return QDate();
    return QDate(y, m, d);
  }

 protected:
  void exec(const QVariantList& params) override {
    finish();
    snapshot_.Before(query_);
    Bind(lite_, stmt_, params, texts_);
    // Stepped at once, as Qt SQL does: a failing change throws here.
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      pending_ = true;
      setActive(true);
    } else {
      sqlite3_reset(stmt_);  // ends SQLite's read snapshot now
      if (rc != SQLITE_DONE) Fail(lite_, rc);
    }
  }

  void finish() noexcept override {
    pending_ = false;
    if (!active_) return;
    setActive(false);
    sqlite3_reset(stmt_);
  }

 private:
  sqlite3* lite_;
  sqlite3_stmt* stmt_;
  ReadSnapshot& snapshot_;
  const bool query_;
  std::vector<QByteArray> texts_;  // the bound texts, until the statement runs again

  void setActive(bool active) noexcept {
    if (active == active_) return;
    active_ = active;
    snapshot_.Stepping(active);
  }
  bool pending_ = false;  // a row stepped to that next() has not handed out yet
  bool active_ = false;
};

class SqliteDriver final : public Driver {
 public:
  explicit SqliteDriver(const DatabaseConfig& config) {
    try {
      open(config);
    } catch (...) {
      close();
      throw;
    }
  }
  ~SqliteDriver() override { close(); }

  bool isOpen() const override { return lite_ != nullptr; }
  std::unique_ptr<Query> prepare(const QString& sql) override {
    return std::make_unique<SqliteQuery>(lite_, Prepare(lite_, sql), *snapshot_);
  }
  std::unique_ptr<Query> runDirect(const QString&) override { return nullptr; }

  void begin(bool write, bool syncLater) override {
    snapshot_->End();
    // The level can change only outside a transaction; FULL is the connection's own.
    if (write && syncLater != syncLater_) {
      step(syncLater ? syncNormal_ : syncFull_, syncLater ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
      syncLater_ = syncLater;
    }
    step(write ? beginWrite_ : beginRead_, write ? "BEGIN IMMEDIATE" : "BEGIN");
    snapshot_->SetExplicit(true);
  }
  void commit() override {
    step(commit_, "COMMIT");
    snapshot_->SetExplicit(false);
  }
  void rollback() noexcept override {
    sqlite3_exec(lite_, "ROLLBACK", nullptr, nullptr, nullptr);
    snapshot_->SetExplicit(false);
  }
  QString walFile() const override {
    const char* wal = sqlite3_filename_wal(sqlite3_db_filename(lite_, "main"));
    return wal ? QString::fromUtf8(wal) : QString();
  }
  void keepSnapshots(bool keep) noexcept override { snapshot_->SetKept(keep); }
  void used() noexcept override { snapshot_->Done(); }
  void endRead() noexcept override { snapshot_->End(); }
  void moveToThread(QThread*) override {}

  QVariant dateParam(const QDate& date) const override {
    int y = 0, m = 0, d = 0;
    date.getDate(&y, &m, &d);
    if (!date.isValid() || y < 1 || y > 9999) return date.toString(Qt::ISODate);
    // "YYYY-MM-DD", as QDate writes it, without its formatter.
    const char16_t iso[10] = {char16_t(u'0' + y / 1000), char16_t(u'0' + y / 100 % 10), char16_t(u'0' + y / 10 % 10),
                              char16_t(u'0' + y % 10),   u'-',
                              char16_t(u'0' + m / 10),   char16_t(u'0' + m % 10),      u'-',
                              char16_t(u'0' + d / 10),   char16_t(u'0' + d % 10)};
    return QString(reinterpret_cast<const QChar*>(iso), 10);
  }

 private:
  void open(const DatabaseConfig& config) {
    InitSqlite();
    // One thread uses the connection: no mutex of SQLite's own around each call.
    const int rc = sqlite3_open_v2(config.path.toUtf8().constData(), &lite_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      const QString detail = lite_ ? QString::fromUtf8(sqlite3_errmsg(lite_)) : QString::fromUtf8(sqlite3_errstr(rc));
      throw EDbFailure(QStringLiteral("cannot open %1: %2").arg(config.path, detail), QString::number(rc), false, false);
    }
    sqlite3_extended_result_codes(lite_, 1);
    snapshot_ = std::make_unique<ReadSnapshot>(lite_);
    sqlite3_busy_timeout(lite_, 30000);  // for writers of other processes
    // SQLite opens a file it may not write read-only, and every save would then fail.
    const auto readOnly = [&config](const QString& nativeCode) {
      return EDbFailure(QStringLiteral("%1 is read-only for this process, so no save could be stored: give the server's user "
                                       "write access to the file and to its folder (where SQLite keeps its -wal and -shm files)")
                            .arg(config.path),
                        nativeCode, false, false);
    };
    if (sqlite3_db_readonly(lite_, "main") == 1) throw readOnly(QString::number(SQLITE_READONLY));
    try {
      // Every acknowledged save must survive a power cut; WAL lets readers go on meanwhile.
      for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
        sqlite3_stmt* stmt = nullptr;
        // Servers opening a new file together: where two connections would deadlock over the
        // change of journal, SQLite answers busy at once, without its busy handler.
        for (int attempt = 1;; ++attempt) {
          try {
            step(stmt, pragma);
            break;
          } catch (const EDbFailure& e) {
            if (!e.Retryable() || attempt == 3000) {
              sqlite3_finalize(stmt);
              throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }
        sqlite3_finalize(stmt);
      }
    } catch (const EDbFailure& e) {
      if ((e.NativeCode().toInt() & 0xff) == SQLITE_READONLY) throw readOnly(e.NativeCode());
      throw;
    }
  }

  // Runs a statement without parameters or rows to keep, prepared on first use.
  void step(sqlite3_stmt*& stmt, const char* sql) {
    if (!stmt) stmt = Prepare(lite_, QString::fromLatin1(sql));
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) Fail(lite_, rc);
  }

  void close() noexcept {
    // Finalized before their connection closes.
    if (snapshot_) snapshot_->End();
    snapshot_.reset();
    for (sqlite3_stmt** stmt : {&beginRead_, &beginWrite_, &commit_, &syncNormal_, &syncFull_}) {
      sqlite3_finalize(*stmt);
      *stmt = nullptr;
    }
    if (lite_) sqlite3_close_v2(lite_);
    lite_ = nullptr;
  }

  sqlite3* lite_ = nullptr;
  std::unique_ptr<ReadSnapshot> snapshot_;
  sqlite3_stmt* beginRead_ = nullptr;
  sqlite3_stmt* beginWrite_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* syncNormal_ = nullptr;
  sqlite3_stmt* syncFull_ = nullptr;
  bool syncLater_ = false;
};

}  // namespace

std::unique_ptr<Driver> OpenSqlite(const DatabaseConfig& config) { return std::make_unique<SqliteDriver>(config); }

}  // namespace appserver::Internal

/*
 * Decides whether a connection may sign in, and slows down repeated guessing. An attempt passes
 * from Post through a queue to one of the hashing threads, where Check looks up the user, verifies
 * the password, tells the throttle how it went and builds the answer that `done` receives.
 * Attempts under a wait are refused both before the queue and again in Check, without a hash. The
 * throttle and the queue each have a mutex of their own, and no hash or database call runs under
 * either. Shutdown lets the threads empty the queue before it joins them.
 */
#include "appserver/signin.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <algorithm>

#include "appserver/calllog.h"
#include "appserver/internal_p.h"
#include "appserver/savewriter.h"
#include "appserver/users.h"

namespace appserver {

// Covers the paths that drop an attempt without wiping it themselves, such as Post refusing one
// after Shutdown.
PendingSignIn::~PendingSignIn() { Wipe(password); }

// ---- Throttle ----

QString Throttle::userKey(const QString& user) { return QStringLiteral("u:") + user.toCaseFolded(); }
// The prefixes keep a user name that looks like an address from sharing that address's entry.
QString Throttle::addressKey(const QString& address) { return QStringLiteral("a:") + address; }

// The caller holds mutex_. Looking up with find adds no entry for a key that has never failed.
qint64 Throttle::waitOf(const QString& key, qint64 now) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? 0 : std::max<qint64>(0, it->second.blockedUntil - now);
}

int Throttle::Wait(const QString& user, const QString& address, qint64 nowMs) {
  std::lock_guard lock(mutex_);
  const qint64 ms = std::max(user.isEmpty() ? 0 : waitOf(userKey(user), nowMs), waitOf(addressKey(address), nowMs));
  // Rounded up, since callers take 0 as leave to try: 1 ms left gives 1 s, 15000 ms gives 15 s.
  return int((ms + 999) / 1000);
}

// Counts one failure for a key and returns the milliseconds of the wait it began, or 0. The caller
// holds mutex_. The fifth failure within 60 s begins the first wait.
qint64 Throttle::failed(const QString& key, qint64 now) {
  Entry& e = entries_[key];
  if (e.lastFailure > 0 && now - e.lastFailure > kForgetMs) e.blocks = 0;
  e.lastFailure = now;
  while (!e.failures.empty() && now - e.failures.front() >= kWindowMs) e.failures.pop_front();
  e.failures.push_back(now);
  // Attempts already being hashed when a wait began may still fail during it; they are counted but
  // do not lengthen it.
  if (int(e.failures.size()) < kFailures || e.blockedUntil > now) return 0;
  // The failures stay counted: one more soon after the wait begins a longer one.
  const qint64 delay = std::min(kMaxDelayMs, kFirstDelayMs << std::min(e.blocks, 16));
  // Successive waits last 15, 30, 60, 120, 240 and 480 s, then 900 s, where the doubled 960 s
  // meets the cap.
  ++e.blocks;
  e.blockedUntil = now + delay;
  return delay;
}

int Throttle::Failed(const QString& user, const QString& address, qint64 nowMs) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kMaxEntries) prune(nowMs);
  // No name is no one's to guess: the clients that sign in without one (to learn that they
  // must) are counted by their address only.
  const qint64 ms = std::max(user.isEmpty() ? 0 : failed(userKey(user), nowMs), failed(addressKey(address), nowMs));
  return int((ms + 999) / 1000);
}

// Clears the name only. The address keeps its failures, so signing in to one account does not
// reset the count for guesses at others.
void Throttle::Succeeded(const QString& user) {
  std::lock_guard lock(mutex_);
  entries_.erase(userKey(user));
}

void Throttle::prune(qint64 now) {
  // First what no longer counts; then, still full, what is not waiting.
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    // Nothing is lost with such an entry: its failures have left the window, and failed() would
    // set its blocks back to 0 anyway.
    const bool stale = e.blockedUntil <= now && now - e.lastFailure >= kWindowMs && now - e.lastFailure > kForgetMs;
    it = stale ? entries_.erase(it) : std::next(it);
  }
  // Goes in the map's own order, not by age. Keys still waiting are kept even if the map stays
  // full, or filling it would lift their waits.
  for (auto it = entries_.begin(); entries_.size() >= kMaxEntries && it != entries_.end();)
    it = it->second.blockedUntil <= now ? entries_.erase(it) : std::next(it);
}

// ---- SignInService ----

int SignInThreadCount(const ServerOptions& options) {
  if (options.signInThreads > 0) return options.signInThreads;
  // The division rounds down: 3 cores give 0, raised to 1; 8 give 2; 16 or more give 4.
  return std::clamp(QThread::idealThreadCount() / 4, 1, 4);
}

SignInService::SignInService(const ServerContext& context, SaveWriter* writer, int threads) : context_(context), writer_(writer) {
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] {
    Internal::NameThread("kvr-signin");
    run();
  });
}

SignInService::~SignInService() { Shutdown(); }

// Joins the threads, so it must not be called from one of them, nor therefore from a `done`. Call
// it before the SaveWriter shuts down, since sign-ins still queued post their times there.
void SignInService::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (quit_) return;
    quit_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

namespace {

QByteArray ErrorWithId(const RequestId& id, int code, const QString& message) {
  return ErrorLine(id.value, code, message);
}

QByteArray Logged(const char* what, const PendingSignIn& s) {
  QByteArray out(what);
  out += " user=";
  calllog::AppendQuoted(out, s.user, 64);
  out += " peer=";
  out += s.peer.address.toLatin1();
  return out;
}

}  // namespace

// Not counted as a failure, so trying again during a wait does not prolong it.
SignInResult SignInService::throttled(PendingSignIn& signIn, int seconds) {
  Wipe(signIn.password);
  SignInResult r;
  r.response = ErrorWithId(signIn.id, kThrottled, QStringLiteral("Muitas tentativas de acesso; aguarde %1 s.").arg(seconds));
  calllog::Call(signIn.peer.connection, signIn.logId, u"rpc.open", SteadyNs() - signIn.startNs,
                Logged("error -32002 (throttled)", signIn));
  return r;
}

std::optional<SignInResult> SignInService::Post(std::unique_ptr<PendingSignIn> signIn, Done done) {
  if (const int wait = throttle_.Wait(signIn->user, signIn->peer.address, NowMs()); wait > 0) return throttled(*signIn, wait);
  {
    std::lock_guard lock(mutex_);
    // Tested under the lock that Shutdown sets it under: an attempt is either queued in time to be
    // checked or refused below, and none is left without an answer.
    if (!quit_) {
      queue_.push_back({std::move(signIn), std::move(done)});
      wake_.notify_one();
      return std::nullopt;
    }
  }
  SignInResult r;
  r.response = ErrorWithId(signIn->id, kRemoteObject, QStringLiteral("O servidor de aplicação está encerrando."));
  calllog::Call(signIn->peer.connection, signIn->logId, u"rpc.open", SteadyNs() - signIn->startNs,
                Logged("failed: server stopping", *signIn));
  return r;
}

void SignInService::run() {
  // Made before the first check, so that an unknown user costs what a known one does.
  DummyHash();
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      // Empty here means quit_ is set; until then, or while anything is queued, the thread goes
      // on.
      if (queue_.empty()) break;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    SignInResult r = Check(*item.signIn);
    item.signIn.reset();
    item.done(std::move(r));
  }
  DropThreadDb();
}

void SignInService::stamp(const PendingSignIn& s, const QString& user) {
  // The time of the last sign-in is for the record only: a failure leaves the sign-in standing.
  if (!writer_) {
    try {
      Db& db = ThreadDb(context_.database);
      Transaction tx(db, true);
      StampSignIn(db, user);
      tx.Commit();
    } catch (const EDbFailure&) {
      DropThreadDb();
    }
    return;
  }
  // SQLite has one writer: written as a save is, so that no save waits for it in SQLite's
  // busy handler.
  static const RemoteMethod method{QStringLiteral("rpc.open: time of the sign-in"), {}, true,
                                   [](Db& db, const CallInfo& call, const QList<Variant>&) {
                                     StampSignIn(db, call.user);
                                     return Variant(0.0);
                                   }};
  auto save = std::make_unique<PendingSave>();
  // The save keeps this pointer after stamp returns, which is why `method` is static.
  save->method = &method;
  save->id = s.id;
  save->call = CallInfo{user, s.peer.address, s.logId, nullptr};
  save->logId = s.logId;
  save->logMethod = method.name;
  save->connection = s.peer.connection;
  save->startNs = SteadyNs();
  // The sign-in does not wait for this write, and its result is dropped.
  writer_->Post(std::move(save), [](QByteArray) {}, false);
}

// VerifyPassword stands first in its condition so that it runs even for an unknown user or an
// empty password; testing those first would make such refusals faster and tell them apart.
SignInResult SignInService::Check(PendingSignIn& s) {
  // Checked again here: attempts queued together must not all reach a hash.
  if (const int wait = throttle_.Wait(s.user, s.peer.address, NowMs()); wait > 0) return throttled(s, wait);
  SignInResult r;
  std::optional<UserRecord> user;
  try {
    if (s.credentials) user = FindUser(ThreadDb(context_.database), s.user);
  } catch (const EDbFailure& e) {
    // A database error says nothing about the password, so it is not counted as a failure. The
    // detail goes to the log only.
    DropThreadDb();
    Wipe(s.password);
    r.response = ErrorWithId(s.id, kRemoteObject, e.Message());
    QByteArray outcome = Logged("failed: database error", s);
    outcome += ' ';
    calllog::AppendQuoted(outcome, e.Detail(), 200);
    calllog::Call(s.peer.connection, s.logId, u"rpc.open", SteadyNs() - s.startNs, outcome);
    return r;
  }
  // The same work whatever is wrong: one hash checked, against a dummy when there is no user.
  const bool match = VerifyPassword(user ? user->hash : DummyHash(), s.password) && user && !s.password.isEmpty();
  Wipe(s.password);
  // The reason is for the log; the client gets one text for all four. A disabled user is named as
  // such only after the right password, and still counts as a failure.
  const char* why = !s.credentials ? "no credentials" : !user ? "unknown user" : !match ? "wrong password" : !user->active ? "disabled user" : nullptr;
  if (why) {
    r.response = ErrorWithId(s.id, kSignInFailed, QStringLiteral("Usuário ou senha inválidos."));
    const int wait = throttle_.Failed(s.user, s.peer.address, NowMs());
    const QByteArray outcome = Logged(("error -32001 (" + QByteArray(why) + ")").constData(), s);
    calllog::Call(s.peer.connection, s.logId, u"rpc.open", SteadyNs() - s.startNs, outcome);
    if (wait > 0) {
      QByteArray line("sign-in throttled for ");
      line += QByteArray::number(wait);
      line += " s: user=";
      calllog::AppendQuoted(line, s.user, 64);
      line += " peer=" + s.peer.address.toLatin1();
      calllog::Line(QString::fromUtf8(line));
    }
    return r;
  }
  // Uses the name as typed, the key its failures were counted under; the stored name goes into the
  // stamp and the result.
  throttle_.Succeeded(s.user);
  stamp(s, user->name);
  QJsonArray names;
  for (const RemoteMethod& m : s.object->methods) names.append(m.name);
  r.response = QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", s.id.value}, {"result", names}}).toJson(QJsonDocument::Compact) + '\n';
  // Set on this path alone: with `opened` null, the other results leave the connection not signed
  // in.
  r.opened = s.object;
  r.user = user->name;
  calllog::Call(s.peer.connection, s.logId, u"rpc.open", SteadyNs() - s.startNs, Logged("signed in", s));
  return r;
}

}  // namespace appserver

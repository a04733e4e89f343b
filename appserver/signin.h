#pragma once
// Signing in (rpc.open with a user and a password). A password hash costs tens of
// milliseconds and megabytes by design, so it is checked on a few threads of its own, not
// on the workers' (whose signed-in clerks go on being served meanwhile); a connection waits
// for its sign-in's answer as a save waits for the SaveWriter. Guessing is throttled by
// user name and by address before any hash is checked.

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "appserver/dispatch.h"

namespace appserver {

class SaveWriter;

struct SignInResult {
  QByteArray response;
  const RemoteObject* opened = nullptr;  // null: the connection is not signed in
  QString user;
};

// Failures within a minute, by user name (an empty one is not counted) and by address;
// after kFailures of one, its attempts wait, longer for each time it was made to.
class Throttle {
 public:
  static constexpr int kFailures = 5;
  static constexpr qint64 kWindowMs = 60000;
  static constexpr qint64 kFirstDelayMs = 15000, kMaxDelayMs = 15 * 60000;
  static constexpr qint64 kForgetMs = 15 * 60000;  // no failure for so long: the delays start again
  static constexpr size_t kMaxEntries = 10000;

  // Seconds the user name or the address must still wait; 0 when it may try now.
  int Wait(const QString& user, const QString& address, qint64 nowMs);
  // The seconds of the wait this failure began, 0 when none.
  int Failed(const QString& user, const QString& address, qint64 nowMs);
  void Succeeded(const QString& user);

 private:
  struct Entry {
    std::deque<qint64> failures;
    qint64 blockedUntil = 0, lastFailure = 0;
    int blocks = 0;
  };
  struct KeyHash {
    size_t operator()(const QString& s) const noexcept { return qHash(s); }
  };
  static QString userKey(const QString& user);
  static QString addressKey(const QString& address);
  qint64 waitOf(const QString& key, qint64 now) const;
  qint64 failed(const QString& key, qint64 now);
  void prune(qint64 now);

  std::mutex mutex_;
  std::unordered_map<QString, Entry, KeyHash> entries_;
};

class SignInService {
 public:
  using Done = std::function<void(SignInResult)>;
  // `writer`: SQLite's, through which the time of each sign-in is written.
  SignInService(const ServerContext& context, SaveWriter* writer, int threads);
  ~SignInService();
  SignInService(const SignInService&) = delete;
  SignInService& operator=(const SignInService&) = delete;

  // The answer at once when the attempt is throttled; otherwise `done` gets it later, in a
  // hashing thread.
  std::optional<SignInResult> Post(std::unique_ptr<PendingSignIn> signIn, Done done);
  void Shutdown();  // checks what is queued, then ends
  // Checks one sign-in on the calling thread (its database connection) and logs it.
  SignInResult Check(PendingSignIn& signIn);
  Throttle& Throttling() { return throttle_; }

 private:
  struct Item {
    std::unique_ptr<PendingSignIn> signIn;
    Done done;
  };
  void run();
  SignInResult throttled(PendingSignIn& signIn, int seconds);
  void stamp(const PendingSignIn& signIn, const QString& user);

  const ServerContext& context_;
  SaveWriter* writer_;
  Throttle throttle_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

// Threads that check password hashes: a quarter of the cores, 1 to 4, unless given.
int SignInThreadCount(const ServerOptions& options);

}  // namespace appserver

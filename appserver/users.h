#pragma once
// The users of the server, kept in its database: a name, an Argon2id hash of the password
// (libsodium), active or disabled, the branches the user may work on, and when the user
// was created and last signed in.

#include <QByteArray>
#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "appserver/database.h"

namespace appserver {

// Argon2id at 19 MiB and 2 passes (docs/appserver.md says why).
constexpr unsigned long long kHashOpsLimit = 2;
constexpr size_t kHashMemLimit = size_t(19) << 20;

// False when libsodium cannot be used (no random source).
bool InitPasswords();
// The hash string of `password`; throws Exception when the memory for it cannot be had.
QByteArray HashPassword(const QByteArray& password);
bool VerifyPassword(const QByteArray& hash, const QByteArray& password);
// A hash made at first use of a random password: an unknown user costs a check too.
const QByteArray& DummyHash();
// Overwrites the bytes in place (libsodium's sodium_memzero), then empties it.
void Wipe(QByteArray& secret);
void Wipe(QString& secret);

struct UserRecord {
  QString name;
  QByteArray hash;
  bool active = false;
  QStringList branches;  // sorted
  QDateTime created, lastSignIn;  // UTC; lastSignIn invalid before the first
};

// A name is 1 to 64 characters, none of them a control character or a separator but the space.
bool ValidUserName(const QString& name, QString& error);
// "0001,0002": codes of 1 to 4 letters or digits, comma-separated, none empty.
bool ParseBranchList(const QString& text, QStringList& branches, QString& error);

std::optional<UserRecord> FindUser(Db& db, const QString& name);
QList<UserRecord> ListUsers(Db& db);
// Each in a transaction of its own; false when the user (add: the name) is not / already there.
bool AddUser(Db& db, const QString& name, const QByteArray& hash, const QStringList& branches);
bool SetPasswordHash(Db& db, const QString& name, const QByteArray& hash);
bool SetBranches(Db& db, const QString& name, const QStringList& branches);
bool SetActive(Db& db, const QString& name, bool active);
void StampSignIn(Db& db, const QString& name);  // in the caller's write transaction
bool AnyUser(Db& db);

// What a signed-in user may do now: read again when older than kAccessTtlMs, so that a
// change made by `kvr-appserver user` reaches the connections open within a second.
struct UserAccess {
  bool active = false;
  QSet<QString> branches;
  bool Allows(const QString& branch) const { return active && branches.contains(branch); }
};
constexpr qint64 kAccessTtlMs = 1000;
// Of the calling thread's cache, or from the database; null for a user who is not there.
std::shared_ptr<const UserAccess> CurrentAccess(Db& db, const QString& user, qint64 nowMs);
// The calling thread's copy when it is fresh enough, without a database at hand.
bool FreshAccess(const QString& user, qint64 nowMs, std::shared_ptr<const UserAccess>& access);
// Drops the calling thread's copy: a user who just signed in is read afresh.
void ForgetAccess(const QString& user);

}  // namespace appserver

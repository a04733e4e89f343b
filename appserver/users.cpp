/*
 * Keeps user accounts in two tables, KVRUSUARIO with a row per user and KVRUSUFILIAL with a row
 * per user and branch, and turns passwords into libsodium hash strings and checks them. Changes to
 * an existing user first look for the name and then write, inside one transaction. Sign-in rights
 * take another path: they are read with one statement and held in a cache of the calling thread
 * until kAccessTtlMs has passed. InitPasswords must have succeeded before passwords are hashed or
 * checked.
 */
#include "appserver/users.h"

#include <QTimeZone>
#include <algorithm>
#include <mutex>
#include <sodium.h>
#include <unordered_map>

namespace appserver {

bool InitPasswords() { return sodium_init() >= 0; }

// The string libsodium writes carries its own salt and limits, so VerifyPassword needs only that
// text, and hashing one password twice gives two different strings.
QByteArray HashPassword(const QByteArray& password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.constData(), static_cast<unsigned long long>(password.size()), kHashOpsLimit,
                        kHashMemLimit) != 0)
    throw Exception(QStringLiteral("sem memória para o hash da senha"));
  return QByteArray(out);
}

bool VerifyPassword(const QByteArray& hash, const QByteArray& password) {
  // The stored text must hold its terminating NUL within crypto_pwhash_STRBYTES.
  if (hash.isEmpty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  // Zero-filled, so that the copy of at most crypto_pwhash_STRBYTES - 1 bytes is followed by a
  // NUL.
  char stored[crypto_pwhash_STRBYTES] = {};
  std::copy(hash.begin(), hash.end(), stored);
  return crypto_pwhash_str_verify(stored, password.constData(), static_cast<unsigned long long>(password.size())) == 0;
}

// The static is built once even when several threads arrive together. If HashPassword throws, it
// stays unbuilt and the next call tries again.
const QByteArray& DummyHash() {
  static const QByteArray hash = [] {
    QByteArray random(32, '\0');
    randombytes_buf(random.data(), size_t(random.size()));
    QByteArray h = HashPassword(random);
    Wipe(random);
    return h;
  }();
  return hash;
}

void Wipe(QByteArray& secret) {
  // Calling data() on shared bytes would detach first and zero a fresh copy, so here only this
  // reference is let go.
  if (!secret.isEmpty() && !secret.isDetached()) {
    secret = QByteArray();  // shared: another owner still holds the bytes
    return;
  }
  if (!secret.isEmpty()) sodium_memzero(secret.data(), size_t(secret.size()));
  secret = QByteArray();
}

void Wipe(QString& secret) {
  // The size counts UTF-16 units, so 8 units are 16 bytes to clear. A shared string is released
  // without being overwritten.
  if (!secret.isEmpty() && secret.isDetached()) sodium_memzero(secret.data(), size_t(secret.size()) * sizeof(QChar));
  secret = QString();
}

// The length is in UTF-16 units: a character outside the basic plane counts as two of the 64.
// `error` is written only on failure.
bool ValidUserName(const QString& name, QString& error) {
  if (name.isEmpty() || name.size() > 64) {
    error = QStringLiteral("a user name has 1 to 64 characters");
    return false;
  }
  for (const QChar c : name) {
    const QChar::Category cat = c.category();
    if ((c.isSpace() && c != u' ') || cat == QChar::Other_Control || cat == QChar::Other_Format ||
        cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph) {
      error = QStringLiteral("a user name cannot hold control characters, line breaks or tabs");
      return false;
    }
  }
  // Also refuses a name made of spaces alone, since it trims to nothing.
  if (name.trimmed() != name) {
    error = QStringLiteral("a user name cannot begin or end with a space");
    return false;
  }
  return true;
}

// "0002, 0001,0002" gives 0001 and 0002. On failure `branches` may already hold the codes before
// the bad one, so use it only when this returns true.
bool ParseBranchList(const QString& text, QStringList& branches, QString& error) {
  branches.clear();
  if (text.trimmed().isEmpty()) {
    error = QStringLiteral("the branch list is empty; give branch codes such as 0001,0002");
    return false;
  }
  for (const QString& part : text.split(QLatin1Char(','))) {
    const QString code = part.trimmed();
    // The ASCII test is needed because isLetterOrNumber also accepts letters and digits of other
    // scripts.
    const bool ok = !code.isEmpty() && code.size() <= 4 &&
                    std::all_of(code.begin(), code.end(), [](QChar c) { return c.unicode() < 0x80 && c.isLetterOrNumber(); });
    if (!ok) {
      error = QStringLiteral("malformed branch list '%1': each code has 1 to 4 letters or digits, separated by commas")
                  .arg(text.left(80));
      return false;
    }
    if (!branches.contains(code)) branches << code;
  }
  // Sorted as text, so "10" comes before "2".
  branches.sort();
  return true;
}

namespace {

QVariant TimeParam(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }

QDateTime TimeOf(const QVariant& v) {
  if (v.isNull()) return {};
  if (v.typeId() == QMetaType::QDateTime) {
    // The date and time are relabelled as UTC, not converted: 12:00 read on a machine at UTC-3
    // stays 12:00, where toUTC() would make it 15:00.
    const QDateTime local = v.toDateTime();
    // Stored as UTC without a zone.
    return QDateTime(local.date(), local.time(), Qt::UTC);
  }
  QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
  if (!t.isValid()) t = QDateTime::fromString(v.toString(), Qt::ISODate);
  return t.toUTC();
}

QStringList BranchesOf(Db& db, const QString& name) {
  Query& q = db.Exec(Statement::UserBranches, {name});
  QStringList branches;
  while (q.next()) branches << q.text(0);
  return branches;
}

// Opens no transaction; AddUser and SetBranches call it inside theirs.
void InsertBranches(Db& db, const QString& name, const QStringList& branches) {
  for (const QString& b : branches)
    db.Exec(QStringLiteral("INSERT INTO KVRUSUFILIAL (NMUSUARIO, CDFILIAL) VALUES (?, ?)"), {name, b});
}

bool Exists(Db& db, const QString& name) {
  Query& q = db.Exec(QStringLiteral("SELECT 1 FROM KVRUSUARIO WHERE NMUSUARIO = ?"), {name});
  const bool found = q.next();
  db.FinishUsed();
  return found;
}

// Reads by position: name, hash, active flag, creation, last sign-in. A query passed here must
// select them in that order. Branches are left to the caller.
UserRecord RecordOf(Query& q) {
  UserRecord r;
  r.name = q.text(0);
  r.hash = q.text(1).toLatin1();
  r.active = q.text(2) == QLatin1String("S");
  r.created = TimeOf(q.value(3));
  r.lastSignIn = TimeOf(q.value(4));
  return r;
}

}  // namespace

std::optional<UserRecord> FindUser(Db& db, const QString& name) {
  Query& q = db.Exec(Statement::FindUser, {name});
  if (!q.next()) {
    db.FinishUsed();
    return std::nullopt;
  }
  // The row is copied out before the next statement runs.
  UserRecord r = RecordOf(q);
  db.FinishUsed();
  r.branches = BranchesOf(db, name);
  db.FinishUsed();
  return r;
}

QList<UserRecord> ListUsers(Db& db) {
  QList<UserRecord> users;
  Query& q = db.Exec(QStringLiteral("SELECT NMUSUARIO, DSHASHSENHA, IDATIVO, DTCRIACAO, DTULTACESSO FROM KVRUSUARIO ORDER BY NMUSUARIO"));
  while (q.next()) users << RecordOf(q);
  db.FinishUsed();
  // Runs one more query per user, after the list has been read to its end.
  for (UserRecord& u : users) u.branches = BranchesOf(db, u.name);
  db.FinishUsed();
  return users;
}

bool AddUser(Db& db, const QString& name, const QByteArray& hash, const QStringList& branches) {
  Transaction tx(db, true);
  LockSchema(db);  // servers started together with --demo add the demo user once
  if (Exists(db, name)) return false;
  db.Exec(QStringLiteral("INSERT INTO KVRUSUARIO (NMUSUARIO, DSHASHSENHA, IDATIVO, DTCRIACAO) VALUES (?, ?, 'S', ?)"),
          {name, QString::fromLatin1(hash), TimeParam(QDateTime::currentDateTimeUtc())});
  // Committed together with the user's row, so no reader sees the new user without the branches.
  InsertBranches(db, name, branches);
  tx.Commit();
  return true;
}

bool SetPasswordHash(Db& db, const QString& name, const QByteArray& hash) {
  Transaction tx(db, true);
  if (!Exists(db, name)) return false;
  db.Exec(QStringLiteral("UPDATE KVRUSUARIO SET DSHASHSENHA = ? WHERE NMUSUARIO = ?"), {QString::fromLatin1(hash), name});
  tx.Commit();
  return true;
}

// Replaces the whole set. An empty list leaves the user with no branch, and UserAccess::Allows
// then refuses them all.
bool SetBranches(Db& db, const QString& name, const QStringList& branches) {
  Transaction tx(db, true);
  if (!Exists(db, name)) return false;
  db.Exec(QStringLiteral("DELETE FROM KVRUSUFILIAL WHERE NMUSUARIO = ?"), {name});
  InsertBranches(db, name, branches);
  tx.Commit();
  return true;
}

// The branch rows stay, so enabling the user again brings back the same branches.
bool SetActive(Db& db, const QString& name, bool active) {
  Transaction tx(db, true);
  if (!Exists(db, name)) return false;
  db.Exec(QStringLiteral("UPDATE KVRUSUARIO SET IDATIVO = ? WHERE NMUSUARIO = ?"),
          {active ? QStringLiteral("S") : QStringLiteral("N"), name});
  tx.Commit();
  return true;
}

void StampSignIn(Db& db, const QString& name) {
  db.Exec(Statement::StampSignIn, {TimeParam(QDateTime::currentDateTimeUtc()), name});
}

// Disabled users count too.
bool AnyUser(Db& db) {
  Query& q = db.Exec(QStringLiteral("SELECT COUNT(*) FROM KVRUSUARIO"));
  const bool any = q.next() && q.value(0).toLongLong() > 0;
  db.FinishUsed();
  return any;
}

namespace {
struct CachedAccess {
  std::shared_ptr<const UserAccess> access;
  // The caller's nowMs at the time of reading; ages are right only if all callers use the same
  // clock.
  qint64 readMs = 0;
};
struct QStringHash {
  size_t operator()(const QString& s) const noexcept { return qHash(s); }
};
// One map per thread, so no lock is needed.
thread_local std::unordered_map<QString, CachedAccess, QStringHash> accessCache;
}  // namespace

void ForgetAccess(const QString& user) { accessCache.erase(user); }

// True may come with a null `access`, because an unknown user is cached as well. With a limit of
// 1000, an entry read at 5000 is fresh at 5999 and stale at 6000.
bool FreshAccess(const QString& user, qint64 nowMs, std::shared_ptr<const UserAccess>& access) {
  const auto it = accessCache.find(user);
  if (it == accessCache.end() || nowMs - it->second.readMs >= kAccessTtlMs) return false;
  access = it->second.access;
  return true;
}

std::shared_ptr<const UserAccess> CurrentAccess(Db& db, const QString& user, qint64 nowMs) {
  const auto it = accessCache.find(user);
  if (it != accessCache.end() && nowMs - it->second.readMs < kAccessTtlMs) return it->second.access;
  Query& q = db.Exec(Statement::UserAccess, {user});
  std::shared_ptr<UserAccess> access;
  while (q.next()) {
    // The first row creates the object and sets the flag; further rows only add branches. With no
    // row at all, `access` stays null.
    if (!access) {
      access = std::make_shared<UserAccess>();
      access->active = q.text(0) == QLatin1String("S");
    }
    // A null branch still proves that the user exists, with nothing to add to the set.
    if (!q.isNull(1)) access->branches.insert(q.text(1));
  }
  db.FinishUsed();
  // The users signed in on a thread are few; entries of those gone are dropped now and then.
  if (accessCache.size() > 4096) {
    // Only stale entries go, so the map can stay above 4096. erase returns the next iterator,
    // which keeps the loop valid.
    for (auto i = accessCache.begin(); i != accessCache.end();)
      i = nowMs - i->second.readMs >= kAccessTtlMs ? accessCache.erase(i) : std::next(i);
  }
  // Replaces the pointer, not the object: holders of the earlier one keep an unchanged copy.
  accessCache[user] = {access, nowMs};
  return access;
}

}  // namespace appserver

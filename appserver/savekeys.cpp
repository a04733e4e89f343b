/*
 * Lets a repeated save be answered without storing twice, by keeping each key's result in a table.
 * Inside its transaction SaveWriter::commit calls Prune, then Claim; a recorded result goes back
 * through Replay, otherwise the save runs and ends in Record or Release. Only the result part of
 * an answer line is kept, so a repeat is answered under its own request id.
 */
#include "appserver/savekeys.h"

#include <QDateTime>
#include <atomic>
#include <sodium.h>

#include "appserver/dispatch.h"

namespace appserver::savekeys {

namespace {

constexpr qint64 kKeptMs = 24LL * 3600 * 1000;
constexpr qint64 kPruneEveryMs = 3600LL * 1000;
std::atomic<qint64> lastPrune{0};

// The result inside an answer line {"id":ID,"jsonrpc":"2.0","result":RESULT}\n.
QByteArray ResultOf(const QByteArray& response) {
  static const QByteArray marker = QByteArrayLiteral(",\"jsonrpc\":\"2.0\",\"result\":");
  const qsizetype at = response.indexOf(marker);
  if (at < 0) return {};
  const qsizetype from = at + marker.size();
  qsizetype end = response.size();
  while (end > from && (response[end - 1] == '\n' || response[end - 1] == '\r')) --end;
  // The last brace closes the envelope, not the result:
  // {"id":7,"jsonrpc":"2.0","result":{"ok":true}} gives {"ok":true}.
  if (end <= from || response[end - 1] != '}') return {};
  return response.mid(from, end - 1 - from);
}

}  // namespace

QString TableDdl(DbKind kind) {
  return QStringLiteral("CREATE TABLE IF NOT EXISTS CHAVEGRAVACAO ("
                        " CDCHAVE VARCHAR(32) NOT NULL PRIMARY KEY,"
                        " DTGRAVACAO BIGINT NOT NULL,"
                        " DSRESPOSTA TEXT NOT NULL)%1")
      .arg(kind == DbKind::SQLite ? QStringLiteral(" WITHOUT ROWID") : QString());
}

bool IsKey(QByteArrayView key) {
  if (key.size() != 32) return false;
  for (const char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Hashing the user in with the key keeps one user from being answered with another's result. The
// 16 bytes become 32 hex digits, which fit CDCHAVE.
QByteArray ForUser(const QByteArray& key, const QString& user) {
  const QByteArray input = user.toUtf8() + '\n' + key;
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(input.constData()), size_t(input.size()),
                     nullptr, 0);
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return QByteArray(hex, 2 * qsizetype(sizeof digest));
}

std::optional<QByteArray> Claim(Db& db, const QByteArray& key) {
  const QString k = QString::fromLatin1(key);
  // The claim holds an empty answer until the save's own is recorded; no committed row
  // has one.
  db.Exec(Statement::ClaimSaveKey, {k, QDateTime::currentMSecsSinceEpoch()});
  Query& q = db.Exec(Statement::SaveKeyAnswer, {k});
  QByteArray recorded;
  if (q.next()) recorded = q.text(0).toUtf8();
  db.FinishUsed();
  // Empty means the claim is this save's own: the caller runs it, then calls Record or Release.
  if (recorded.isEmpty()) return std::nullopt;
  return recorded;
}

void Record(Db& db, const QByteArray& key, const QByteArray& response) {
  db.Exec(Statement::RecordSaveKey, {QString::fromUtf8(ResultOf(response)), QString::fromLatin1(key)});
  db.FinishUsed();
}

void Release(Db& db, const QByteArray& key) {
  db.Exec(Statement::ReleaseSaveKey, {QString::fromLatin1(key)});
  db.FinishUsed();
}

void Prune(Db& db) {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  qint64 last = lastPrune.load();
  // When several threads find the hour over, one wins the exchange and deletes; the others return.
  // As lastPrune starts at 0, a process prunes on its first call.
  if (now - last < kPruneEveryMs || !lastPrune.compare_exchange_strong(last, now)) return;
  db.Exec(Statement::PruneSaveKeys, {now - kKeptMs});
  db.FinishUsed();
}

QByteArray Replay(const RequestId& id, const QByteArray& result) { return ResultLine(id, result); }

}  // namespace appserver::savekeys

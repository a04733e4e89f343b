#pragma once
// The keys of saves: a save sent with a key is run once; its answer (a store or a refusal)
// is recorded with the key in the save's own transaction, and a save whose key is known is
// answered with what was recorded, without running. Keys are kept for a day.

#include <QByteArray>
#include <QString>
#include <optional>

#include "appserver/database.h"

namespace appserver {

struct RequestId;

namespace savekeys {

// The table's definition, for CreateSchema.
QString TableDdl(DbKind kind);

// Whether `key` is a save key: 32 lowercase hexadecimal digits.
bool IsKey(QByteArrayView key);

// In the save's transaction: the recorded result when the key is known; otherwise the key
// is claimed (on PostgreSQL a save of the same key in flight elsewhere waits for this one)
// and nothing is returned.
std::optional<QByteArray> Claim(Db& db, const QByteArray& key);
// Records the answer of the claimed key (its result) / gives the claim up.
void Record(Db& db, const QByteArray& key, const QByteArray& response);
void Release(Db& db, const QByteArray& key);
// Deletes keys older than a day; at most once an hour per process.
void Prune(Db& db);

// The recorded result answered to request `id`.
QByteArray Replay(const RequestId& id, const QByteArray& result);

}  // namespace savekeys
}  // namespace appserver

#pragma once
// The kernel's queues of loopback TCP connections (/proc/net/tcp): what a test waits on
// instead of sleeping, to know that bytes sent have reached, or been read by, the peer.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QList>
#include <QThread>
#include <optional>
#include <utility>

namespace TcpQueues {

inline QByteArray HexPort(quint16 port) {
  return QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
}

// The send and receive queues of the connection from `local` to `remote`.
inline std::optional<std::pair<qlonglong, qlonglong>> Of(quint16 local, quint16 remote) {
  QFile file(QStringLiteral("/proc/net/tcp"));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray want = HexPort(local);
  const QByteArray peer = HexPort(remote);
  for (const QByteArray& line : file.readAll().split('\n')) {
    const QList<QByteArray> f = line.simplified().split(' ');
    if (f.size() < 5 || !f[1].endsWith(':' + want) || !f[2].endsWith(':' + peer)) continue;
    const QList<QByteArray> q = f[4].split(':');
    if (q.size() != 2) continue;
    return std::pair{q[0].toLongLong(nullptr, 16), q[1].toLongLong(nullptr, 16)};
  }
  return std::nullopt;
}

// True once some connection accepted on `port` holds bytes its server has not read yet (a
// request that reached a paused server); false when none does within the time.
inline bool UnreadAt(quint16 port, int timeoutMs = 30000) {
  const QDeadlineTimer deadline(timeoutMs);
  const QByteArray want = HexPort(port);
  while (!deadline.hasExpired()) {
    QFile file(QStringLiteral("/proc/net/tcp"));
    if (!file.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : file.readAll().split('\n')) {
      const QList<QByteArray> f = line.simplified().split(' ');
      if (f.size() < 5 || !f[1].endsWith(':' + want) || f[2].endsWith(":0000")) continue;
      const QList<QByteArray> q = f[4].split(':');
      if (q.size() == 2 && q[1].toLongLong(nullptr, 16) > 0) return true;
    }
    QThread::msleep(2);
  }
  return false;
}

// True once some connection accepted on `port` has been closed by its client while the
// server has not closed it yet (CLOSE_WAIT): a client that gave up on a paused server.
inline bool ClosedByClientAt(quint16 port, int timeoutMs = 30000) {
  const QDeadlineTimer deadline(timeoutMs);
  const QByteArray want = HexPort(port);
  while (!deadline.hasExpired()) {
    QFile file(QStringLiteral("/proc/net/tcp"));
    if (!file.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : file.readAll().split('\n')) {
      const QList<QByteArray> f = line.simplified().split(' ');
      if (f.size() >= 4 && f[1].endsWith(':' + want) && f[3] == "08") return true;
    }
    QThread::msleep(2);
  }
  return false;
}

}  // namespace TcpQueues

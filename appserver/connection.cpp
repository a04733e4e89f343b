#include "appserver/connection.h"

#include <QHostAddress>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "appserver/calllog.h"
#include "appserver/dispatch.h"
#include "appserver/savewriter.h"
#include "appserver/worker.h"

namespace appserver {

namespace {
constexpr qint64 kReadChunk = 256 * 1024;
// Room a connection may always hold, whatever the others hold: a clerk's requests fit in it.
constexpr qsizetype kFreeRoom = 64 * 1024;
constexpr qsizetype kGrowStep = 8 * 1024 * 1024;
}  // namespace

Connection::Connection(quint64 id, Worker& worker)
    : id_(id), worker_(worker), context_(worker.server.Context()), options_(context_.options) {}

Connection::~Connection() {
  if (fd_ >= 0) {
    worker_.Unwatch(fd_);
    ::close(fd_);
  }
  worker_.server.Buffers().Held(-held_);
}

void Connection::settle() {
  const qint64 now = qint64(buffer_.capacity()) + qint64(out_.capacity());
  if (now == held_) return;
  worker_.server.Buffers().Held(now - held_);
  held_ = now;
}

bool Connection::grow() {
  const qsizetype held = buffer_.size(), capacity = buffer_.capacity();
  if (capacity - held >= 4096) return true;
  const qsizetype wanted =
      std::max<qsizetype>(held + 4096, std::min<qsizetype>(held + std::clamp<qsizetype>(held, 4096, kGrowStep), options_.maxMessage + 4096));
  if (wanted > kFreeRoom) {
    if (!worker_.server.Buffers().Reserve(wanted - capacity)) return false;
    held_ += wanted - capacity;
  }
  buffer_.reserve(wanted);
  settle();
  return true;
}

bool Connection::Start(qintptr descriptor) {
  fd_ = int(descriptor);
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    ::close(fd_);
    fd_ = -1;
    gone_ = true;
    return false;
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  lastRequestMs_ = lastWriteMs_ = startMs_ = NowMs();
  reading_ = true;
  worker_.Watch(fd_, id_, true, false);
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  QHostAddress address;
  quint16 port = 0;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    address = QHostAddress(reinterpret_cast<const sockaddr*>(&peer));
    port = ntohs(peer.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port
                                            : reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
  }
  peer_ = Peer{id_, address.toString()};
  calllog::PeerLine(peer_.address, QStringLiteral("conn=%1 open from %2:%3").arg(id_).arg(peer_.address).arg(port));
  if (worker_.server.Stopping()) closeAfterWrites();
  else pump();
  return true;
}

void Connection::watchRead(bool on) {
  if (reading_ == on || gone_) return;
  reading_ = on;
  worker_.Watch(fd_, id_, reading_, writing_);
}

void Connection::watchWrite(bool on) {
  if (writing_ == on || gone_) return;
  writing_ = on;
  worker_.Watch(fd_, id_, reading_, writing_);
}

void Connection::Ready(bool readable, bool writable) {
  if (writable && writing_) this->writable();
  if (readable && reading_ && !gone_) pump();
}

void Connection::Resume() {
  pumpQueued_ = false;
  pump();
}

void Connection::closed() {
  if (gone_) return;
  gone_ = true;
  // Out of the event set before the descriptor closes and its number can be taken again.
  worker_.Unwatch(fd_);
  ::close(fd_);
  fd_ = -1;
  buffer_ = QByteArray();
  out_ = QByteArray();
  outSent_ = consumed_ = scanFrom_ = 0;
  settle();
  calllog::PeerLine(peer_.address, QStringLiteral("conn=%1 closed").arg(id_));
  worker_.Closed(id_);
}

void Connection::closeAfterWrites() {
  if (gone_) return;
  closing_ = true;
  watchRead(false);
  if (unsent() == 0) closed();  // else once the peer has taken the rest
}

void Connection::send(const QByteArray& bytes) {
  if (gone_ || bytes.isEmpty()) return;
  if (unsent() > 0) {
    out_ += bytes;
    settle();
    return;
  }
  const ssize_t n = ::send(fd_, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
  if (n == bytes.size()) {
    lastWriteMs_ = NowMs();
    return;
  }
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    closing_ = true;
    closed();
    return;
  }
  const qsizetype sent = n > 0 ? qsizetype(n) : 0;
  if (sent > 0) lastWriteMs_ = NowMs();
  out_ = bytes;
  outSent_ = sent;
  settle();
  watchWrite(true);
}

void Connection::writable() {
  if (gone_) return;
  while (unsent() > 0) {
    const ssize_t n = ::send(fd_, out_.constData() + outSent_, size_t(unsent()), MSG_NOSIGNAL);
    if (n > 0) {
      outSent_ += n;
      lastWriteMs_ = NowMs();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!closing_ && unsent() <= options_.maxUnsent) pump();  // reading resumes below the bound
      return;
    }
    closing_ = true;
    closed();
    return;
  }
  out_ = QByteArray();
  outSent_ = 0;
  settle();
  watchWrite(false);
  if (closing_) {
    closed();
    return;
  }
  pump();
}

void Connection::Stop() {
  if (gone_ || closing_) return;
  if (busy_) return;  // closes once its save is answered
  closeAfterWrites();
}

void Connection::Answered(const QByteArray& response) {
  busy_ = false;
  if (gone_) return;
  send(response);
  if (gone_) return;
  if (worker_.server.Stopping()) {
    closeAfterWrites();
    return;
  }
  pump();
}

void Connection::Abort() {
  if (gone_) return;
  closing_ = true;
  closed();
}

void Connection::Sweep(qint64 now) {
  if (gone_ || busy_) return;
  const qint64 messageMs = qint64(options_.messageTimeout) * 1000;
  if (opened_ == nullptr && now - startMs_ > qint64(options_.openTimeout) * 1000) {
    // A peer that only holds a connection gives it back soon.
    calllog::PeerLine(peer_.address, QStringLiteral("conn=%1 cut off: no object opened within %2 s").arg(id_).arg(options_.openTimeout));
    Abort();
    return;
  }
  if (unsent() > 0) {
    if (now - lastWriteMs_ > messageMs) {
      calllog::PeerLine(peer_.address, QStringLiteral("conn=%1 cut off: answers not taken for %2 s").arg(id_).arg(options_.messageTimeout));
      Abort();
    }
    return;
  }
  if (messageSinceMs_ >= 0 && now - messageSinceMs_ > messageMs) {
    calllog::PeerLine(peer_.address, QStringLiteral("conn=%1 cut off: a message unfinished after %2 s%3")
                                         .arg(id_)
                                         .arg(options_.messageTimeout)
                                         .arg(parked_ ? QStringLiteral(" (waiting for room under --max-buffered)") : QString()));
    Abort();
    return;
  }
  if (messageSinceMs_ < 0 && now - std::max(lastRequestMs_, lastWriteMs_) > qint64(options_.idleTimeout) * 1000) {
    calllog::PeerLine(peer_.address, QStringLiteral("conn=%1 closed: idle for %2 s").arg(id_).arg(options_.idleTimeout));
    closeAfterWrites();
    return;
  }
  if (parked_) {
    // Out of the event set, its socket does not tell that the peer reset the connection;
    // the TCP state does, and the room is given back at once. (A peer that only closed
    // its side may still have a whole request unread: that waits for the room.)
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_state == TCP_CLOSE) {
      closing_ = true;
      closed();
      return;
    }
    parked_ = false;
    pump();
  }
}

void Connection::pump() {
  if (gone_ || closing_ || pumpQueued_) return;
  // Neither read while a save is under way nor, for backpressure, while a peer does not
  // take its answers: the kernel's buffers fill and the peer waits.
  if (busy_ || unsent() > options_.maxUnsent || (unsent() > kFreeRoom && worker_.server.Buffers().Over())) {
    watchRead(false);
    return;
  }
  const qint64 max = options_.maxMessage;
  for (;;) {
    const qsizetype nl = buffer_.indexOf('\n', scanFrom_);
    qsizetype length = (nl < 0 ? buffer_.size() : nl) - consumed_;
    // The size limit counts neither the newline nor the '\r' of a CRLF ending.
    if (length > 0 && buffer_.at(consumed_ + length - 1) == '\r') --length;
    if (length > max) {
      // Refused before the rest of it is read; then the connection is closed.
      buffer_ = QByteArray();
      consumed_ = scanFrom_ = 0;
      calllog::Line(QStringLiteral("conn=%1 id=- method=- 0.000 ms error %2 (message over %3 bytes)").arg(id_).arg(kInvalidRequest).arg(max));
      send(ErrorLine(QJsonValue::Null, kInvalidRequest,
                     QStringLiteral("Mensagem maior que o limite de %1 bytes; conexão encerrada.").arg(max)));
      closeAfterWrites();
      return;
    }
    if (nl >= 0) {
      // The line is read in place: nothing touches the buffer while it is handled.
      qsizetype end = nl;
      if (end > consumed_ && buffer_.at(end - 1) == '\r') --end;
      const QByteArray line = QByteArray::fromRawData(buffer_.constData() + consumed_, end - consumed_);
      consumed_ = scanFrom_ = nl + 1;
      messageSinceMs_ = consumed_ < buffer_.size() ? NowMs() : -1;
      if (line.trimmed().isEmpty()) continue;
      busy_ = true;
      lastRequestMs_ = NowMs();
      SaveWriter* writer = worker_.server.Writer();
      CallOutcome out = HandleLine(line, context_, opened_, peer_, writer != nullptr);
      opened_ = out.opened;
      if (out.save) {
        Worker* w = &worker_;
        const quint64 id = id_;
        std::optional<QByteArray> written = writer->Post(std::move(out.save), [w, id](QByteArray response) {
          w->Post([w, id, response = std::move(response)] { w->Deliver(id, response); });
        });
        if (!written) {
          // Answered when the writer has committed it; this connection waits, the worker does not.
          watchRead(false);
          return;
        }
        out.response = std::move(*written);
      }
      busy_ = false;
      send(out.response);
      if (gone_) return;
      // A stop asked for meanwhile ends the connection after this answer.
      if (worker_.server.Stopping()) {
        closeAfterWrites();
        return;
      }
      if (consumed_ == buffer_.size()) {
        consumed_ = scanFrom_ = 0;
        // A large message's room is given back; a small one's is kept for the next.
        if (buffer_.capacity() > kFreeRoom) {
          buffer_ = QByteArray();
          settle();
        } else {
          buffer_.resize(0);
        }
      } else if (!pumpQueued_) {
        // The worker's other connections get their turn before the next request of this one.
        pumpQueued_ = true;
        watchRead(false);
        worker_.Later(id_);
        return;
      }
      watchRead(unsent() <= options_.maxUnsent);
      return;
    }
    scanFrom_ = buffer_.size();
    if (buffer_.size() == consumed_) {
      buffer_.resize(0);
      consumed_ = scanFrom_ = 0;
      messageSinceMs_ = -1;
    } else if (messageSinceMs_ < 0) {
      messageSinceMs_ = NowMs();
    }
    if (consumed_ > 0) {
      // Moved to the front in place: the room before it would not count for the next read.
      const qsizetype rest = buffer_.size() - consumed_;
      std::memmove(buffer_.data(), buffer_.constData() + consumed_, size_t(rest));
      buffer_.resize(rest);
      scanFrom_ -= consumed_;
      consumed_ = 0;
    }
    if (!grow()) {
      // The connections' buffers hold all they may: this message waits (its time runs on)
      // while the others' requests are still read.
      parked_ = true;
      watchRead(false);
      if (!parkLogged_) {
        parkLogged_ = true;
        calllog::PeerLine(peer_.address, QStringLiteral("conn=%1 not read for now: its unfinished message holds %2 bytes, the "
                                                        "connections' buffers %3 of the %4 allowed (--max-buffered)")
                                             .arg(id_)
                                             .arg(buffer_.size())
                                             .arg(worker_.server.Buffers().Buffered())
                                             .arg(options_.maxBuffered));
      }
      return;
    }
    // Read straight into the buffer's room, a chunk at most.
    const qsizetype held = buffer_.size();
    const qsizetype room = std::min<qsizetype>(kReadChunk, buffer_.capacity() - held);
    buffer_.resize(held + room);
    const ssize_t n = ::recv(fd_, buffer_.data() + held, size_t(room), 0);
    buffer_.resize(held + std::max<qsizetype>(0, n));
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watchRead(true);
      return;
    }
    // The peer closed or the connection failed: nothing more is answered.
    closing_ = true;
    closed();
    return;
  }
}

}  // namespace appserver

#include "appserver/connection_p.h"

#include <QHostAddress>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include "appserver/calllog.h"
#include "appserver/dbthreads.h"
#include "appserver/dispatch.h"
#include "appserver/savewriter.h"
#include "appserver/signin.h"
#include "appserver/tls.h"
#include "appserver/worker_p.h"

namespace appserver::Internal {

namespace {
constexpr qint64 kReadChunk = 256 * 1024;
// Room a connection may always hold, whatever the others hold: a clerk's requests fit in it.
constexpr qsizetype kFreeRoom = 64 * 1024;
// A peer that has not signed in has nothing large to say: its messages are held to this.
constexpr qint64 kBeforeSignIn = 64 * 1024;

// Every change of a connection's state: from each state, where it may go.
constexpr bool Allowed(ConnectionState from, ConnectionState to) {
  using S = ConnectionState;
  if (from == to || to == S::Closed) return from != S::Closed;
  switch (from) {
    case S::Handshaking:
      return to == S::Reading || to == S::Draining;
    case S::Reading:
      return to == S::Queued || to == S::Parked || to == S::Calling || to == S::Draining;
    case S::Queued:
    case S::Parked:
      return to == S::Reading || to == S::Draining;
    case S::Calling:
      return to == S::AwaitingSave || to == S::AwaitingSignIn || to == S::Reading || to == S::Draining;
    case S::AwaitingSave:
    case S::AwaitingSignIn:
      return to == S::Reading;
    case S::Draining:
    case S::Closed:
      return false;
  }
  return false;
}
}  // namespace

void Connection::become(State next) {
  Q_ASSERT(Allowed(state_, next));
  state_ = next;
}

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
  const qint64 now = qint64(in_.Capacity()) + qint64(out_.capacity());
  if (now == held_) return;
  worker_.server.Buffers().Held(now - held_);
  held_ = now;
}

qint64 Connection::messageLimit() const {
  return opened_ ? options_.maxMessage : std::min(options_.maxMessage, kBeforeSignIn);
}

bool Connection::grow() {
  const qsizetype capacity = in_.Capacity(), wanted = in_.CapacityToRead(messageLimit());
  if (wanted == capacity) return true;
  if (wanted > kFreeRoom) {
    if (!worker_.server.Buffers().Reserve(wanted - capacity)) return false;
    held_ += wanted - capacity;
  }
  in_.Reserve(wanted);
  settle();
  return true;
}

bool Connection::Start(qintptr descriptor) {
  fd_ = int(descriptor);
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    ::close(fd_);
    fd_ = -1;
    become(State::Closed);
    return false;
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  lastRequestMs_ = lastWriteMs_ = startMs_ = NowMs();
  if (const TlsContext* tls = worker_.server.Tls()) {
    stream_ = std::make_unique<TlsStream>(*tls, fd_);
    state_ = State::Handshaking;  // where a TLS connection starts
  } else {
    stream_ = std::make_unique<PlainStream>(fd_);
    if (worker_.server.Calls()) direct_ = std::make_shared<DirectAnswer>(worker_, id_, fd_);
  }
  reading_ = watchingIn_ = true;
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
  peer_ = Peer{id_, address.toString(), QString()};
  peerPort_ = port;
  calllog::PeerLine(peer_.address, QStringLiteral("conn=%1 open from %2:%3").arg(id_).arg(peer_.address).arg(port));
  if (worker_.server.Stopping()) closeAfterWrites();
  else pump();
  return true;
}

void Connection::watch() {
  if (state_ == State::Closed) return;
  const bool writing = unsent() > 0;
  const bool in = (reading_ && !readAwaitsOut_) || (writing && writeAwaitsIn_);
  const bool out = (writing && !writeAwaitsIn_) || (reading_ && readAwaitsOut_);
  if (in == watchingIn_ && out == watchingOut_) return;
  watchingIn_ = in;
  watchingOut_ = out;
  worker_.Watch(fd_, id_, in, out);
}

void Connection::watchRead(bool on) {
  reading_ = on;
  watch();
}

void Connection::takeBack(bool withdraw) {
  if (!direct_ || state_ != State::Calling) return;
  qint64 writtenMs = 0;
  if (!(withdraw ? direct_->Withdraw(writtenMs) : direct_->Collect(writtenMs))) return;
  // Its answer went out from the database thread, which watches the socket for reading again.
  become(State::Reading);
  lastWriteMs_ = writtenMs;
  reading_ = watchingIn_ = true;
  watchingOut_ = false;
  if (worker_.server.Stopping()) closeAfterWrites();
}

void Connection::Ready(bool readable, bool writable) {
  takeBack(false);
  if (unsent() > 0 && (writeAwaitsIn_ ? readable : writable)) this->writable();
  if (state_ != State::Closed && reading_ && (readAwaitsOut_ ? writable : readable)) pump();
}

void Connection::Resume() {
  takeBack(false);
  if (state_ != State::Queued) return;
  become(State::Reading);
  pump();
}

void Connection::closed() {
  if (state_ == State::Closed) return;
  become(State::Closed);
  // Out of the event set before the descriptor closes and its number can be taken again.
  worker_.Unwatch(fd_);
  stream_->Shutdown();
  ::close(fd_);
  fd_ = -1;
  in_.Clear();
  out_ = QByteArray();
  outSent_ = 0;
  settle();
  calllog::PeerLine(peer_.address, QStringLiteral("conn=%1 closed").arg(id_));
  worker_.Closed(id_);
}

void Connection::closeAfterWrites() {
  if (state_ == State::Closed) return;
  become(State::Draining);
  watchRead(false);
  if (unsent() == 0) closed();  // else once the peer has taken the rest
}

void Connection::send(const QByteArray& bytes) {
  if (state_ == State::Closed || bytes.isEmpty()) return;
  if (unsent() > 0) {
    out_ += bytes;
    settle();
    return;
  }
  const IoResult r = stream_->Write(bytes.constData(), bytes.size());
  if (r.status == IoResult::Done && r.bytes == bytes.size()) {
    lastWriteMs_ = NowMs();
    return;
  }
  if (r.status == IoResult::Closed || r.status == IoResult::Failed) {
    broken(r);
    return;
  }
  const qsizetype sent = r.status == IoResult::Done ? r.bytes : 0;
  if (sent > 0) lastWriteMs_ = NowMs();
  out_ = bytes;
  outSent_ = sent;
  settle();
  writeAwaitsIn_ = r.status == IoResult::WantRead;
  watch();
}

void Connection::writable() {
  if (state_ == State::Closed) return;
  while (unsent() > 0) {
    const IoResult r = stream_->Write(out_.constData() + outSent_, unsent());
    if (r.status == IoResult::Done) {
      outSent_ += r.bytes;
      lastWriteMs_ = NowMs();
      continue;
    }
    if (r.status == IoResult::WantRead || r.status == IoResult::WantWrite) {
      writeAwaitsIn_ = r.status == IoResult::WantRead;
      watch();
      if (state_ != State::Draining && unsent() <= options_.maxUnsent) pump();  // reading resumes below the bound
      return;
    }
    broken(r);
    return;
  }
  out_ = QByteArray();
  outSent_ = 0;
  settle();
  writeAwaitsIn_ = false;
  watch();
  if (state_ == State::Draining) {
    closed();
    return;
  }
  pump();
}

void Connection::Stop() {
  takeBack(true);
  if (state_ == State::Closed || state_ == State::Draining) return;
  if (waiting()) return;  // closes once its call is answered
  closeAfterWrites();
}

void Connection::Answered(const QByteArray& response) {
  if (state_ == State::Closed) return;
  if (waiting()) become(State::Reading);
  send(response);
  if (state_ == State::Closed) return;
  if (worker_.server.Stopping()) {
    closeAfterWrites();
    return;
  }
  pump();
}

void Connection::Ran(CallOutcome out) {
  if (state_ == State::Closed) return;
  if (settle(out)) Answered(out.response);
}

void Connection::SignedIn(const SignInResult& result) {
  opened_ = result.opened;
  peer_.user = result.user;
  peer_.signedInMs = NowMs();
  if (opened_) ForgetAccess(peer_.user);
  Answered(result.response);
}

void Connection::Abort() {
  takeBack(true);
  closed();
}

void Connection::Sweep(qint64 now) {
  takeBack(false);
  if (state_ == State::Closed || waiting()) return;
  const qint64 messageMs = qint64(options_.messageTimeout) * 1000;
  if (opened_ == nullptr && now - startMs_ > qint64(options_.openTimeout) * 1000) {
    // A peer that only holds a connection gives it back soon.
    calllog::PeerLine(peer_.address, QStringLiteral("conn=%1 cut off: no object opened within %2 s").arg(id_).arg(options_.openTimeout));
    Abort();
    return;
  }
  if (state_ == State::Handshaking) {
    if (now - lastRequestMs_ > messageMs) {
      calllog::PeerLine(peer_.address, QStringLiteral("conn=%1 TLS handshake failed from %2:%3: not done within %4 s")
                                           .arg(id_).arg(peer_.address).arg(peerPort_).arg(options_.messageTimeout));
      Abort();
    }
    return;
  }
  if (unsent() > 0) {
    if (now - lastWriteMs_ > messageMs) {
      calllog::PeerLine(peer_.address, QStringLiteral("conn=%1 cut off: answers not taken for %2 s").arg(id_).arg(options_.messageTimeout));
      Abort();
    }
    return;
  }
  if (messageSinceMs_ && now - *messageSinceMs_ > messageMs) {
    calllog::PeerLine(peer_.address, QStringLiteral("conn=%1 cut off: a message unfinished after %2 s%3")
                                         .arg(id_)
                                         .arg(options_.messageTimeout)
                                         .arg(state_ == State::Parked ? QStringLiteral(" (waiting for room under --max-buffered)") : QString()));
    Abort();
    return;
  }
  if (!messageSinceMs_ && now - std::max(lastRequestMs_, lastWriteMs_) > qint64(options_.idleTimeout) * 1000) {
    calllog::PeerLine(peer_.address, QStringLiteral("conn=%1 closed: idle for %2 s").arg(id_).arg(options_.idleTimeout));
    closeAfterWrites();
    return;
  }
  if (state_ == State::Parked) {
    // Out of the event set, its socket does not tell that the peer reset the connection;
    // the TCP state does, and the room is given back at once. (A peer that only closed
    // its side may still have a whole request unread: that waits for the room.)
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_state == TCP_CLOSE) {
      closed();
      return;
    }
    become(State::Reading);
    pump();
  }
}

void Connection::broken(const IoResult& r) {
  if (r.status == IoResult::Failed) calllog::PeerLine(peer_.address, QStringLiteral("conn=%1 failed: %2").arg(id_).arg(stream_->Failure()));
  closed();
}

void Connection::handshakeFailed() {
  calllog::PeerLine(peer_.address, QStringLiteral("conn=%1 TLS handshake failed from %2:%3: %4")
                                       .arg(id_).arg(peer_.address).arg(peerPort_).arg(stream_->Failure()));
  if (stream_->PlainTextPeer()) {
    // What it sent is read first (up to a bound): a socket closed with unread bytes resets,
    // and the client might lose the line.
    char discard[4096];
    for (int i = 0; i < 64 && ::recv(fd_, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
    }
    const QByteArray refusal =
        ErrorLine(QJsonValue::Null, kRemoteObject, QStringLiteral("O servidor de aplicação aceita apenas conexões seguras (TLS)."));
    [[maybe_unused]] const ssize_t n = ::send(fd_, refusal.constData(), size_t(refusal.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd_, SHUT_WR);
  }
  Abort();
}

bool Connection::settle(CallOutcome& out) {
  opened_ = out.opened;
  if (!opened_) peer_.user.clear();
  if (out.signIn) {
    Worker* w = &worker_;
    const quint64 id = id_;
    std::optional<SignInResult> now = worker_.server.SignIns().Post(std::move(out.signIn), [w, id](SignInResult result) {
      w->Post([w, id, result = std::move(result)] { w->SignedIn(id, result); });
    });
    if (!now) {
      // Answered once its hash is checked; this connection waits, the worker does not.
      become(State::AwaitingSignIn);
      watchRead(false);
      return false;
    }
    opened_ = now->opened;
    peer_.user = now->user;
    out.response = std::move(now->response);
  }
  if (out.save) {
    Worker* w = &worker_;
    const quint64 id = id_;
    // A worker that serves others must not sit out a save's fsync.
    const bool waitHere = worker_.Connections() == 1;
    std::optional<QByteArray> written = worker_.server.Writer()->Post(
        std::move(out.save),
        [w, id](QByteArray response) { w->Post([w, id, response = std::move(response)] { w->Deliver(id, response); }); },
        waitHere);
    if (!written) {
      // Answered when the writer has committed it; this connection waits, the worker does not.
      become(State::AwaitingSave);
      watchRead(false);
      return false;
    }
    out.response = std::move(*written);
  }
  return true;
}

void Connection::pump() {
  if (state_ != State::Reading && state_ != State::Handshaking && state_ != State::Parked) return;
  // Neither read while a call is under way nor, for backpressure, while a peer does not
  // take its answers: the kernel's buffers fill and the peer waits.
  if (unsent() > options_.maxUnsent || stream_->WriteHoldsReads() || (unsent() > kFreeRoom && worker_.server.Buffers().Over())) {
    watchRead(false);
    return;
  }
  for (;;) {
    const qint64 max = messageLimit();  // a sign-in in this buffer raises it for what follows
    const LineFramer::Next next = in_.Take(max);
    if (next.status == LineFramer::Status::TooLong) {
      refuseTooLong(max);
      return;
    }
    if (next.status == LineFramer::Status::Partial) {
      if (in_.Size() == 0) messageSinceMs_.reset();
      else if (!messageSinceMs_) messageSinceMs_ = NowMs();
      if (!read()) return;
      continue;
    }
    // The line is read in place: nothing touches the buffer while it is handled.
    const QByteArray& line = next.line;
    if (in_.Unread()) messageSinceMs_ = NowMs();
    else messageSinceMs_.reset();
    if (line.trimmed().isEmpty()) continue;
    become(State::Calling);
    lastRequestMs_ = NowMs();
    if (DbThreads* calls = worker_.server.Calls()) {
      Worker* w = &worker_;
      const quint64 id = id_;
      // Out of the event set first: a database thread that writes the answer watches it again.
      watchRead(false);
      std::shared_ptr<DirectAnswer> direct;
      if (direct_ && opened_ && unsent() == 0 && !in_.Unread() && !stream_->Buffered()) {
        direct = direct_;
        direct->Arm(opened_);
      }
      // A copy: the buffer is this connection's, which may close before the answer comes.
      // The line lives on in the copy only, where a password is wiped after its call.
      const bool posted = calls->Post(QByteArray(line.constData(), line.size()), opened_, peer_,
                                      [w, id, direct](std::shared_ptr<CallOutcome> out) {
                                        if (direct && direct->Write(*out)) return;
                                        w->Post([w, id, out] { w->Ran(id, std::move(*out)); });
                                      });
      in_.WipeTaken();
      if (!posted) {
        qint64 ms = 0;
        if (direct) direct->Withdraw(ms);
        closeAfterWrites();  // the server is stopping
        return;
      }
      return;
    }
    CallOutcome out = HandleLine(line, context_, opened_, peer_, worker_.server.Writer() != nullptr);
    // A password is kept no longer than its check needs.
    if (out.secret) in_.WipeTaken();
    if (!settle(out)) return;
    become(State::Reading);
    send(out.response);
    if (state_ == State::Closed) return;
    // A stop asked for meanwhile ends the connection after this answer.
    if (worker_.server.Stopping()) {
      closeAfterWrites();
      return;
    }
    // A large message's room is given back; a small one's is kept for the next.
    if (in_.Recycle(kFreeRoom)) settle();
    // What the stream holds already read is not reported by epoll: a turn is queued too.
    if (in_.Unread() || stream_->Buffered()) {
      // The worker's other connections get their turn before the next request of this one.
      become(State::Queued);
      watchRead(false);
      worker_.Later(id_);
      return;
    }
    watchRead(unsent() <= options_.maxUnsent);
    return;
  }
}

bool Connection::read() {
  if (!grow()) {
    // The connections' buffers hold all they may: this message waits (its time runs on)
    // while the others' requests are still read.
    become(State::Parked);
    watchRead(false);
    if (!parkLogged_) {
      parkLogged_ = true;
      calllog::PeerLine(peer_.address, QStringLiteral("conn=%1 not read for now: its unfinished message holds %2 bytes, the "
                                                      "connections' buffers %3 of the %4 allowed (--max-buffered)")
                                           .arg(id_)
                                           .arg(in_.Size())
                                           .arg(worker_.server.Buffers().Buffered())
                                           .arg(options_.maxBuffered));
    }
    return false;
  }
  if (state_ == State::Parked) become(State::Reading);
  // Read straight into the buffer's room, a chunk at most.
  const std::span<char> room = in_.Room(kReadChunk);
  const IoResult r = stream_->Read(room.data(), qsizetype(room.size()));
  in_.Filled(r.status == IoResult::Done ? r.bytes : 0);
  if (state_ == State::Handshaking && !stream_->Handshaking() && r.status != IoResult::Failed) {
    become(State::Reading);
    calllog::PeerLine(peer_.address, QStringLiteral("conn=%1 TLS %2").arg(id_).arg(stream_->Describe()));
  }
  if (r.status == IoResult::Done) {
    readAwaitsOut_ = false;
    return true;
  }
  if (r.status == IoResult::WantRead || r.status == IoResult::WantWrite) {
    readAwaitsOut_ = r.status == IoResult::WantWrite;
    watchRead(true);
    return false;
  }
  if (state_ == State::Handshaking) {
    handshakeFailed();
    return false;
  }
  // The peer closed or the connection failed: nothing more is answered.
  broken(r);
  return false;
}

void Connection::refuseTooLong(qint64 max) {
  // Refused before the rest of it is read; then the connection is closed.
  in_.Clear();
  calllog::Line(QStringLiteral("conn=%1 id=- method=- 0.000 ms error %2 (message over %3 bytes)").arg(id_).arg(kInvalidRequest).arg(max));
  send(ErrorLine(QJsonValue::Null, kInvalidRequest, QStringLiteral("Mensagem maior que o limite de %1 bytes; conexão encerrada.").arg(max)));
  closeAfterWrites();
}

}  // namespace appserver::Internal

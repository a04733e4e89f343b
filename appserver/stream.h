#pragma once
// How a connection reads and writes its non-blocking socket: straight through the kernel,
// or through TLS (tls.h). Both answer alike, so the connection's logic is written once; a
// TLS read may have to wait for the socket to be writable, and a write for it to be readable.

#include <QString>
#include <QtGlobal>
#include <memory>

namespace appserver {

struct IoResult {
  enum Status {
    Done,       // `bytes` (more than 0) read or written
    WantRead,   // nothing more until the socket is readable
    WantWrite,  // nothing more until the socket is writable
    Closed,     // the peer ended the connection
    Failed,     // the connection is broken; Failure() says why
  };
  Status status;
  qsizetype bytes = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;
  virtual IoResult Read(char* to, qsizetype max) = 0;
  virtual IoResult Write(const char* from, qsizetype size) = 0;
  // Read bytes held in the stream, not in the socket: epoll will not report them.
  virtual bool Buffered() const { return false; }
  // No read may be tried until the write that waits is done (TLS: a read may have to send a
  // message of its own, which cannot pass a record that waits).
  virtual bool WriteHoldsReads() const { return false; }
  virtual bool Handshaking() const { return false; }
  // Said of a handshake once done ("TLSv1.3 ...").
  virtual QString Describe() const { return {}; }
  virtual QString Failure() const = 0;
  // The peer spoke plain text to a TLS port: it may be told so in plain text.
  virtual bool PlainTextPeer() const { return false; }
  virtual void Shutdown() {}  // before the descriptor is closed
};

// The socket itself, read and written with recv and send.
class PlainStream final : public Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  IoResult Read(char* to, qsizetype max) override;
  IoResult Write(const char* from, qsizetype size) override;
  QString Failure() const override;

 private:
  int fd_;
  int errno_ = 0;
};

}  // namespace appserver

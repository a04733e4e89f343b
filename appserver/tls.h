#pragma once
// TLS on the server's connections (GnuTLS): the certificate and key loaded once at start,
// and a stream over each connection's non-blocking socket. TLS 1.2 and newer; a client that
// comes back resumes its session from a ticket instead of paying a full handshake. GnuTLS
// rather than OpenSSL 3.0 because its record layer costs half the instructions a record,
// which on a short call is most of what TLS adds.

#include <QString>
#include <memory>

#include "appserver/stream.h"

struct gnutls_session_int;

namespace appserver {

class TlsContext {
 public:
  // Nullptr with a message naming the option and the file when either cannot be used.
  static std::unique_ptr<TlsContext> Load(const QString& certFile, const QString& keyFile, QString& error);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // "subject ..., valid until ..." of the certificate served, for the log at start.
  QString Summary() const;
  bool Expired() const;  // or not valid yet

  struct Native;
  const Native& native() const { return *native_; }

 private:
  TlsContext();
  std::unique_ptr<Native> native_;
};

// The server's side of TLS over a connected socket; the handshake runs within the first
// reads. The descriptor stays the caller's.
class TlsStream final : public Stream {
 public:
  TlsStream(const TlsContext& context, int fd);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  IoResult Read(char* to, qsizetype max) override;
  IoResult Write(const char* from, qsizetype size) override;
  bool Buffered() const override;
  bool WriteHoldsReads() const override { return pending_ > 0; }
  bool Handshaking() const override { return !handshaken_; }
  QString Describe() const override;
  QString Failure() const override { return failure_; }
  bool PlainTextPeer() const override { return plainText_; }
  void Shutdown() override;

 private:
  IoResult waitOrFail(int code);
  IoResult fail(const QString& why);
  gnutls_session_int* session_ = nullptr;
  int fd_;
  qsizetype pending_ = 0;  // bytes of a record that GnuTLS holds until the socket takes it
  bool peeked_ = false, plainText_ = false, fatal_ = false, handshaken_ = false;
  QString failure_;
};

}  // namespace appserver

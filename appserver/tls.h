#pragma once
// TLS on the server's connections (OpenSSL): the certificate and key loaded once at start,
// and a stream over each connection's non-blocking socket. TLS 1.2 and newer; a client that
// comes back resumes its session (a TLS 1.3 ticket, or the server's cache for TLS 1.2)
// instead of paying a full handshake.

#include <QString>
#include <memory>

#include "appserver/stream.h"

struct ssl_ctx_st;
struct ssl_st;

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
  ssl_ctx_st* Native() const { return ctx_; }

 private:
  explicit TlsContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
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
  bool WriteHoldsReads() const override { return writeWaits_; }
  bool Handshaking() const override;
  QString Describe() const override;
  QString Failure() const override { return failure_; }
  bool PlainTextPeer() const override { return plainText_; }
  void Shutdown() override;

 private:
  IoResult failed(int code);
  ssl_st* ssl_ = nullptr;
  int fd_;
  bool peeked_ = false, plainText_ = false, fatal_ = false, writeWaits_ = false;
  QString failure_;
};

}  // namespace appserver

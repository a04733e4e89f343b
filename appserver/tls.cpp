#include "appserver/tls.h"

#include <QFile>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

namespace appserver {

namespace {

constexpr unsigned char kSessionContext[] = "kvr-appserver";
constexpr long kSessionSeconds = 8 * 3600;  // a clerk's shift

// The reasons OpenSSL queued on this thread, and the queue emptied.
QString TakeErrors() {
  QStringList reasons;
  while (const unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    char text[256];
    if (!reason) {
      ERR_error_string_n(e, text, sizeof text);
      reason = text;
    }
    const QString r = QString::fromUtf8(reason);
    if (!reasons.contains(r)) reasons << r;
  }
  return reasons.join(QStringLiteral("; "));
}

QString Printed(const std::function<void(BIO*)>& print) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  print(bio);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  QString text = QString::fromUtf8(data, qsizetype(size));
  BIO_free(bio);
  return text;
}

// SSL_get_error reads the thread's queue: it must hold nothing from before. Every failure
// takes its errors; emptying it before each call cost about 1,000 instructions a call.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

QString ClosedDuringHandshake() {
  return QStringLiteral("the client closed the connection (as one does that refuses the certificate)");
}

// A key protected by a passphrase is refused rather than asked for on a terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

bool Readable(const QString& path, const char* option, QString& error) {
  QFile f(path);
  if (f.open(QIODevice::ReadOnly)) return true;
  error = QStringLiteral("cannot read %1 %2: %3").arg(QLatin1String(option), path, f.errorString());
  return false;
}

}  // namespace

std::unique_ptr<TlsContext> TlsContext::Load(const QString& certFile, const QString& keyFile, QString& error) {
  if (!Readable(certFile, "--tls-cert", error) || !Readable(keyFile, "--tls-key", error)) return nullptr;
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    error = QStringLiteral("cannot set up TLS: %1").arg(TakeErrors());
    return nullptr;
  }
  std::unique_ptr<TlsContext> context(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // No renegotiation (a client could make the server pay handshakes at will), the server's
  // order of ciphers, and an end of the TCP stream without close_notify taken as an end.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF |
                               SSL_OP_NO_COMPRESSION);
  // TLS 1.2 only with forward secrecy and an AEAD; TLS 1.3's suites are all such.
  SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20");
  // The fast key exchanges first, whatever the system's OpenSSL settings say (they may put
  // P-384 first, whose exchange costs more than the rest of a handshake).
  SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521");
  // The connection writes from a buffer that may grow (and move) between two tries, and
  // takes what was written of it; the buffers of an idle connection are given back.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // Records are read as much at a time as the socket holds: one recv a request.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_timeout(ctx, kSessionSeconds);
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);

  const QByteArray certPath = QFile::encodeName(certFile);
  if (SSL_CTX_use_certificate_chain_file(ctx, certPath.constData()) != 1) {
    error = QStringLiteral("--tls-cert %1 holds no usable PEM certificate: %2").arg(certFile, TakeErrors());
    return nullptr;
  }
  QFile keyIn(keyFile);
  if (!keyIn.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("cannot read --tls-key %1: %2").arg(keyFile, keyIn.errorString());
    return nullptr;
  }
  QByteArray keyPem = keyIn.readAll();
  BIO* bio = BIO_new_mem_buf(keyPem.constData(), int(keyPem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr) : nullptr;
  BIO_free(bio);
  OPENSSL_cleanse(keyPem.data(), size_t(keyPem.size()));
  if (!key) {
    error = QStringLiteral("--tls-key %1 holds no usable PEM private key (one protected by a passphrase cannot be used): %2")
                .arg(keyFile, TakeErrors());
    return nullptr;
  }
  const bool matches = X509_check_private_key(SSL_CTX_get0_certificate(ctx), key) == 1;
  const bool used = matches && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  if (!matches) {
    ERR_clear_error();
    error = QStringLiteral("the key in --tls-key %1 does not belong to the certificate in --tls-cert %2").arg(keyFile, certFile);
    return nullptr;
  }
  if (!used) {
    error = QStringLiteral("--tls-key %1 cannot be used: %2").arg(keyFile, TakeErrors());
    return nullptr;
  }
  return context;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

QString TlsContext::Summary() const {
  X509* cert = SSL_CTX_get0_certificate(ctx_);
  const QString subject = Printed([cert](BIO* b) { X509_NAME_print_ex(b, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253); });
  const QString until = Printed([cert](BIO* b) { ASN1_TIME_print(b, X509_get0_notAfter(cert)); });
  return QStringLiteral("certificate %1, valid until %2").arg(subject, until);
}

bool TlsContext::Expired() const {
  X509* cert = SSL_CTX_get0_certificate(ctx_);
  return X509_cmp_current_time(X509_get0_notAfter(cert)) < 0 || X509_cmp_current_time(X509_get0_notBefore(cert)) > 0;
}

TlsStream::TlsStream(const TlsContext& context, int fd) : fd_(fd) {
  ssl_ = SSL_new(context.Native());
  if (!ssl_ || SSL_set_fd(ssl_, fd) != 1) {
    failure_ = TakeErrors();
    fatal_ = true;
    return;
  }
  SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

IoResult TlsStream::Read(char* to, qsizetype max) {
  if (fatal_) return {IoResult::Failed};
  if (!peeked_) {
    // A handshake begins with a record of type 22; a client speaking the plain protocol
    // sends text, and is told in text what it talks to.
    unsigned char first = 0;
    ssize_t n;
    do n = ::recv(fd_, &first, 1, MSG_PEEK);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {IoResult::WantRead};
    peeked_ = true;
    if (n <= 0) {
      fatal_ = true;
      failure_ = n == 0 ? QStringLiteral("the client closed the connection before sending anything") : QString::fromLocal8Bit(std::strerror(errno));
      return {IoResult::Failed};
    }
    if (first != 22 && ((first >= 0x20 && first < 0x7f) || first == '\t' || first == '\r' || first == '\n')) {
      plainText_ = fatal_ = true;
      failure_ = QStringLiteral("the client speaks plain text, not TLS");
      return {IoResult::Failed};
    }
  }
  ClearErrors();
  const int n = SSL_read(ssl_, to, int(std::min<qsizetype>(max, INT_MAX)));
  if (n > 0) return {IoResult::Done, n};
  return failed(n);
}

IoResult TlsStream::Write(const char* from, qsizetype size) {
  if (fatal_) return {IoResult::Failed};
  ClearErrors();
  const int n = SSL_write(ssl_, from, int(std::min<qsizetype>(size, INT_MAX)));
  writeWaits_ = n <= 0;
  if (n > 0) return {IoResult::Done, n};
  return failed(n);
}

IoResult TlsStream::failed(int code) {
  const int saved = errno;
  switch (SSL_get_error(ssl_, code)) {
    case SSL_ERROR_WANT_READ:
      return {IoResult::WantRead};
    case SSL_ERROR_WANT_WRITE:
      return {IoResult::WantWrite};
    case SSL_ERROR_ZERO_RETURN:
      if (!Handshaking()) return {IoResult::Closed};
      fatal_ = true;
      failure_ = ClosedDuringHandshake();
      return {IoResult::Failed};
    case SSL_ERROR_SYSCALL:
      fatal_ = true;
      failure_ = TakeErrors();
      if (failure_.isEmpty()) failure_ = saved == 0 ? ClosedDuringHandshake() : QString::fromLocal8Bit(std::strerror(saved));
      return {IoResult::Failed};
    default:
      fatal_ = true;
      failure_ = TakeErrors();
      if (failure_.isEmpty()) failure_ = QStringLiteral("TLS failed");
      return {IoResult::Failed};
  }
}

bool TlsStream::Buffered() const { return !fatal_ && SSL_has_pending(ssl_) == 1; }

bool TlsStream::Handshaking() const { return ssl_ && SSL_is_init_finished(ssl_) != 1; }

QString TlsStream::Describe() const {
  return QStringLiteral("%1 %2, %3")
      .arg(QString::fromLatin1(SSL_get_version(ssl_)), QString::fromLatin1(SSL_get_cipher_name(ssl_)),
           SSL_session_reused(ssl_) == 1 ? QStringLiteral("session resumed") : QStringLiteral("full handshake"));
}

void TlsStream::Shutdown() {
  if (fatal_ || Handshaking()) return;
  // close_notify, if the socket takes it now; the peer is not waited for.
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace appserver

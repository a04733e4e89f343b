/*
 * Serves TLS over non-blocking sockets with GnuTLS. Load reads and checks the certificate and key
 * once and keeps what the sessions share in a TlsContext; a TlsStream builds its session on that,
 * so the context must outlive its streams. The first Read calls look at the client's first byte
 * and then drive the handshake; a call that cannot go on reports which way to wait and is to be
 * repeated. GnuTLS errors while reading or writing pass through waitOrFail, and a fatal one is
 * latched, after which reads and writes only fail.
 */
#include "appserver/tls.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/socket.h>

#include <QDateTime>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

namespace appserver {

namespace {

constexpr unsigned kSessionSeconds = 8 * 3600;  // a clerk's shift
constexpr size_t kRecord = 16384;                // the most one record carries

// TLS 1.2 only with forward secrecy and an AEAD (TLS 1.3's suites are all such), the fast
// key exchanges first, and the server's order.
constexpr char kPriorities[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%SERVER_PRECEDENCE";

QString Reason(int code) { return QString::fromUtf8(gnutls_strerror(code)); }

QString ClosedDuringHandshake() {
  return QStringLiteral("the client closed the connection (as one does that refuses the certificate)");
}

bool ReadAll(const QString& path, const char* option, QByteArray& bytes, QString& error) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("cannot read %1 %2: %3").arg(QLatin1String(option), path, f.errorString());
    return false;
  }
  bytes = f.readAll();
  if (f.error() != QFileDevice::NoError) {
    error = QStringLiteral("cannot read %1 %2: %3").arg(QLatin1String(option), path, f.errorString());
    return false;
  }
  return true;
}

// Borrows the bytes without copying: the array must stay alive and unchanged while the datum is in
// use.
gnutls_datum_t Datum(const QByteArray& bytes) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.constData())), unsigned(bytes.size())};
}

// The public key's id, as the certificate names it or as the private key gives it.
template <typename Of, typename Get>
QByteArray KeyId(Of of, Get get) {
  QByteArray id(64, '\0');
  size_t size = size_t(id.size());
  if (get(of, GNUTLS_KEYID_USE_SHA256, reinterpret_cast<unsigned char*>(id.data()), &size) < 0) return {};
  id.resize(qsizetype(size));
  return id;
}

QString Utc(time_t t) { return QDateTime::fromSecsSinceEpoch(qint64(t), Qt::UTC).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss 'UTC'")); }

}  // namespace

// Owns the GnuTLS objects. Each is released only if it was made, so Load can return at any step
// and leave the release to the destructor.
struct TlsContext::Native {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priorities = nullptr;
  gnutls_datum_t ticketKey{};
  gnutls_x509_crt_t certificate = nullptr;  // the first of the chain, for the log

  ~Native() {
    if (certificate) gnutls_x509_crt_deinit(certificate);
    if (ticketKey.data) {
      // Whoever holds this key can open the tickets, so it is cleared before its memory goes back;
      // a plain memset just before a free may be optimised away.
      gnutls_memset(ticketKey.data, 0, ticketKey.size);
      gnutls_free(ticketKey.data);
    }
    if (priorities) gnutls_priority_deinit(priorities);
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }
};

TlsContext::TlsContext() : native_(std::make_unique<Native>()) {}
TlsContext::~TlsContext() = default;

std::unique_ptr<TlsContext> TlsContext::Load(const QString& certFile, const QString& keyFile, QString& error) {
  QByteArray certPem, keyPem;
  if (!ReadAll(certFile, "--tls-cert", certPem, error) || !ReadAll(keyFile, "--tls-key", keyPem, error)) return nullptr;
  std::unique_ptr<TlsContext> context(new TlsContext);
  Native& n = *context->native_;

  gnutls_x509_crt_t* chain = nullptr;
  unsigned chainSize = 0;
  const gnutls_datum_t certData = Datum(certPem);
  int r = gnutls_x509_crt_list_import2(&chain, &chainSize, &certData, GNUTLS_X509_FMT_PEM, 0);
  if (r < 0 || chainSize == 0) {
    error = QStringLiteral("--tls-cert %1 holds no usable PEM certificate: %2")
                .arg(certFile, r < 0 ? Reason(r) : QStringLiteral("no certificate in it"));
    return nullptr;
  }
  // The first certificate now belongs to n, so freeChain starts at 1: of a chain of 3 it frees 1,
  // 2 and the array, and the destructor of Native frees 0.
  n.certificate = chain[0];
  const auto freeChain = [&] {
    for (unsigned i = 1; i < chainSize; ++i) gnutls_x509_crt_deinit(chain[i]);
    gnutls_free(chain);
  };

  // A key protected by a passphrase is refused rather than asked for on a terminal.
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_privkey_init(&key);
  const gnutls_datum_t keyData = Datum(keyPem);
  r = gnutls_x509_privkey_import2(key, &keyData, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN);
  // Cleared before the result is looked at, so that the key's text is wiped on both paths.
  gnutls_memset(keyPem.data(), 0, size_t(keyPem.size()));
  if (r < 0) {
    gnutls_x509_privkey_deinit(key);
    freeChain();
    error = QStringLiteral("--tls-key %1 holds no usable PEM private key (one protected by a passphrase cannot be used): %2")
                .arg(keyFile, Reason(r));
    return nullptr;
  }
  const QByteArray certKey = KeyId(chain[0], gnutls_x509_crt_get_key_id);
  const QByteArray ownKey = KeyId(key, gnutls_x509_privkey_get_key_id);
  // Two failed lookups would both give an empty id and compare equal, hence the separate test for
  // an empty one.
  if (certKey.isEmpty() || certKey != ownKey) {
    gnutls_x509_privkey_deinit(key);
    freeChain();
    error = QStringLiteral("the key in --tls-key %1 does not belong to the certificate in --tls-cert %2").arg(keyFile, certFile);
    return nullptr;
  }
  gnutls_certificate_allocate_credentials(&n.credentials);
  r = gnutls_certificate_set_x509_key(n.credentials, chain, chainSize, key);  // copies both
  gnutls_x509_privkey_deinit(key);
  freeChain();
  if (r < 0) {
    error = QStringLiteral("--tls-key %1 cannot be used: %2").arg(keyFile, Reason(r));
    return nullptr;
  }
  const char* wrong = nullptr;
  // The ticket key is made anew at each Load, so a ticket from before a restart does not resume
  // and its client goes through a full handshake.
  if ((r = gnutls_priority_init(&n.priorities, kPriorities, &wrong)) < 0 ||
      (r = gnutls_session_ticket_key_generate(&n.ticketKey)) < 0) {
    error = QStringLiteral("cannot set up TLS: %1").arg(Reason(r));
    return nullptr;
  }
  return context;
}

QString TlsContext::Summary() const {
  gnutls_datum_t dn{};
  QString subject;
  if (gnutls_x509_crt_get_dn3(native_->certificate, &dn, 0) >= 0) {
    subject = QString::fromUtf8(reinterpret_cast<const char*>(dn.data), qsizetype(dn.size));
    gnutls_free(dn.data);
  }
  return QStringLiteral("certificate %1, valid until %2").arg(subject, Utc(gnutls_x509_crt_get_expiration_time(native_->certificate)));
}

// The two limits themselves still count as valid: for a certificate valid from 1000 to 2000, a
// time of 999 or 2001 gives true, 1000 or 2000 false.
bool TlsContext::Expired() const {
  const time_t now = std::time(nullptr);
  return gnutls_x509_crt_get_expiration_time(native_->certificate) < now ||
         gnutls_x509_crt_get_activation_time(native_->certificate) > now;
}

// The first step that fails skips the rest and is recorded by fail. A constructor has no status to
// return, so the failure shows at the first Read or Write, which answers Failed.
TlsStream::TlsStream(const TlsContext& context, int fd) : fd_(fd) {
  const TlsContext::Native& n = context.native();
  int r = gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
  if (r >= 0) r = gnutls_priority_set(session_, n.priorities);
  if (r >= 0) r = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, n.credentials);
  if (r >= 0) r = gnutls_session_ticket_enable_server(session_, &n.ticketKey);
  if (r < 0) {
    fail(Reason(r));
    return;
  }
  gnutls_certificate_server_set_request(session_, GNUTLS_CERT_IGNORE);
  gnutls_db_set_cache_expiration(session_, kSessionSeconds);
  gnutls_handshake_set_timeout(session_, 0);  // the connection keeps its own deadline
  gnutls_transport_set_int(session_, fd);
}

TlsStream::~TlsStream() {
  if (session_) gnutls_deinit(session_);
}

IoResult TlsStream::fail(const QString& why) {
  fatal_ = true;
  failure_ = why;
  return {IoResult::Failed};
}

// Goes through three stages, each left for good once done: the peek at the first byte, the
// handshake, then the records. A WantRead or WantWrite on the way keeps the stage, so the next
// call takes up where this one stopped.
IoResult TlsStream::Read(char* to, qsizetype max) {
  if (fatal_) return {IoResult::Failed};
  if (!peeked_) {
    // A handshake begins with a record of type 22; a client speaking the plain protocol
    // sends text, and is told in text what it talks to.
    unsigned char first = 0;
    ssize_t n;
    // MSG_PEEK leaves the byte in the socket, since GnuTLS must still read the record from its
    // start.
    do n = ::recv(fd_, &first, 1, MSG_PEEK);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {IoResult::WantRead};
    peeked_ = true;
    if (n <= 0)
      return fail(n == 0 ? QStringLiteral("the client closed the connection before sending anything") : QString::fromLocal8Bit(std::strerror(errno)));
    // A G (0x47), as in GET, is taken for text; a byte that is no text, such as 0x80, is left for
    // GnuTLS to judge.
    if (first != 22 && ((first >= 0x20 && first < 0x7f) || first == '\t' || first == '\r' || first == '\n')) {
      plainText_ = true;
      return fail(QStringLiteral("the client speaks plain text, not TLS"));
    }
  }
  if (!handshaken_) {
    int r;
    // Codes that are neither fatal nor a wait, such as an interrupted call or a warning alert,
    // just go round again.
    do r = gnutls_handshake(session_);
    while (r < 0 && r != GNUTLS_E_AGAIN && !gnutls_error_is_fatal(r));
    if (r < 0) return waitOrFail(r);
    handshaken_ = true;
  }
  long n;
  do n = long(gnutls_record_recv(session_, to, size_t(max)));
  while (n == GNUTLS_E_INTERRUPTED);
  if (n > 0) return {IoResult::Done, qsizetype(n)};
  // An end of the TCP stream without close_notify is taken as an end too.
  if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) return {IoResult::Closed};
  return waitOrFail(int(n));
}

// Sends at most one record a call. When GnuTLS has to wait it holds the record, and the next call
// finishes that one and ignores its arguments, so the caller must keep offering the same bytes
// until they are reported done. For 40000 bytes with one wait at the start, the calls give
// WantWrite, then Done with 16384, 16384 and 7232.
IoResult TlsStream::Write(const char* from, qsizetype size) {
  if (fatal_) return {IoResult::Failed};
  long n;
  if (pending_ > 0) {
    // The record is GnuTLS's already: it is sent, and the bytes it holds are taken.
    do n = long(gnutls_record_send(session_, nullptr, 0));
    while (n == GNUTLS_E_INTERRUPTED);
    if (n >= 0) return {IoResult::Done, std::exchange(pending_, 0)};
  } else {
    const size_t chunk = std::min(size_t(size), kRecord);
    do n = long(gnutls_record_send(session_, from, chunk));
    while (n == GNUTLS_E_INTERRUPTED);
    if (n > 0) return {IoResult::Done, qsizetype(n)};
    if (n == GNUTLS_E_AGAIN) pending_ = qsizetype(chunk);
  }
  return waitOrFail(int(n));
}

IoResult TlsStream::waitOrFail(int code) {
  // Kept first, as the calls below may change errno.
  const int saved = errno;
  // Direction 1 means that GnuTLS stopped while writing, which can happen within a read too; 0
  // means while reading.
  if (code == GNUTLS_E_AGAIN) return {gnutls_record_get_direction(session_) == 1 ? IoResult::WantWrite : IoResult::WantRead};
  if (!handshaken_) {
    if (code == GNUTLS_E_FATAL_ALERT_RECEIVED)
      return fail(QStringLiteral("the client ended the handshake with the alert \"%1\" (as one does that refuses the certificate)")
                      .arg(QString::fromUtf8(gnutls_alert_get_name(gnutls_alert_get(session_)))));
    // A client that refuses the certificate may reset the connection, its alert unread.
    const bool gone = saved == 0 || saved == ECONNRESET || saved == EPIPE;
    if (code == GNUTLS_E_PREMATURE_TERMINATION || ((code == GNUTLS_E_PULL_ERROR || code == GNUTLS_E_PUSH_ERROR) && gone))
      return fail(ClosedDuringHandshake());
  }
  if (code == GNUTLS_E_REHANDSHAKE) return fail(QStringLiteral("the client asked for a renegotiation, which is refused"));
  if ((code == GNUTLS_E_PULL_ERROR || code == GNUTLS_E_PUSH_ERROR) && saved != 0) return fail(QString::fromLocal8Bit(std::strerror(saved)));
  return fail(Reason(code));
}

// Reading 4096 bytes of a 16384-byte record leaves 12288 here, already decrypted, while the socket
// may be empty.
bool TlsStream::Buffered() const { return !fatal_ && handshaken_ && gnutls_record_check_pending(session_) > 0; }

QString TlsStream::Describe() const {
  QString version = QString::fromLatin1(gnutls_protocol_get_name(gnutls_protocol_get_version(session_)));
  version.replace(QLatin1String("TLS1."), QLatin1String("TLSv1."));
  return QStringLiteral("%1 %2, %3")
      .arg(version, QString::fromLatin1(gnutls_ciphersuite_get(session_)),
           gnutls_session_is_resumed(session_) ? QStringLiteral("session resumed") : QStringLiteral("full handshake"));
}

// After a fatal error, or before the handshake is done, there is no working session to end with a
// message.
void TlsStream::Shutdown() {
  if (fatal_ || !handshaken_) return;
  // close_notify, if the socket takes it now; the peer is not waited for.
  gnutls_bye(session_, GNUTLS_SHUT_WR);
}

}  // namespace appserver

/*
 * Builds throwaway P-256 certificates with OpenSSL and drives a blocking TLS connection for the
 * tests. TestCa makes a self-signed CA in its constructor and keeps the key and certificate in
 * memory; Issue then signs server certificates with them, so it yields nothing unless the CA was
 * made and written. MakeCert serves both cases, and the PEM files are the form in which the
 * results reach a server or client. OpenSslClient connects and shakes hands in its constructor;
 * Send and ReadLine work on that one session, with bytes past a line's end kept for the next call.
 */
#include "tests/common/testcerts.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <functional>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Null when OpenSSL cannot make the key, so callers test it before use.
Pkey NewKey() { return Pkey(EVP_EC_gen("P-256")); }

// The context names issuer and subject because some values are computed from them: "hash" from the
// subject's public key, "keyid" from the issuer's key identifier. X509_add_ext stores a copy, so
// the extension is freed here whether or not it was added.
bool AddExtension(X509* cert, X509* issuer, int nid, const QByteArray& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.constData());
  if (!ext) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// Signed by `issuerKey` as `issuer`, or by its own key when `issuer` is null.
Cert MakeCert(EVP_PKEY* key, const QString& commonName, long serial, int fromDays, int toDays, X509* issuer, EVP_PKEY* issuerKey,
              const QStringList& names) {
  Cert cert(X509_new());
  X509* c = cert.get();
  // Version numbers count from zero: 2 means X.509 v3, the version that has extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Offsets are seconds from now, so negative days lie in the past: -1 gives -86400. A range such
  // as -30 to -1 makes a certificate that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(c), long(fromDays) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c), long(toDays) * 86400);
  // The key has to be in place before the extensions, as the CA's key identifier is a hash of it.
  X509_set_pubkey(c, key);
  X509_NAME* subject = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.toUtf8().constData()),
                             -1, -1, 0);
  // The name is copied, so a self-signed certificate needs its subject filled in before this call.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : subject);
  X509* signer = issuer ? issuer : c;
  bool ok;
  if (!issuer) {
    ok = AddExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExtension(c, signer, NID_subject_key_identifier, "hash");
  } else {
    QStringList alt;
    for (const QString& n : names) alt << (QHostAddress(n).isNull() ? QStringLiteral("DNS:") : QStringLiteral("IP:")) + n;
    ok = AddExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(c, signer, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(c, signer, NID_ext_key_usage, "serverAuth") &&
         AddExtension(c, signer, NID_authority_key_identifier, "keyid") &&
         AddExtension(c, signer, NID_subject_alt_name, alt.join(QLatin1Char(',')).toUtf8());
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  if (!ok || X509_sign(c, issuer ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// The callback returns 1 on success, as OpenSSL's PEM writers do. The file is closed on either
// outcome.
bool WritePem(const QString& path, const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new_file(QFile::encodeName(path).constData(), "w");
  if (!bio) return false;
  const bool ok = write(bio) == 1;
  BIO_free(bio);
  return ok;
}

bool WriteKey(const QString& path, EVP_PKEY* key) {
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  return WritePem(path, [key](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}
bool WriteCert(const QString& path, X509* cert) {
  return WritePem(path, [cert](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

}  // namespace

struct TestCa::Keys {
  Pkey key;
  Cert cert;
};

TestCa::TestCa(const QString& dir, const QString& name)
    : dir_(dir), caFile_(QDir(dir).filePath(name + QStringLiteral("-ca.pem"))), keys_(std::make_unique<Keys>()) {
  // Each early exit leaves ok_ false. The CA takes serial 1, and its validity starts two days back
  // so that it covers Issue's default start of one day back.
  keys_->key = NewKey();
  if (!keys_->key) return;
  keys_->cert = MakeCert(keys_->key.get(), name, serial_++, -2, 365, nullptr, nullptr, {});
  ok_ = keys_->cert && WriteCert(caFile_, keys_->cert.get());
}

TestCa::~TestCa() = default;

TestCertFiles TestCa::Issue(const QString& file, const QStringList& names, int fromDays, int toDays) {
  const TestCertFiles files{QDir(dir_).filePath(file + QStringLiteral(".pem")), QDir(dir_).filePath(file + QStringLiteral(".key"))};
  const Pkey key = NewKey();
  // The ok_ test also keeps a null issuer from MakeCert, which would take it as a request for a
  // self-signed CA.
  if (!ok_ || !key) return {};
  const Cert cert = MakeCert(key.get(), names.value(0), serial_++, fromDays, toDays, keys_->cert.get(), keys_->key.get(), names);
  if (!cert || !WriteCert(files.cert, cert.get()) || !WriteKey(files.key, key.get())) return {};
  return files;
}

QString TestCa::LoneKey(const QString& file) {
  const QString path = QDir(dir_).filePath(file + QStringLiteral(".key"));
  const Pkey key = NewKey();
  return key && WriteKey(path, key.get()) ? path : QString();
}

struct OpenSslClient::Native {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  // OpenSSL's free functions accept null, so a half-built client is cleaned up here too.
  // SSL_set_fd does not hand over the socket, hence the separate close.
  ~Native() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
};

namespace {
// Empties the thread's error queue, oldest first, so that one failure's reasons do not show up in
// the next report.
QString OpenSslErrors() {
  QStringList reasons;
  while (const unsigned long e = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    reasons << QString::fromUtf8(text);
  }
  return reasons.join(QStringLiteral("; "));
}
}  // namespace

OpenSslClient::OpenSslClient(quint16 port, const QString& caFile, const QString& host) : native_(std::make_unique<Native>()) {
  Native& n = *native_;
  n.ctx = SSL_CTX_new(TLS_client_method());
  n.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!n.ctx || n.fd < 0 || ::connect(n.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    error_ = QStringLiteral("cannot connect");
    return;
  }
  // Verification settings go on the context before SSL_new, because the session takes them over
  // when it is created.
  SSL_CTX_set_verify(n.ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(n.ctx, QFile::encodeName(caFile).constData(), nullptr);
  n.ssl = SSL_new(n.ctx);
  SSL_set_fd(n.ssl, n.fd);
  const QByteArray name = host.toUtf8();
  // This only tells the server which name is wanted; the next call is what makes the handshake
  // check the certificate against it.
  SSL_set_tlsext_host_name(n.ssl, name.constData());
  SSL_set1_host(n.ssl, name.constData());
  ok_ = SSL_connect(n.ssl) == 1;
  if (!ok_) error_ = OpenSslErrors();
}

OpenSslClient::~OpenSslClient() = default;

bool OpenSslClient::Send(const QByteArray& bytes) {
  if (!ok_) return false;
  size_t written = 0;
  return SSL_write_ex(native_->ssl, bytes.constData(), size_t(bytes.size()), &written) == 1 && written == size_t(bytes.size());
}

std::optional<QByteArray> OpenSslClient::ReadLine() {
  // One read may bring part of a line or several lines. With "a\nb\n" buffered, the first call
  // returns "a" and the second returns "b" without touching the socket.
  while (!buffer_.contains('\n')) {
    char chunk[65536];
    size_t n = 0;
    if (!ok_ || SSL_read_ex(native_->ssl, chunk, sizeof chunk, &n) != 1) {
      // An orderly end by the server queues no error, so the text can be empty here.
      error_ = OpenSslErrors();
      return std::nullopt;
    }
    buffer_.append(chunk, qsizetype(n));
  }
  const qsizetype nl = buffer_.indexOf('\n');
  QByteArray line = buffer_.left(nl);
  buffer_.remove(0, nl + 1);
  return line;
}

// In host byte order, as TcpQueues::Of takes it; 0 when the socket has no address to give.
quint16 OpenSslClient::LocalPort() const {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  return ::getsockname(native_->fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 ? ntohs(a.sin_port) : 0;
}

bool OpenSslClient::RequestKeyUpdate() { return ok_ && SSL_key_update(native_->ssl, SSL_KEY_UPDATE_REQUESTED) == 1; }

#include "tests/common/testcerts.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QDir>
#include <QFile>
#include <atomic>
#include <memory>

namespace {

struct BioFree { void operator()(BIO* b) const { BIO_free_all(b); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };

std::atomic<long> serial{1};

EVP_PKEY* newKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

X509* newCertificate(EVP_PKEY* key, const QString& commonName, long from, long until) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), until);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  const QByteArray cn = commonName.toUtf8();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.constData()), -1, -1, 0);
  return cert;
}

bool writePem(const QString& file, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(QFile::encodeName(file).constData(), "w"));
  if (!bio) return false;
  if (cert) return PEM_write_bio_X509(bio.get(), cert) == 1;
  return PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

TTestAuthority::TTestAuthority(const QString& dir, const QString& stem) : dir_(dir) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(newKey());
  if (!key) return;
  std::unique_ptr<X509, X509Free> cert(newCertificate(key.get(), stem + " CA", -3600, 86400 * 2));
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  if (!addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return;
  caFile_ = QDir(dir).filePath(stem + "-ca.pem");
  if (!writePem(caFile_, cert.get(), nullptr)) return;
  cert_ = cert.release();
  key_ = key.release();
}

TTestAuthority::~TTestAuthority() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

TTestAuthority::Issued TTestAuthority::Issue(const QString& stem, const QStringList& names,
                                             long fromSeconds, long untilSeconds) const {
  if (!key_) return {};
  auto* caCert = static_cast<X509*>(cert_);
  std::unique_ptr<EVP_PKEY, KeyFree> key(newKey());
  if (!key) return {};
  std::unique_ptr<X509, X509Free> cert(
      newCertificate(key.get(), names.value(0, stem), fromSeconds, untilSeconds));
  X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert));
  QStringList alt;
  for (const QString& n : names)
    alt << (n.front().isDigit() || n.contains(':') ? "IP:" : "DNS:") + n;
  const QByteArray altText = alt.join(',').toUtf8();
  if (!addExtension(cert.get(), caCert, NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), caCert, NID_ext_key_usage, "serverAuth") ||
      !addExtension(cert.get(), caCert, NID_authority_key_identifier, "keyid") ||
      (!alt.isEmpty() && !addExtension(cert.get(), caCert, NID_subject_alt_name, altText.constData())) ||
      X509_sign(cert.get(), static_cast<EVP_PKEY*>(key_), EVP_sha256()) == 0)
    return {};
  Issued out{QDir(dir_).filePath(stem + ".pem"), QDir(dir_).filePath(stem + ".key")};
  if (!writePem(out.certificateFile, cert.get(), nullptr) || !writePem(out.keyFile, nullptr, key.get()))
    return {};
  return out;
}

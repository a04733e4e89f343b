#pragma once
// Certificates made at test time (OpenSSL), none kept: a certificate authority and the
// server certificates it issues, as PEM files in a folder of the test's.

#include <QString>
#include <QStringList>

class TTestAuthority {
 public:
  // A self-signed authority named `name`, written as DIR/<stem>-ca.pem (and its key).
  TTestAuthority(const QString& dir, const QString& stem);
  ~TTestAuthority();
  TTestAuthority(const TTestAuthority&) = delete;
  TTestAuthority& operator=(const TTestAuthority&) = delete;

  bool IsValid() const { return key_ != nullptr; }
  QString CertificateFile() const { return caFile_; }

  struct Issued {
    QString certificateFile;
    QString keyFile;
  };
  // A server certificate for `names` (DNS names and IP addresses), valid from
  // `fromSeconds` to `untilSeconds` from now; empty file names when it could not be made.
  Issued Issue(const QString& stem, const QStringList& names, long fromSeconds = -3600,
               long untilSeconds = 86400) const;

 private:
  QString dir_;
  QString caFile_;
  void* key_ = nullptr;   // EVP_PKEY
  void* cert_ = nullptr;  // X509
};

#pragma once
// Certificates made at test time with OpenSSL (none is kept in the tree): a certificate
// authority and the server certificates it signs, written as PEM files in a folder. And a
// client through OpenSSL itself, for what QSslSocket does not offer.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

struct TestCertFiles {
  QString cert, key;
};

class TestCa {
 public:
  // A CA named `name`, its certificate written to DIR/NAME-ca.pem.
  TestCa(const QString& dir, const QString& name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  bool Ok() const { return ok_; }
  QString CaFile() const { return caFile_; }
  // A server certificate for `names` (IP addresses or DNS names), valid from `fromDays` to
  // `toDays` days from now, and its key: DIR/FILE.pem and DIR/FILE.key.
  TestCertFiles Issue(const QString& file, const QStringList& names, int fromDays = -1, int toDays = 30);
  // A key of its own, that belongs to no certificate.
  QString LoneKey(const QString& file);

 private:
  struct Keys;
  QString dir_, caFile_;
  std::unique_ptr<Keys> keys_;
  bool ok_ = false;
  long serial_ = 1;
};

// A blocking TLS client on 127.0.0.1 that trusts `caFile` and checks `host`.
class OpenSslClient {
 public:
  OpenSslClient(quint16 port, const QString& caFile, const QString& host);
  ~OpenSslClient();
  OpenSslClient(const OpenSslClient&) = delete;
  OpenSslClient& operator=(const OpenSslClient&) = delete;

  bool Ok() const { return ok_; }
  QString Error() const { return error_; }
  quint16 LocalPort() const;
  bool Send(const QByteArray& bytes);
  std::optional<QByteArray> ReadLine();  // without its newline; nullopt at the end or on failure
  // A TLS 1.3 key update that asks the server for one too, sent with the next bytes.
  bool RequestKeyUpdate();

 private:
  struct Native;
  std::unique_ptr<Native> native_;
  bool ok_ = false;
  QString error_;
  QByteArray buffer_;
};

/*
 * Writes small ini files into a temporary directory, points Quadrel at them and compares what its
 * functions return, defaults for missing or unusable values included. The settings path and
 * FormatSettings are shared by the whole process, so the fixture resets both after each test. A
 * test calls write before it reads, and may call it again to change the settings midway.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "suite/qdl/quadrel.h"

namespace {

class QuadrelSettings : public ::testing::Test {
 protected:
  // Replaces the whole content of the same suite.ini, so keys of an earlier call do not linger.
  void write(const QByteArray& ini) {
    ASSERT_TRUE(dir_.isValid());
    path_ = dir_.filePath("suite.ini");
    QFile f(path_);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(ini);
    // Closing flushes the buffered text to disk, so that the next read finds it.
    f.close();
    Quadrel::SetSettingsFile(path_);
  }
  // Without this a later test would read a path whose directory is gone, or format dates and
  // numbers with pt_BR.
  void TearDown() override {
    Quadrel::SetSettingsFile(QString());
    FormatSettings() = saved_;
  }

  QTemporaryDir dir_;
  QString path_;
  // Copied when the fixture is constructed, before the test body can change the global settings.
  TFormatSettings saved_ = FormatSettings();
};

TEST_F(QuadrelSettings, ReadsTheSuitesSettings) {
  write(
      "; suite settings\n"
      "[Filial]\nCodigo=0001\nNome=Filial Centro, Norte\n"
      "[DataProc]\n0001=2026-12-18\nAB01=2026-01-02\n0002=18/12/2026\n"
      "[Servidor]\nHost=srv.local\nPort=9000\nCallTimeout=5\n"
      "[BancoLocal]\nUrl=sqlite:/tmp/suite.db\n"
      "[Regional]\nLocale=pt_BR\n");
  EXPECT_EQ(Quadrel::FiliProc(), "0001");
  // The comma belongs to the name: the value comes back whole, not split into a list.
  EXPECT_EQ(Quadrel::NomeFiliProc(), "Filial Centro, Norte");
  EXPECT_EQ(Quadrel::DataProc("0001"), EncodeDate(2026, 12, 18));
  EXPECT_EQ(Quadrel::DataProc("ab01"), EncodeDate(2026, 1, 2));  // any letter case
  EXPECT_EQ(Quadrel::DataProc("0002"), 0);  // not an ISO date: no value
  EXPECT_EQ(Quadrel::DataProc("9999"), 0);
  EXPECT_EQ(Quadrel::DataProc(""), 0);
  EXPECT_EQ(Quadrel::WebURL(), "srv.local");
  EXPECT_EQ(Quadrel::WebPort(), 9000);
  EXPECT_EQ(Quadrel::CallTimeoutSeconds(), 5);
  EXPECT_EQ(Quadrel::LocalDatabaseUrl(), "sqlite:/tmp/suite.db");
  EXPECT_EQ(Quadrel::RegionalLocale(), "pt_BR");
}

TEST_F(QuadrelSettings, AccentedNamesAndDefaults) {
  // Port=abc is no number and CallTimeout=-1 is negative, so 8211 and 30 stand in for them; the
  // absent Host falls back to 127.0.0.1.
  write("[Filial]\nCodigo=0003\nNome=São Paulo – Hospital\n[Servidor]\nPort=abc\nCallTimeout=-1\n");
  EXPECT_EQ(Quadrel::NomeFiliProc(), QString::fromUtf8("São Paulo – Hospital"));
  EXPECT_EQ(Quadrel::WebURL(), "127.0.0.1");
  EXPECT_EQ(Quadrel::WebPort(), 8211);
  EXPECT_EQ(Quadrel::CallTimeoutSeconds(), 30);
  EXPECT_EQ(Quadrel::LocalDatabaseUrl(), "");
  EXPECT_FALSE(Quadrel::ApplyRegionalSettings());
}

TEST_F(QuadrelSettings, TheServersSignInAndTls) {
  // The quotes keep the comma, semicolon and space inside the password and are not part of it.
  // Host may list several servers and is returned as written.
  write("[Servidor]\nHost=a:8211, b:8212\nUsuario=ana\nSenha=\"x,y; z\"\nTLS=1\nCA=certs/ca.pem\n");
  EXPECT_EQ(Quadrel::WebURL(), "a:8211, b:8212");
  EXPECT_EQ(Quadrel::ServerUser(), "ana");
  EXPECT_TRUE(Quadrel::HasServerPassword());
  EXPECT_EQ(Quadrel::ServerPassword(), "x,y; z");
  EXPECT_TRUE(Quadrel::WebTLS());
  // A relative CA path is resolved against the ini file's directory; an absolute one, as further
  // down, is left as it is.
  EXPECT_EQ(Quadrel::WebCA(), dir_.filePath("certs/ca.pem"));

  QFile::setPermissions(path_, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  EXPECT_FALSE(Quadrel::SettingsReadableByOthers());
  QFile::setPermissions(path_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
  EXPECT_TRUE(Quadrel::SettingsReadableByOthers());

  write("[Servidor]\nHost=srv\nTLS=0\nCA=/etc/ca.pem\n");
  EXPECT_EQ(Quadrel::ServerUser(), "");
  EXPECT_FALSE(Quadrel::HasServerPassword());
  EXPECT_EQ(Quadrel::ServerPassword(), "");
  EXPECT_FALSE(Quadrel::WebTLS());
  EXPECT_EQ(Quadrel::WebCA(), "/etc/ca.pem");
  write("[Servidor]\nSenha=\n");
  // A Senha key with no value still counts as a password, unlike the missing key above, though
  // ServerPassword returns an empty string for both.
  EXPECT_TRUE(Quadrel::HasServerPassword());
  EXPECT_EQ(Quadrel::ServerPassword(), "");
}

// A scope reads the file once: what it read serves every function until it ends, whatever
// the file says meanwhile; a scope inside it changes nothing; after it the file is read again.
TEST_F(QuadrelSettings, AScopeReadsTheFileOnce) {
  write("[Filial]\nCodigo=0001\nNome=Centro\n[DataProc]\nAB01=2026-01-02\n[Servidor]\nPort=9000\n");
  {
    const Quadrel::TSettingsScope scope;
    EXPECT_EQ(Quadrel::FiliProc(), "0001");
    // This also calls SetSettingsFile again, and even that does not displace what the open scope
    // has read.
    write("[Filial]\nCodigo=0002\nNome=Norte\n[DataProc]\nAB01=2026-03-04\n[Servidor]\nPort=9001\n");
    EXPECT_EQ(Quadrel::FiliProc(), "0001");
    {
      const Quadrel::TSettingsScope inner;
      EXPECT_EQ(Quadrel::NomeFiliProc(), "Centro");
    }
    // The inner scope has ended by now, yet the outer one's values still hold: January 2, not the
    // March 4 now in the file.
    EXPECT_EQ(Quadrel::DataProc("ab01"), EncodeDate(2026, 1, 2));  // any letter case, as without
    EXPECT_EQ(Quadrel::WebPort(), 9000);
    EXPECT_EQ(Quadrel::ServerUser(), "");
    EXPECT_EQ(Quadrel::NomeFiliProc(), "Centro");
  }
  EXPECT_EQ(Quadrel::FiliProc(), "0002");
  EXPECT_EQ(Quadrel::DataProc("AB01"), EncodeDate(2026, 3, 4));
  EXPECT_EQ(Quadrel::WebPort(), 9001);
}

TEST_F(QuadrelSettings, AppliesTheRegionalSettings) {
  write("[Regional]\nLocale=pt_BR\n");
  ASSERT_TRUE(Quadrel::ApplyRegionalSettings());
  EXPECT_EQ(FormatSettings().ShortDateFormat, "dd/MM/yyyy");
  EXPECT_EQ(FormatSettings().DecimalSeparator, QChar(','));
  // DateToStr follows the global ShortDateFormat, so the applied locale shows in its result.
  EXPECT_EQ(DateToStr(EncodeDate(2026, 12, 18)), "18/12/2026");
}

}  // namespace

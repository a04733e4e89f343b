// The package as the host sees it: libPkg_kvr21500.so loaded with QLibrary, its entries,
// its exports and nothing else, the shared initialisation count, IniProc.
#include <gtest/gtest.h>

#include <QDir>
#include <QLibrary>
#include <QProcess>
#include <QSet>

#include "classlib/core/testing/recordingpresenter.h"
#include "suite/ger/dtmdbgeral.h"
#include "suite/host/package.h"
#include "tests/common/screenenv.h"

namespace {

QString PackagePath() {
  return QDir(BuildDir()).absoluteFilePath(QStringLiteral("lib/libPkg_kvr21500.so"));
}

int ScreenCount() {
  int n = 0;
  for (int i = 0; i < Application()->ComponentCount(); ++i)
    if (Application()->Components(i)->ClassName() == QLatin1String("TfrmEfeFatHosp")) ++n;
  return n;
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_.setFileName(PackagePath());
    ASSERT_TRUE(library_.load()) << library_.errorString().toStdString();
    initialize_ = reinterpret_cast<TPackageProc>(library_.resolve("Initialize"));
    finalize_ = reinterpret_cast<TPackageProc>(library_.resolve("Finalize"));
    iniProc_ = reinterpret_cast<TPackageProc>(library_.resolve("IniProc"));
    ASSERT_TRUE(initialize_ && finalize_ && iniProc_);
    frame_.SetFormStyle(fsMDIForm);
    Application()->SetMainForm(&frame_);
    frame_.Show();
  }
  void TearDown() override {
    Application()->SetMainForm(nullptr);
    library_.unload();
  }
  // The screen instance the package refers to.
  void* Screen() {
    auto* ref = reinterpret_cast<void**>(library_.resolve("frmEfeFatHosp"));
    return ref ? *ref : nullptr;
  }

  QLibrary library_;
  TPackageProc initialize_ = nullptr;
  TPackageProc finalize_ = nullptr;
  TPackageProc iniProc_ = nullptr;
  TForm frame_;
};

TEST_F(PackageTest, DescribesItselfAndWhatItNeeds) {
  auto info = reinterpret_cast<TGetPackageInfoTable>(library_.resolve("GetPackageInfoTable"));
  ASSERT_NE(info, nullptr);
  const TPackageInfo* p = info();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->Name, "Pkg_kvr21500");
  QStringList units, needs;
  for (const char* const* u = p->Units; *u; ++u) units << QString::fromLatin1(*u);
  for (const char* const* r = p->Requires; *r; ++r) needs << QString::fromLatin1(*r);
  EXPECT_EQ(units, QStringList({"Pkg_kvr21500", "Cli_kvr21500"}));
  for (const char* needed : {"classlib", "_qdl", "_frm", "_ger", "_lib", "_qr"})
    EXPECT_TRUE(needs.contains(QString::fromLatin1(needed))) << needed;
}

TEST_F(PackageTest, ExportsItsInterfaceAndHidesTheRest) {
  for (const char* name : {"IniProc", "Initialize", "Finalize", "GetPackageInfoTable",
                           "frmEfeFatHosp", "dtMaiorData", "boDeleta",
                           "_Z14CriaEfeFatHospv",                       // CriaEfeFatHosp()
                           "_ZN14TfrmEfeFatHosp10FormCreateEP7TObject",  // a method
                           "_ZTI14TfrmEfeFatHosp"})                      // its type information
    EXPECT_NE(library_.resolve(name), nullptr) << name;
  for (const char* name : {"boFormCriado", "stUltCliente", "_ZN12Cli_kvr2150014InitializationEv"})
    EXPECT_EQ(library_.resolve(name), nullptr) << name;

  // Every symbol the library defines for others is one of the interface's.
  QProcess nm;
  nm.start(QStringLiteral("nm"), {"-D", "--defined-only", "-C", PackagePath()});
  ASSERT_TRUE(nm.waitForFinished(30000));
  ASSERT_EQ(nm.exitCode(), 0) << nm.readAllStandardError().toStdString();
  const QSet<QString> plain = {"IniProc", "Initialize", "Finalize", "GetPackageInfoTable",
                               "frmEfeFatHosp", "dtMaiorData", "boDeleta", "CriaEfeFatHosp()"};
  const QStringList classPrefixes = {"TfrmEfeFatHosp::", "typeinfo for TfrmEfeFatHosp",
                                     "typeinfo name for TfrmEfeFatHosp", "vtable for TfrmEfeFatHosp",
                                     "non-virtual thunk to TfrmEfeFatHosp::",
                                     "virtual thunk to TfrmEfeFatHosp::"};
  int count = 0;
  for (const QString& line : QString::fromUtf8(nm.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
    const QString symbol = line.section(' ', 2);  // "ADDRESS TYPE NAME"
    const QString type = line.section(' ', 1, 1);
    // A lower-case type is a local symbol: listed, but bound to nobody else.
    if (symbol.isEmpty() || (type.size() == 1 && type.at(0).isLower())) continue;
    ++count;
    const bool allowed = plain.contains(symbol) ||
                         std::any_of(classPrefixes.begin(), classPrefixes.end(),
                                     [&](const QString& p) { return symbol.startsWith(p); });
    EXPECT_TRUE(allowed) << "exported: " << symbol.toStdString();
  }
  EXPECT_GT(count, 50);
}

TEST_F(PackageTest, IniProcOpensOneScreenAndTheSharedCountKeepsItUntilTheLastFinalize) {
  TPresenterScope<TRecordingPresenter> ui;
  const TDeadPort dead;
  ASSERT_NE(dead.Port(), 0);
  const TSuiteSettings settings(QStringLiteral("127.0.0.1"), dead.Port());
  dtmDBGeral().Open(QStringLiteral("sqlite:") + settings.LocalDatabase());

  initialize_();
  initialize_();  // a second load entry only counts
  EXPECT_FALSE(*reinterpret_cast<bool*>(library_.resolve("boDeleta")));
  EXPECT_EQ(*reinterpret_cast<double*>(library_.resolve("dtMaiorData")), 0);
  EXPECT_EQ(Screen(), nullptr);

  iniProc_();
  void* const first = Screen();
  ASSERT_NE(first, nullptr);
  iniProc_();
  EXPECT_EQ(Screen(), first);
  EXPECT_EQ(ScreenCount(), 1);
  EXPECT_EQ(Application()->Cursor(), crDefault);
  // No server at that port: the connect's error was shown, once per creation.
  EXPECT_EQ(ui->Messages().size(), 1);

  finalize_();  // balances the second Initialize: nothing happens
  EXPECT_EQ(Screen(), first);
  EXPECT_EQ(ScreenCount(), 1);
  finalize_();  // the last one: the screen does not outlive the package's code
  EXPECT_EQ(Screen(), nullptr);
  EXPECT_EQ(ScreenCount(), 0);
  finalize_();  // an unbalanced one does nothing
  dtmDBGeral().Close();
}

}  // namespace

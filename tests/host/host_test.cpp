// The host: loading a package, calling its entry, showing its errors, unloading it; and
// the kvr-host program end to end with the stand-in package.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QFile>
#include <QImage>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QProcess>
#include <QTemporaryDir>

#include "classlib/core/testing/recordingpresenter.h"
#include "suite/host/hostform.h"
#include "suite/host/packageloader.h"

namespace {

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    logPath_ = dir_.filePath(QStringLiteral("pkg.log"));
    qputenv("KVR_TESTPKG_LOG", logPath_.toUtf8());
    qunsetenv("KVR_TESTPKG_FAIL");
  }
  void TearDown() override {
    qunsetenv("KVR_TESTPKG_LOG");
    qunsetenv("KVR_TESTPKG_FAIL");
  }
  QStringList Log() const {
    QFile f(logPath_);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }
  static std::vector<TForm*> PackageForms() {
    std::vector<TForm*> out;
    for (int i = 0; i < Application()->ComponentCount(); ++i)
      if (Application()->Components(i)->ClassName() == QLatin1String("TfrmTestePkg"))
        out.push_back(dynamic_cast<TForm*>(Application()->Components(i)));
    return out;
  }

  QTemporaryDir dir_;
  QString logPath_;
};

TEST_F(HostTest, LoadsCallsTheEntryTwiceAndUnloads) {
  TPackageLoader pkg(QStringLiteral(KVR_TESTPKG));
  pkg.IniProc();
  pkg.IniProc();
  EXPECT_EQ(Log(), (QStringList{"Initialize", "IniProc", "IniProc"}));
  ASSERT_NE(pkg.Info(), nullptr);
  EXPECT_STREQ(pkg.Info()->Name, "Pkg_teste");
  const auto forms = PackageForms();
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_TRUE(forms[0]->isVisible());

  pkg.Unload();
  EXPECT_FALSE(pkg.IsLoaded());
  EXPECT_EQ(Log().back(), QStringLiteral("Finalize"));
  EXPECT_TRUE(PackageForms().empty());

  // A second load starts afresh.
  pkg.IniProc();
  EXPECT_EQ(Log().mid(4), (QStringList{"Initialize", "IniProc"}));
  EXPECT_EQ(PackageForms().size(), 1u);
}

TEST_F(HostTest, RefusesWhatIsNoPackage) {
  struct Case {
    QString file;
    QString expected;
  };
  const Case cases[] = {
      {dir_.filePath(QStringLiteral("libNaoExiste.so")), QStringLiteral("Não foi possível carregar o pacote")},
      {QStringLiteral(KVR_CLASSLIB), QStringLiteral("não exporta a entrada IniProc")},
  };
  for (const Case& c : cases) {
    TPackageLoader pkg(c.file);
    try {
      pkg.Load();
      ADD_FAILURE() << qPrintable(c.file) << " loaded";
    } catch (const Exception& e) {
      EXPECT_TRUE(e.Message().contains(c.expected)) << qPrintable(e.Message());
      EXPECT_TRUE(e.Message().contains(c.file)) << qPrintable(e.Message());
    }
    EXPECT_FALSE(pkg.IsLoaded());
  }
}

TEST_F(HostTest, FrameOpensTheScreenAsMdiChildAndShowsItsErrors) {
  TPresenterScope<TRecordingPresenter> ui;
  TfrmPrincipal* frame = nullptr;
  Application()->CreateForm(frame);
  Application()->SetMainForm(frame);
  frame->SetPackageFile(QStringLiteral(KVR_TESTPKG));
  frame->Show();

  qputenv("KVR_TESTPKG_FAIL", "1");
  EXPECT_FALSE(frame->OpenScreen());
  EXPECT_EQ(ui->Messages(), QStringList{"Falha de teste na abertura da tela."});
  EXPECT_TRUE(PackageForms().empty());

  qunsetenv("KVR_TESTPKG_FAIL");
  ASSERT_NE(frame->mniEfeFatHosp, nullptr);
  frame->mniEfeFatHosp->Click();
  const auto forms = PackageForms();
  ASSERT_EQ(forms.size(), 1u);
  ASSERT_NE(forms[0]->SubWindow(), nullptr);
  EXPECT_TRUE(frame->MdiArea()->subWindowList().contains(forms[0]->SubWindow()));

  // Screen readers meet the frame as a window with the host's title.
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(frame);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::Window);
  EXPECT_EQ(a->text(QAccessible::Name), "KVR - Sistema de Faturamento");

  delete frame;  // the frame unloads its package
  EXPECT_EQ(Log(), (QStringList{"Initialize", "IniProc", "IniProc", "Finalize"}));
  EXPECT_TRUE(PackageForms().empty());
}

TEST_F(HostTest, ProgramOpensThePackageWritesTheScreenshotAndUnloads) {
  const QString ini = dir_.filePath(QStringLiteral("suite.ini"));
  {
    QFile f(ini);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("[Filial]\nCodigo=0001\nNome=Filial Centro\n[BancoLocal]\nUrl=sqlite:%1\n"
                           "[Regional]\nLocale=pt_BR\n")
                .arg(dir_.filePath(QStringLiteral("local.db")))
                .toUtf8());
  }
  const QString png = dir_.filePath(QStringLiteral("host.png"));
  QProcess host;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("KVR_TESTPKG_LOG"), logPath_);
  host.setProcessEnvironment(env);
  host.start(QStringLiteral(KVR_HOST_EXE),
             {"--settings", ini, "--package", QStringLiteral(KVR_TESTPKG), "--screenshot", png});
  ASSERT_TRUE(host.waitForFinished(60000));
  EXPECT_EQ(host.exitStatus(), QProcess::NormalExit) << host.readAllStandardError().toStdString();
  EXPECT_EQ(host.exitCode(), 0) << host.readAllStandardError().toStdString();
  const QImage shot(png);
  EXPECT_FALSE(shot.isNull());
  EXPECT_GT(shot.width(), 300);
  EXPECT_EQ(Log(), (QStringList{"Initialize", "IniProc", "Finalize"}));
}

}  // namespace

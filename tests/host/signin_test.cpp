// The host's sign-in dialog: keys only, its accessible names, the server's text; the
// prompt it gives the connection; and kvr-host's warning about a password others can read.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "classlib/core/testing/recordingpresenter.h"
#include "suite/host/signindialog.h"
#include "suite/net/netconnection.h"

namespace {

QString accessibleName(QWidget* w) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
  return a ? a->text(QAccessible::Name) : QString();
}

// Runs `keys` on the modal dialog once it is shown, then lets `exec` return.
void WhenShown(std::function<void(TSignInDialog&)> keys) {
  QTimer::singleShot(0, [keys = std::move(keys)] {
    auto* dialog = dynamic_cast<TSignInDialog*>(QApplication::activeModalWidget());
    if (!dialog) {
      ADD_FAILURE() << "no sign-in dialog shown";
      if (QWidget* w = QApplication::activeModalWidget()) w->close();
      return;
    }
    QApplication::setActiveWindow(dialog);
    EXPECT_TRUE(QTest::qWaitForWindowActive(dialog));
    keys(*dialog);
  });
}

void Type(TSignInDialog& dialog, const QString& text) {
  QTest::keyClicks(QApplication::focusWidget() ? QApplication::focusWidget() : &dialog, text);
}

void Key(Qt::Key key) {
  QWidget* target = QApplication::focusWidget();
  ASSERT_NE(target, nullptr);
  QTest::keyClick(target, key);
}

}  // namespace

TEST(SignInDialog, KeysOnlyFromTheUserToOkAndCancel) {
  struct Case {
    const char* name;
    QString user;      // pre-filled
    QString refusal;
    QString typed;     // into the box the dialog starts in, Tab after the user when empty
    Qt::Key end;
    bool accepted;
    QString finalUser;
  };
  const std::vector<Case> cases = {
      {"user known: the password first", "ana", "", "segredo", Qt::Key_Return, true, "ana"},
      {"after a refusal", "ana", "Usuário ou senha inválidos.", "outra", Qt::Key_Enter, true, "ana"},
      {"no user: the user first", "", "", "bia", Qt::Key_Return, true, "bia"},
      {"cancelled with Escape", "ana", "", "x", Qt::Key_Escape, false, "ana"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QString password;
    QString user;
    int result = -1;
    {
      TSignInDialog dialog(c.user, c.refusal);
      WhenShown([&](TSignInDialog& d) {
        EXPECT_EQ(accessibleName(d.UserEdit()), "Usuário");
        EXPECT_EQ(accessibleName(d.PasswordEdit()), "Senha");
        EXPECT_EQ(d.PasswordEdit()->echoMode(), QLineEdit::Password);
        EXPECT_EQ(d.MessageLabel()->isVisible(), !c.refusal.isEmpty());
        EXPECT_EQ(d.MessageLabel()->text(), c.refusal);
        if (c.user.isEmpty()) {
          EXPECT_EQ(QApplication::focusWidget(), d.UserEdit());
          Type(d, c.typed);
          Key(Qt::Key_Tab);
          EXPECT_EQ(QApplication::focusWidget(), d.PasswordEdit());
          Type(d, "senha");
        } else {
          EXPECT_EQ(QApplication::focusWidget(), d.PasswordEdit());
          Type(d, c.typed);
        }
        Key(c.end);
      });
      result = dialog.exec();
      user = dialog.UserEdit()->text();
      password = dialog.TakePassword();
      EXPECT_TRUE(dialog.PasswordEdit()->text().isEmpty());
    }
    EXPECT_EQ(result == QDialog::Accepted, c.accepted);
    EXPECT_EQ(user, c.finalUser);
    if (c.accepted) {
      EXPECT_EQ(password, c.user.isEmpty() ? QString("senha") : c.typed);
    }
  }
}

TEST(SignInDialog, ThePromptAsksThroughThePresenter) {
  TPresenterScope<TRecordingPresenter> ui;
  ui->ModalAnswers.push_back(QVariantMap{{"Usuario", "bia"}, {"Senha", "certa"}});
  QString user = "ana", password;
  EXPECT_TRUE(SignIn::Prompt(user, password, "Usuário ou senha inválidos."));
  EXPECT_EQ(user, "bia");
  EXPECT_EQ(password, "certa");
  ASSERT_EQ(ui->Entries.size(), 1u);
  EXPECT_EQ(ui->Entries[0].Kind, "SignIn");
  EXPECT_EQ(ui->Entries[0].Data.value("Usuario").toString(), "ana");
  EXPECT_EQ(ui->Entries[0].Data.value("Mensagem").toString(), "Usuário ou senha inválidos.");
  // Cancel (no answer): false, nothing changed.
  user = "ana";
  password.clear();
  EXPECT_FALSE(SignIn::Prompt(user, password, ""));
  EXPECT_EQ(user, "ana");
  EXPECT_TRUE(password.isEmpty());
}

TEST(SignInDialog, ThePromptShowsTheRealDialog) {
  TPresenterScope<TWidgetPresenter> ui;
  WhenShown([](TSignInDialog& d) {
    Type(d, "certa");
    Key(Qt::Key_Return);
  });
  QString user = "ana", password;
  EXPECT_TRUE(SignIn::Prompt(user, password, ""));
  EXPECT_EQ(user, "ana");
  EXPECT_EQ(password, "certa");
}

TEST(SignInDialog, TheHostWarnsWhenOthersCanReadThePassword) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString ini = dir.filePath("suite.ini");
  const auto run = [&](const QByteArray& server, QFileDevice::Permissions mode) {
    QFile f(ini);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("[Servidor]\n" + server + "[BancoLocal]\nUrl=sqlite:" + dir.filePath("local.db").toUtf8() + "\n");
    f.close();
    QFile::setPermissions(ini, mode);
    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    host.setProcessEnvironment(env);
    host.start(QStringLiteral(KVR_HOST_EXE), {"--settings", ini, "--create-local-db"});
    EXPECT_TRUE(host.waitForFinished(60000));
    EXPECT_EQ(host.exitCode(), 0);
    return QString::fromUtf8(host.readAllStandardError());
  };
  const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
  const QString warning = QStringLiteral("guarda a senha do servidor e pode ser lido por outros usuários");
  EXPECT_TRUE(run("Usuario=demo\nSenha=demo\n", owner | QFileDevice::ReadGroup | QFileDevice::ReadOther).contains(warning));
  const QString quiet = run("Usuario=demo\nSenha=demo\n", owner);
  EXPECT_FALSE(quiet.contains(warning)) << quiet.toStdString();
  EXPECT_FALSE(quiet.contains("demo")) << quiet.toStdString();
  EXPECT_FALSE(run("Usuario=demo\n", owner | QFileDevice::ReadOther).contains(warning));
}

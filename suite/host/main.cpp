// kvr-host: the suite's MDI frame. Reads the suite's settings, opens the local database,
// and opens the screen of a package from its menu (or at start with --open).

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QPixmap>
#include <QTimer>
#include <cstdio>

#include "classlib/core/forms.h"
#include "suite/ger/dtmdbgeral.h"
#include "suite/host/hostform.h"
#include "suite/host/signindialog.h"
#include "suite/net/netconnection.h"
#include "suite/qdl/quadrel.h"

namespace {

// For unattended runs (--screenshot): messages go to standard error and take their
// default answer, so that nothing waits for a user who is not there.
class TConsolePresenter : public TPresenter {
 public:
  int MessageDlg(const QString& text, TMsgDlgType, TMsgDlgButtons buttons) override {
    std::fprintf(stderr, "kvr-host: %s\n", qUtf8Printable(text));
    if (buttons & mbYes) return mrYes;
    if (buttons & mbOK) return mrOk;
    return mrCancel;
  }
  QVariant Modal(const TModalRequest& request) override {
    std::fprintf(stderr, "kvr-host: janela modal '%s' não mostrada\n", qUtf8Printable(request.Title));
    return {};
  }
};

QString defaultPackage() {
  return QDir::cleanPath(QCoreApplication::applicationDirPath() +
                         QStringLiteral("/../lib/libPkg_kvr21500.so"));
}

void showError(const std::exception& e) { Application()->HandleException(e); }

}  // namespace

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("kvr-host"));
  QCoreApplication::setOrganizationName(QStringLiteral("kvr"));

  QCommandLineParser cli;
  cli.setApplicationDescription(QStringLiteral("Janela principal do sistema de faturamento."));
  cli.addHelpOption();
  const QCommandLineOption settingsOpt(
      QStringLiteral("settings"),
      QStringLiteral("Arquivo de configuração (padrão: %1).").arg(Quadrel::DefaultSettingsFile()),
      QStringLiteral("PATH"));
  const QCommandLineOption packageOpt(
      QStringLiteral("package"),
      QStringLiteral("Pacote da tela (padrão: %1).").arg(defaultPackage()), QStringLiteral("PATH"));
  const QCommandLineOption openOpt(QStringLiteral("open"), QStringLiteral("Abre a tela ao iniciar."));
  const QCommandLineOption shotOpt(
      QStringLiteral("screenshot"),
      QStringLiteral("Abre a tela, grava uma imagem PNG da janela principal e termina."),
      QStringLiteral("PATH"));
  const QCommandLineOption createDbOpt(
      QStringLiteral("create-local-db"),
      QStringLiteral("Cria a tabela FILIAL do banco local (com as filiais de demonstração "
                     "quando vazia) e termina."));
  cli.addOptions({settingsOpt, packageOpt, openOpt, shotOpt, createDbOpt});
  cli.process(qapp);

  const QString shotPath = cli.value(shotOpt);
  const bool unattended = !shotPath.isEmpty() || cli.isSet(createDbOpt);
  if (unattended) Application()->SetPresenter(std::make_shared<TConsolePresenter>());

  Quadrel::SetSettingsFile(cli.value(settingsOpt));
  if (!QFileInfo::exists(Quadrel::SettingsFile()))
    std::fprintf(stderr, "kvr-host: arquivo de configuração %s não encontrado; valores padrão em uso\n",
                 qUtf8Printable(Quadrel::SettingsFile()));
  if (Quadrel::ApplyRegionalSettings()) QLocale::setDefault(QLocale(Quadrel::RegionalLocale()));
  TNetConnection::SetDefaultCallTimeout(Quadrel::CallTimeoutSeconds() * 1000);
  TNetConnection::SetDefaultTLS(Quadrel::WebTLS(), Quadrel::WebCA());
  TNetSession::SetUser(Quadrel::ServerUser());
  if (Quadrel::HasServerPassword()) {
    QString password = Quadrel::ServerPassword();
    TNetSession::SetPassword(password);
    WipeSecret(password);
    if (Quadrel::SettingsReadableByOthers())
      std::fprintf(stderr,
                   "kvr-host: aviso: o arquivo de configuração %s guarda a senha do servidor "
                   "e pode ser lido por outros usuários (chmod 600 %s)\n",
                   qUtf8Printable(Quadrel::SettingsFile()), qUtf8Printable(Quadrel::SettingsFile()));
  }
  TNetSession::SetSignInPrompt(SignIn::Prompt);

  QString dbUrl = Quadrel::LocalDatabaseUrl();
  if (dbUrl.isEmpty()) dbUrl = TdtmDBGeral::DefaultUrl();
  try {
    dtmDBGeral().Open(dbUrl);
    if (cli.isSet(createDbOpt)) {
      dtmDBGeral().CriaFilial();
      std::printf("banco local pronto\n");
      return 0;
    }
  } catch (const std::exception& e) {
    if (cli.isSet(createDbOpt)) {
      std::fprintf(stderr, "kvr-host: %s\n", e.what());
      return 1;
    }
    showError(e);
  }

  TfrmPrincipal* frame = nullptr;
  try {
    Application()->CreateForm(frame);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvr-host: %s\n", e.what());
    return 1;
  }
  Application()->SetMainForm(frame);
  Application()->Title = frame->Caption();
  frame->SetPackageFile(cli.isSet(packageOpt) ? cli.value(packageOpt) : defaultPackage());
  frame->Show();

  int shotResult = 0;
  if (cli.isSet(openOpt) || !shotPath.isEmpty()) {
    QTimer::singleShot(0, &qapp, [&] {
      const bool opened = frame->OpenScreen();
      if (shotPath.isEmpty()) return;
      // The picture is still taken; the exit status tells the screen did not open.
      if (!opened) shotResult = 2;
      // Let the screen lay itself out and paint before the picture is taken.
      QTimer::singleShot(700, &qapp, [&] {
        const QPixmap shot = frame->Widget()->window()->grab();
        if (!shot.save(shotPath, "PNG")) {
          std::fprintf(stderr, "kvr-host: não foi possível gravar %s\n", qUtf8Printable(shotPath));
          shotResult = 1;
        }
        QCoreApplication::quit();
      });
    });
  }

  const int rc = qapp.exec();
  try {
    frame->UnloadPackage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvr-host: %s\n", e.what());
  }
  delete frame;
  TNetSession::SetSignInPrompt({});
  TNetSession::ClearPassword();
  dtmDBGeral().Close();
  return rc != 0 ? rc : shotResult;
}

/*
 * Asks for the user and password in a modal dialog and hands them back through the application's
 * presenter. Prompt wraps the dialog in a request whose Run function builds and executes it, then
 * unpacks the answer into its reference parameters. The answer travels as a map, and any other
 * type counts as Cancel.
 */
#include "suite/host/signindialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "classlib/core/forms.h"
#include "suite/net/netconnection.h"

TSignInDialog::TSignInDialog(const QString& user, const QString& refusal, QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("SignInDialog"));
  setWindowTitle(QStringLiteral("Acesso ao servidor de aplicação"));

  message_ = new QLabel(refusal, this);
  message_->setObjectName(QStringLiteral("Mensagem"));
  message_->setWordWrap(true);
  // On a first attempt the refusal is empty, and the hidden label takes no room in the layout.
  message_->setVisible(!refusal.isEmpty());
  message_->setAccessibleName(refusal);

  user_ = new QLineEdit(user, this);
  user_->setObjectName(QStringLiteral("Usuario"));
  user_->setAccessibleName(QStringLiteral("Usuário"));
  password_ = new QLineEdit(this);
  password_->setObjectName(QStringLiteral("Senha"));
  password_->setAccessibleName(QStringLiteral("Senha"));
  password_->setEchoMode(QLineEdit::Password);
  // Repeated on the password box so that assistive tools can give the refusal there too, not just
  // on the label.
  if (!refusal.isEmpty()) password_->setAccessibleDescription(refusal);

  auto* userLabel = new QLabel(QStringLiteral("&Usuário:"), this);
  // The buddy makes the label's mnemonic work: Alt+U moves to the user box, Alt+S to the password.
  userLabel->setBuddy(user_);
  auto* passwordLabel = new QLabel(QStringLiteral("&Senha:"), this);
  passwordLabel->setBuddy(password_);

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  QPushButton* cancel = buttons->addButton(QStringLiteral("Cancelar"), QDialogButtonBox::RejectRole);
  ok->setObjectName(QStringLiteral("OK"));
  cancel->setObjectName(QStringLiteral("Cancelar"));
  ok->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* form = new QFormLayout;
  form->addRow(userLabel, user_);
  form->addRow(passwordLabel, password_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(message_);
  layout->addLayout(form);
  layout->addWidget(buttons);
  setMinimumWidth(360);

  // The user known: the keys go to the password.
  if (user.isEmpty())
    user_->setFocus();
  else
    password_->setFocus();
}

// Cancel does not go through TakePassword, so the box is emptied here as well.
TSignInDialog::~TSignInDialog() { password_->clear(); }

// Works once per typed password: a second call returns an empty string.
QString TSignInDialog::TakePassword() {
  QString password = password_->text();
  password_->clear();
  return password;
}

namespace SignIn {

bool Prompt(QString& user, QString& password, const QString& refusal) {
  TModalRequest request;
  request.Kind = QStringLiteral("SignIn");
  request.Title = QStringLiteral("Acesso ao servidor de aplicação");
  request.Data = {{QStringLiteral("Usuario"), user}, {QStringLiteral("Mensagem"), refusal}};
  // Captures Prompt's parameters by reference, so it must not be run after Prompt has returned.
  request.Run = [&]() -> QVariant {
    TSignInDialog dialog(user, refusal, QApplication::activeWindow());
    // The empty QVariant has no map type, which is how Cancel is told from an answer with empty
    // fields.
    if (dialog.exec() != QDialog::Accepted) return {};
    // Only the user is trimmed: " ana " becomes "ana", while spaces in the password are kept as
    // typed.
    return QVariantMap{{QStringLiteral("Usuario"), dialog.UserEdit()->text().trimmed()},
                       {QStringLiteral("Senha"), dialog.TakePassword()}};
  };
  QVariant answer = Application()->Presenter().Modal(request);
  // Returns before either parameter is written, so Cancel leaves the caller's user and password as
  // they were.
  if (answer.typeId() != QMetaType::QVariantMap) return false;
  QVariantMap map = answer.toMap();
  // The variant and the map share their strings, so each is dropped once the next holder has them.
  // The caller's WipeSecret overwrites only a string that nobody else shares.
  answer.clear();
  user = map.value(QStringLiteral("Usuario")).toString();
  password = map.value(QStringLiteral("Senha")).toString();
  map.clear();
  return true;
}

}  // namespace SignIn

#pragma once
// The host's sign-in to the application server: a dialog with the user (pre-filled) and
// the password, OK and Cancel, and the server's text when it refused the last attempt.
// It is the prompt of TNetSession (suite/net/netconnection.h), shown through the
// application's presenter as the modal request "SignIn" (Data: "Usuario", "Mensagem";
// answered with a map of "Usuario" and "Senha", or nothing for Cancel).

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;

class TSignInDialog : public QDialog {
 public:
  TSignInDialog(const QString& user, const QString& refusal, QWidget* parent = nullptr);
  ~TSignInDialog() override;

  QLineEdit* UserEdit() const { return user_; }
  QLineEdit* PasswordEdit() const { return password_; }
  QLabel* MessageLabel() const { return message_; }

  // The password typed, taken out of the dialog (its box is emptied).
  QString TakePassword();

 private:
  QLineEdit* user_;
  QLineEdit* password_;
  QLabel* message_;
};

namespace SignIn {

// TNetSession's prompt.
bool Prompt(QString& user, QString& password, const QString& refusal);

}  // namespace SignIn

/*
 * Runs event handlers behind an exception barrier and sends messages to the user through one
 * replaceable presenter. SafeCall catches whatever a handler throws and passes it to the
 * application object, which drops EAbort, gives other errors to OnException when that is set, and
 * otherwise shows them. ShowMessage, MessageDlg and Confirm use the same presenter, so replacing
 * it redirects them together with the default error display. The application object also keeps the
 * current cursor number and mirrors it on Qt's override-cursor stack.
 */
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include "classlib/core/forms.h"


// Being noexcept, this must stop the exception here: one that got out would end the process. False
// means f did not run to its end, which includes a silent EAbort, so callers cannot take false as
// "the user saw a message".
bool SafeCall(const std::function<void()>& f) noexcept {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    Application()->HandleException(e);
  } catch (...) {
    // A thrown value outside std::exception carries no readable text, so a general message stands
    // in for it.
    Application()->HandleException(Exception(QStringLiteral("Erro inesperado.")));
  }
  return false;
}

TApplication* Application() {
  // Never deleted: forms still open when the process ends must not outlive Qt's teardown.
  static TApplication* app = new TApplication;
  return app;
}

TApplication::TApplication() : presenter_(std::make_shared<TWidgetPresenter>()) {
  SetName(QStringLiteral("Application"));
}

// An area set explicitly wins over the main form's own. The result is null when there is neither,
// or when the main form is not of style fsMDIForm.
QMdiArea* TApplication::MdiArea() const {
  if (mdiArea_) return mdiArea_;
  if (mainForm_ && mainForm_->FormStyle() == fsMDIForm) return mainForm_->MdiArea();
  return nullptr;
}

void TApplication::SetCursor(int cursor) {
  if (cursor == cursor_) return;
  // There is no override stack before QApplication exists, so the number is only remembered.
  if (!qApp) {
    cursor_ = cursor;
    return;
  }
  // The previous override is popped before the next is pushed. Going crDefault, crHourGlass,
  // crSQLWait, crDefault does push, pop and push, pop, which leaves Qt's stack as it was found.
  if (cursor_ != crDefault) QApplication::restoreOverrideCursor();
  cursor_ = cursor;
  if (cursor == crDefault) return;
  Qt::CursorShape shape = Qt::ArrowCursor;
  switch (cursor) {
    case crHourGlass:
    case crSQLWait: shape = Qt::WaitCursor; break;
    case crIBeam: shape = Qt::IBeamCursor; break;
    default: break;
  }
  QApplication::setOverrideCursor(QCursor(shape));
}

void TApplication::HandleException(const std::exception& e) {
  try {
    // Tested before OnException, so a custom handler is not called for silent aborts either.
    if (dynamic_cast<const EAbort*>(&e)) return;
    if (OnException) {
      OnException(this, e);
      return;
    }
    ShowException(e);
  } catch (const std::exception& inner) {
    // Showing an error can itself fail. That failure is only logged, because SafeCall calls this
    // from its catch blocks and a second exception would break its noexcept promise.
    qWarning("error while showing an error: %s", inner.what());
  } catch (...) {
    qWarning("error while showing an error");
  }
}

void TApplication::ShowException(const std::exception& e) {
  // The suite's own exceptions hold their message as a QString; for others only the bytes of
  // what() exist, and they are read as UTF-8.
  const auto* ex = dynamic_cast<const Exception*>(&e);
  const QString text = ex ? ex->Message() : QString::fromUtf8(e.what());
  presenter_->MessageDlg(text, mtError, mbOK);
}


std::shared_ptr<TPresenter> TApplication::SetPresenter(std::shared_ptr<TPresenter> p) {
  // Null brings back the widget presenter, so presenter_ is never empty. After the swap p holds
  // the previous presenter, which the caller can keep and put back later.
  if (!p) p = std::make_shared<TWidgetPresenter>();
  std::swap(p, presenter_);
  return p;
}

void ShowMessage(const QString& text) { Application()->Presenter().MessageDlg(text, mtInformation, mbOK); }

int MessageDlg(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons) {
  return Application()->Presenter().MessageDlg(text, type, buttons);
}

bool Confirm(const QString& text) {
  return Application()->Presenter().MessageDlg(text, mtConfirmation, mbYes | mbNo) == mrYes;
}

// ---- TWidgetPresenter ------------------------------------------------------------------

int TWidgetPresenter::MessageDlg(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons) {
  QMessageBox box(QApplication::activeWindow());
  QString title = Application()->Title;
  switch (type) {
    case mtWarning:
      box.setIcon(QMessageBox::Warning);
      if (title.isEmpty()) title = QStringLiteral("Aviso");
      break;
    case mtError:
      box.setIcon(QMessageBox::Critical);
      if (title.isEmpty()) title = QStringLiteral("Erro");
      break;
    case mtInformation:
      box.setIcon(QMessageBox::Information);
      if (title.isEmpty()) title = QStringLiteral("Informação");
      break;
    case mtConfirmation:
      box.setIcon(QMessageBox::Question);
      if (title.isEmpty()) title = QStringLiteral("Confirmação");
      break;
    case mtCustom:
      break;
  }
  box.setWindowTitle(title);
  box.setText(text);
  struct Btn {
    int flag;
    const char* text;
    QMessageBox::ButtonRole role;
    int result;
  };
  // The order here is the order in which buttons are made, and the first one made becomes the
  // default: mbYes | mbNo defaults to Yes, mbOK | mbCancel to OK.
  static const Btn kButtons[] = {
      {mbYes, "&Sim", QMessageBox::YesRole, mrYes},
      {mbNo, "&Não", QMessageBox::NoRole, mrNo},
      {mbOK, "OK", QMessageBox::AcceptRole, mrOk},
      {mbCancel, "Cancelar", QMessageBox::RejectRole, mrCancel},
      {mbAbort, "&Anular", QMessageBox::RejectRole, mrAbort},
      {mbRetry, "&Repetir", QMessageBox::AcceptRole, mrRetry},
      {mbIgnore, "&Ignorar", QMessageBox::AcceptRole, mrIgnore},
  };
  if (buttons == 0) buttons = mbOK;
  std::vector<std::pair<QAbstractButton*, int>> made;
  for (const Btn& b : kButtons)
    if (buttons & b.flag) made.emplace_back(box.addButton(QString::fromUtf8(b.text), b.role), b.result);
  if (!made.empty()) box.setDefaultButton(qobject_cast<QPushButton*>(made.front().first));
  box.exec();
  for (const auto& [button, result] : made)
    if (box.clickedButton() == button) return result;
  // Used when the clicked button matches none of those made. The mildest answer offered is taken:
  // Cancel, then No, then OK.
  return (buttons & mbCancel) ? mrCancel : (buttons & mbNo) ? mrNo : mrOk;
}

QVariant TWidgetPresenter::Modal(const TModalRequest& request) {
  return request.Run ? request.Run() : QVariant();
}

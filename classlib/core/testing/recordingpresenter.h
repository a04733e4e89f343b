#pragma once
// A presenter for tests: records every modal interaction and answers it without showing
// anything. Install it for a scope:
//
//   TPresenterScope<TRecordingPresenter> ui;     // restores the previous on destruction
//   ... code that shows messages ...
//   EXPECT_EQ(ui->Messages(), QStringList{"Filial deve ser informada."});
//   ui->Answers.push_back(mrNo);                 // the next message box answers "No"
//   ui->ModalAnswers.push_back(3);               // the next modal dialog returns 3
//   ui->OnModal = [](const TModalRequest& r) { return QVariant(0); };  // or compute it

#include <QStringList>
#include <deque>
#include <memory>

#include "classlib/core/forms.h"

class TRecordingPresenter : public TPresenter {
 public:
  struct Entry {
    QString Kind;  // "Message" or the modal request's kind
    QString Text;  // the message, or the modal request's title
    TMsgDlgType Type = mtCustom;
    TMsgDlgButtons Buttons = 0;
    QVariantMap Data;
    QVariant Result;  // what was answered
  };

  std::vector<Entry> Entries;
  std::deque<int> Answers;            // message-box answers, used first
  std::deque<QVariant> ModalAnswers;  // modal answers, used first
  std::function<QVariant(const TModalRequest&)> OnModal;
  std::function<void(const Entry&)> OnMessage;  // e.g. to look at the screen meanwhile

  int MessageDlg(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons) override {
    int result;
    if (!Answers.empty()) {
      result = Answers.front();
      Answers.pop_front();
    } else if (buttons & mbYes) {
      result = mrYes;
    } else if (buttons & mbOK) {
      result = mrOk;
    } else {
      result = mrCancel;
    }
    Entries.push_back({QStringLiteral("Message"), text, type, buttons, {}, result});
    if (OnMessage) OnMessage(Entries.back());
    return result;
  }

  QVariant Modal(const TModalRequest& r) override {
    QVariant result;
    if (!ModalAnswers.empty()) {
      result = ModalAnswers.front();
      ModalAnswers.pop_front();
    } else if (OnModal) {
      result = OnModal(r);
    }
    Entries.push_back({r.Kind, r.Title, mtCustom, 0, r.Data, result});
    return result;
  }

  // The texts of the message boxes shown, in order.
  QStringList Messages() const {
    QStringList out;
    for (const Entry& e : Entries)
      if (e.Kind == QLatin1String("Message")) out << e.Text;
    return out;
  }
  void Clear() { Entries.clear(); }
};

template <class P>
class TPresenterScope {
 public:
  TPresenterScope() : p_(std::make_shared<P>()), prev_(Application()->SetPresenter(p_)) {}
  ~TPresenterScope() { Application()->SetPresenter(prev_); }
  TPresenterScope(const TPresenterScope&) = delete;
  TPresenterScope& operator=(const TPresenterScope&) = delete;
  P* operator->() const { return p_.get(); }
  P& operator*() const { return *p_; }

 private:
  std::shared_ptr<P> p_;
  std::shared_ptr<TPresenter> prev_;
};

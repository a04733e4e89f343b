#pragma once
// The host's side of the screen's behaviour tests: an MDI frame, the suite's settings, the
// local database, the package's module initialised and a presenter that records what the
// clerk would see; the screen opened against a real kvr-appserver or a scripted server,
// and driven with real key, mouse and focus events.

#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QMdiArea>
#include <QPointer>
#include <QTest>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "classlib/core/testing/recordingpresenter.h"
#include "classlib/db/dbgrids.h"
#include "screen/cli_kvr21500.h"
#include "screen/cli_kvr21500_module.h"
#include "suite/ger/dtmdbgeral.h"
#include "suite/qdl/btnpesquisa.h"
#include "suite/qdl/dateeditplus.h"
#include "suite/qdl/showavi.h"
#include "tests/common/screenenv.h"
#include "tests/common/scriptserver.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// --- packets as the server sends them ----------------------------------------------------

namespace Pkt {

QJsonObject Field(const QString& name, const QString& type, int size = 0);
QJsonArray ClienteFields();   // cdsPesqCliente's
QJsonArray ServFields();      // cdsPesqServ's
QJsonArray DietaFields();     // cdsPesqDieta's
QJsonArray EfetFields();      // the counts, in GetEfetData's order
QJsonArray AuxFields();       // the counts, in GetDadosValidacoes's order
QJsonArray DateFields(const QString& name);  // one date-time field
// {"packet":{"fields":..., "rows":...}}
using Rows = std::vector<QJsonArray>;
QJsonObject Packet(const QJsonArray& fields, const Rows& rows = {});
QString Iso(const QDate& d);  // "2026-03-31T00:00:00"
// A row of counts (GetEfetData's field order); a count of null is none.
QJsonArray EfetRow(const QString& dieta, const QDate& data, const QJsonValue& qt,
                   const QString& cliente = "J11222333000181", const QString& servico = "00001");

}  // namespace Pkt

// --- the busy indicator as the clerk sees it ---------------------------------------------

// What the busy indicator showed when the screen's thread last painted it. A call finds it
// so on the screen while it waits: the indicator is painted before the request goes out.
struct TBusySeen {
  bool shown = false;    // painted and not hidden since
  int kind = -1;         // the picture
  QString text;          // as its label reads it
  QString spoken;        // as a screen reader reads it (the label's accessible name)
  bool inScreen = false; // laid inside the screen's own window
  bool inMainWindow = false;  // laid inside the host's main window
};

// Watches the indicator's overlay on the screen's thread (its paints, its hiding); Now()
// may be read from any thread, the scripted server's too.
class TBusyWatch : public QObject {
 public:
  TBusyWatch();
  ~TBusyWatch() override;
  static TBusySeen Now();
  // The texts of the shows painted since the watch started (or Forget), in order.
  static QStringList Shown();
  static void Forget();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QObject> overlay_;  // the overlay whose destruction is watched
};

// --- a scripted server --------------------------------------------------------------------

// Answers each method as told (by default: ok with an empty packet of its fields, and
// [empty counts, ""] for GetEfetData) and records every call with its values.
class TScriptedServer {
 public:
  using Answer = std::function<ScriptReply(const QJsonArray& params)>;

  TScriptedServer();
  int Port() const { return port_; }

  void On(const QString& method, Answer answer);
  void On(const QString& method, const ScriptReply& reply) {
    On(method, [reply](const QJsonArray&) { return reply; });
  }

  struct Call {
    QString method;
    QJsonArray params;
    TBusySeen busy;  // the indicator on the screen when the request came in
  };
  // The calls so far, rpc.open left out; Calls(m) those of one method.
  std::vector<Call> Calls() const;
  std::vector<Call> Calls(const QString& method) const;
  QStringList Methods() const;  // the methods called, in order
  void Forget();                // drops the calls recorded so far
  void Stop();                  // the server goes down: connections cut, connects refused

 private:
  ScriptReply reply(const QString& method, const QJsonArray& params);
  mutable std::mutex mutex_;
  std::map<QString, Answer> answers_;
  std::vector<Call> calls_;
  std::unique_ptr<ScriptServer> server_;
  int port_ = 0;
};

// A JSON-RPC date value as the client sends it.
QJsonObject JsonDate(const QDate& d);

// --- the fixture --------------------------------------------------------------------------

class ScreenFixture : public ::testing::Test {
 protected:
  void TearDown() override;

  // Opens the screen on a server at 127.0.0.1:port; fails the test when it did not connect.
  void Open(int port);
  TfrmEfeFatHosp* s() const { return frmEfeFatHosp; }

  // Real input, where the clerk's keys go: the focused widget of the screen's window.
  static QWidget* Focused() { return QApplication::focusWidget(); }
  static void Key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier);
  static void Type(const QString& text);  // character by character
  static void Tab() { Key(Qt::Key_Tab); }
  static void Click(QWidget* w);
  // Focus into a field as a mouse click would put it there (the exit chain runs).
  void FocusField(TWinControl* c);
  // Types into a field after selecting its text, then leaves it with Tab.
  void Fill(TWinControl* c, const QString& text);
  // The control of the screen that has the focus.
  TWinControl* FocusedControl() const;
  QString Message() const;  // the last message shown, "" for none
  QStringList Messages() const { return ui_->Messages(); }

  // The filter down to the service, field by field as a clerk types, on the demo data:
  // client 11222333000181 (J), service 00001, at branch 0001.
  void FilterDemo();

  std::unique_ptr<TSuiteSettings> settings_;
  std::unique_ptr<TForm> frame_;
  TPresenterScope<TRecordingPresenter> ui_;
  std::unique_ptr<TBusyWatch> busy_;
  TFormatSettings savedFormat_ = FormatSettings();
};

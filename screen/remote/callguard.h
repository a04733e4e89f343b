#pragma once
// Guards of a server call site, so that every way out of the site (the answer, a refusal,
// a failed connection) hides the busy indicator and puts the focus where the site says.
//
//   const TFocusOnFailure focus(medCdCliente);   // declared first: runs last
//   TBusyIndicator busy(frmEfeFatHosp, 6, msgPadrao->Msg("GetClientes"));
//   ... the call ...
//   busy.Hide();                                 // where the site hides it itself

#include <QPointer>
#include <QString>

class TForm;
class TWinControl;

// Shows the suite's busy indicator; hides it once, by Hide() or when the guard goes.
class TBusyIndicator {
 public:
  TBusyIndicator(TForm* owner, int kind, const QString& text = {});
  ~TBusyIndicator();
  TBusyIndicator(const TBusyIndicator&) = delete;
  TBusyIndicator& operator=(const TBusyIndicator&) = delete;

  void Hide();

 private:
  bool shown_ = true;
};

// Sets the focus on a control when the scope is left by an exception.
class TFocusOnFailure {
 public:
  explicit TFocusOnFailure(TWinControl* control);
  ~TFocusOnFailure();
  TFocusOnFailure(const TFocusOnFailure&) = delete;
  TFocusOnFailure& operator=(const TFocusOnFailure&) = delete;

 private:
  TWinControl* control_;
  int exceptions_;
};

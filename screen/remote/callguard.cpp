#include "screen/remote/callguard.h"

#include <exception>

#include "classlib/core/controls.h"
#include "suite/qdl/showavi.h"

TBusyIndicator::TBusyIndicator(TForm* owner, int kind, const QString& text) {
  Showavi::ActiveShowAvi(owner, kind, text);
}

TBusyIndicator::~TBusyIndicator() { Hide(); }

void TBusyIndicator::Hide() {
  if (!shown_) return;
  shown_ = false;
  Showavi::DeactiveShowAvi();
}

TFocusOnFailure::TFocusOnFailure(TWinControl* control)
    : control_(control), exceptions_(std::uncaught_exceptions()) {}

TFocusOnFailure::~TFocusOnFailure() {
  if (std::uncaught_exceptions() <= exceptions_ || !control_) return;
  // The error under way is the one the user must see: a second one from moving the focus
  // (an exit handler refusing) must not replace it.
  try {
    control_->SetFocus();
  } catch (...) {
  }
}

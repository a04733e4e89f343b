#pragma once
// The suite's flat button (library qdl): a speed button drawn flat, with Caption, Enabled,
// Hint and OnClick from the class library. It takes no focus, so clicking it fires no exit
// on the control being edited. Glyph bitmaps in definitions are accepted and not drawn.

#include "classlib/core/extctrls.h"

class TButtonFlat : public TSpeedButton {
  Q_OBJECT
  KVR_COMPONENT(TButtonFlat)
  // Bitmaps and toggle settings of existing layouts: the suite's flat buttons do not use them.
  Q_CLASSINFO("Ignored", "Glyph Glyph.Data NumGlyphs ParentShowHint GroupIndex AllowAllUp Down Style")

 public:
  explicit TButtonFlat(TComponent* AOwner = nullptr, QWidget* parentWidget = nullptr);
};

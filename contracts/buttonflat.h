#pragma once
// The suite's flat button (library qdl): a speed button drawn flat, with Caption, Enabled,
// Hint and OnClick from the class library. It takes no focus, so clicking it fires no exit
// on the control being edited. Glyph bitmaps in definitions are accepted and not drawn.

#include "classlib/core/extctrls.h"

class TButtonFlat : public TSpeedButton {
  KVR_COMPONENT(TButtonFlat)
 public:
  explicit TButtonFlat(TComponent* AOwner = nullptr);
  void SetPropertyByName(const QString& name, const QVariant& value) override;
};

#include "contracts/buttonflat.h"

KVR_REGISTER_COMPONENT(TButtonFlat)

TButtonFlat::TButtonFlat(TComponent* AOwner) : TSpeedButton(AOwner) {
  SetFlat(true);
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
}

void TButtonFlat::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("Glyph") || name == QLatin1String("Glyph.Data") ||
      name == QLatin1String("NumGlyphs") || name == QLatin1String("ParentShowHint") ||
      name == QLatin1String("GroupIndex") || name == QLatin1String("AllowAllUp") ||
      name == QLatin1String("Down") || name == QLatin1String("Style")) {
    // Bitmaps and toggle settings of existing layouts: the suite's flat buttons do not use them.
  } else {
    TSpeedButton::SetPropertyByName(name, value);
  }
}

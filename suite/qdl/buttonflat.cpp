/*
 * Sets up a speed button drawn flat, its caption beside its icon.
 */
#include "suite/qdl/buttonflat.h"

KVR_REGISTER_COMPONENT(TButtonFlat)

TButtonFlat::TButtonFlat(TComponent* AOwner, QWidget* parentWidget)
    : TSpeedButton(AOwner, parentWidget) {
  SetFlat(true);
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
}


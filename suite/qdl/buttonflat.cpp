#include "suite/qdl/buttonflat.h"

KVR_REGISTER_COMPONENT(TButtonFlat)

TButtonFlat::TButtonFlat(TComponent* AOwner) : TSpeedButton(AOwner) {
  SetFlat(true);
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
}


/*
 * Wipes the taken line with sodium_memzero, which the compiler may not optimise away, and resets
 * the framer with its offsets.
 */
#include "appserver/lineframer_p.h"

#include <sodium.h>

namespace appserver::Internal {

void LineFramer::WipeTaken() {
  if (takenEnd_ > takenStart_ && takenEnd_ <= buffer_.size())
    sodium_memzero(buffer_.data() + takenStart_, size_t(takenEnd_ - takenStart_));
}

void LineFramer::Clear() {
  buffer_ = QByteArray();
  consumed_ = scanFrom_ = takenStart_ = takenEnd_ = roomAt_ = 0;
}

}  // namespace appserver::Internal

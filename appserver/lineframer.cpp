#include "appserver/lineframer_p.h"

#include <algorithm>
#include <cstring>
#include <sodium.h>

namespace appserver::Internal {

namespace {
constexpr qsizetype kMinRoom = 4096;
constexpr qsizetype kGrowStep = 8 * 1024 * 1024;
}  // namespace

LineFramer::Next LineFramer::Take(qint64 limit) {
  const qsizetype nl = buffer_.indexOf('\n', scanFrom_);
  qsizetype length = (nl < 0 ? buffer_.size() : nl) - consumed_;
  if (length > 0 && buffer_.at(consumed_ + length - 1) == '\r') --length;
  if (length > limit) return {Status::TooLong, {}};
  if (nl < 0) {
    scanFrom_ = buffer_.size();
    if (consumed_ == buffer_.size()) {
      buffer_.resize(0);
      consumed_ = scanFrom_ = 0;
    } else if (consumed_ > 0) {
      // Moved to the front in place: the room before it would not count for the next read.
      const qsizetype rest = buffer_.size() - consumed_;
      std::memmove(buffer_.data(), buffer_.constData() + consumed_, size_t(rest));
      buffer_.resize(rest);
      scanFrom_ -= consumed_;
      consumed_ = 0;
    }
    return {Status::Partial, {}};
  }
  const qsizetype end = consumed_ + length;
  takenStart_ = consumed_;
  takenEnd_ = nl;
  Next next{Status::Line, QByteArray::fromRawData(buffer_.constData() + consumed_, end - consumed_)};
  consumed_ = scanFrom_ = nl + 1;
  return next;
}

void LineFramer::WipeTaken() {
  if (takenEnd_ > takenStart_ && takenEnd_ <= buffer_.size())
    sodium_memzero(buffer_.data() + takenStart_, size_t(takenEnd_ - takenStart_));
}

bool LineFramer::Recycle(qsizetype keep) {
  if (consumed_ != buffer_.size()) return false;
  consumed_ = scanFrom_ = 0;
  if (buffer_.capacity() > keep) {
    buffer_ = QByteArray();
    return true;
  }
  buffer_.resize(0);
  return false;
}

void LineFramer::Clear() {
  buffer_ = QByteArray();
  consumed_ = scanFrom_ = takenStart_ = takenEnd_ = roomAt_ = 0;
}

qsizetype LineFramer::CapacityToRead(qint64 limit) const {
  const qsizetype held = buffer_.size(), capacity = buffer_.capacity();
  if (capacity - held >= kMinRoom) return capacity;
  return std::max<qsizetype>(held + kMinRoom,
                             std::min<qsizetype>(held + std::clamp<qsizetype>(held, kMinRoom, kGrowStep), limit + kMinRoom));
}

std::span<char> LineFramer::Room(qsizetype max) {
  roomAt_ = buffer_.size();
  const qsizetype room = std::min<qsizetype>(max, buffer_.capacity() - roomAt_);
  buffer_.resize(roomAt_ + room);
  return {buffer_.data() + roomAt_, size_t(room)};
}

}  // namespace appserver::Internal

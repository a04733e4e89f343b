#pragma once
// The request lines of one connection, cut from the bytes read. The language: a line is
// the bytes before a "\n"; one "\r" right before the "\n" belongs to the ending (a "\r"
// anywhere else is the line's own); the limit counts neither, and is checked on the bytes
// held so far, so that a line over it is refused before the rest of it is read. Lines are
// handed out in place: the bytes stay put until the next call that changes the framer.

#include <QByteArray>
#include <QtGlobal>
#include <algorithm>
#include <cstring>
#include <span>

#include "appserver/internal_p.h"

namespace appserver::Internal {

// One buffer that a connection reads into and takes its lines from, so that the reading
// side knows nothing of line endings and the framing nothing of sockets.
class KVR_INTERNAL LineFramer {
 public:
  enum class Status {
    Line,     // `line` holds the next line, its ending dropped
    Partial,  // no whole line held: what is held was moved to the front, to read more after
    TooLong,  // the line held, whole or not, is over the limit
  };
  struct Next {
    Status status;
    QByteArray line;  // Line: a view of the buffer, valid until the framer is next changed
  };

  Next Take(qint64 limit);
  // Zeroes the bytes of the line last taken (a password is not kept in the buffer).
  void WipeTaken();
  // Once every byte is taken: back to the front; a buffer of more than `keep` is let go
  // (true then).
  bool Recycle(qsizetype keep);
  void Clear();  // forgets everything, and gives the memory back

  bool Unread() const { return consumed_ < buffer_.size(); }  // bytes held not yet taken
  qsizetype Size() const { return buffer_.size(); }
  qsizetype Capacity() const { return buffer_.capacity(); }
  // The capacity to have before the next read: the present one while 4 KiB are free,
  // otherwise as much again as is held (in steps of 4 KiB to 8 MiB), up to a line of `limit`.
  qsizetype CapacityToRead(qint64 limit) const;
  void Reserve(qsizetype capacity) { buffer_.reserve(capacity); }
  // The room after what is held, `max` bytes at most, to read into; Filled says how much came.
  std::span<char> Room(qsizetype max) {
    roomAt_ = buffer_.size();
    const qsizetype room = std::min<qsizetype>(max, buffer_.capacity() - roomAt_);
    buffer_.resize(roomAt_ + room);
    return {buffer_.data() + roomAt_, size_t(room)};
  }
  void Filled(qsizetype bytes) { buffer_.resize(roomAt_ + bytes); }

 private:
  QByteArray buffer_;
  qsizetype consumed_ = 0;  // the bytes before are taken
  qsizetype scanFrom_ = 0;  // no "\n" before this, from consumed_ on
  qsizetype takenStart_ = 0, takenEnd_ = 0;
  qsizetype roomAt_ = 0;
};

// Inline, as every request goes through these.

inline LineFramer::Next LineFramer::Take(qint64 limit) {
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
  takenStart_ = consumed_;
  takenEnd_ = nl;
  Next next{Status::Line, QByteArray::fromRawData(buffer_.constData() + consumed_, length)};
  consumed_ = scanFrom_ = nl + 1;
  return next;
}

inline bool LineFramer::Recycle(qsizetype keep) {
  if (consumed_ != buffer_.size()) return false;
  consumed_ = scanFrom_ = 0;
  if (buffer_.capacity() > keep) {
    buffer_ = QByteArray();
    return true;
  }
  buffer_.resize(0);
  return false;
}

inline qsizetype LineFramer::CapacityToRead(qint64 limit) const {
  constexpr qsizetype kMinRoom = 4096, kGrowStep = 8 * 1024 * 1024;
  const qsizetype held = buffer_.size(), capacity = buffer_.capacity();
  if (capacity - held >= kMinRoom) return capacity;
  return std::max<qsizetype>(held + kMinRoom,
                             std::min<qsizetype>(held + std::clamp<qsizetype>(held, kMinRoom, kGrowStep), limit + kMinRoom));
}

}  // namespace appserver::Internal

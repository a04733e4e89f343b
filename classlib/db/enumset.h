#pragma once
// A set of the values of a small enumeration (grid options, navigator buttons), written in
// definitions as [dgEditing, dgTitles] (see RegisterEnumSet).

#include <QString>
#include <QStringList>
#include <initializer_list>

#include <QMetaEnum>

#include "classlib/base/reflection.h"

template <class E, int Count>
class TEnumSet {
  static_assert(Count <= 32);

 public:
  constexpr TEnumSet() = default;
  constexpr TEnumSet(std::initializer_list<E> values) {
    for (E v : values) bits_ |= bit(v);
  }
  static constexpr TEnumSet All() {
    TEnumSet s;
    s.bits_ = Count == 32 ? ~0u : (1u << Count) - 1;
    return s;
  }

  constexpr bool Contains(E v) const { return (bits_ & bit(v)) != 0; }
  constexpr bool IsEmpty() const { return bits_ == 0; }
  constexpr TEnumSet& Include(E v) {
    bits_ |= bit(v);
    return *this;
  }
  constexpr TEnumSet& Exclude(E v) {
    bits_ &= ~bit(v);
    return *this;
  }
  constexpr TEnumSet With(E v) const { return TEnumSet(*this).Include(v); }
  constexpr TEnumSet Without(E v) const { return TEnumSet(*this).Exclude(v); }
  friend constexpr bool operator==(TEnumSet a, TEnumSet b) { return a.bits_ == b.bits_; }

  constexpr quint32 Bits() const { return bits_; }
  static constexpr TEnumSet FromBits(quint32 bits) {
    TEnumSet s;
    s.bits_ = bits & All().bits_;
    return s;
  }

 private:
  static constexpr quint32 bit(E v) { return 1u << static_cast<int>(v); }
  quint32 bits_ = 0;
};

// Lets definitions write a property of the set type Set, of values of the Q_ENUM E.
template <class Set, class E>
bool RegisterEnumSet() {
  RegisterSetType(QMetaType::fromType<Set>(), QMetaEnum::fromType<E>(),
                  [](quint32 bits) { return QVariant::fromValue(Set::FromBits(bits)); });
  return true;
}

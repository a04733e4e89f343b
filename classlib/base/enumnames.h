#pragma once
// Enumeration values as form definitions name them ("alClient", "taRightJustify").

#include <QString>

// The index of `name` in names[0..count): the value it names. Any other name raises
// EDefinitionError "<owner>: unknown <property> '<name>'".
int IndexOfEnumName(const QString& name, const char* const* names, int count,
                    const QString& owner, const QString& property);

// names[i] names the value i of E.
template <class E, int N>
E EnumFromName(const QString& name, const char* const (&names)[N], const QString& owner,
               const QString& property) {
  return static_cast<E>(IndexOfEnumName(name, names, N, owner, property));
}

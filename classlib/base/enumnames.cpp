/*
 * Finds an enumeration name's position by exact, case-sensitive comparison; the first match wins
 * and no match raises EDefinitionError.
 */
#include "classlib/base/enumnames.h"

#include "classlib/base/sysutils.h"

int IndexOfEnumName(const QString& name, const char* const* names, int count,
                    const QString& owner, const QString& property) {
  for (int i = 0; i < count; ++i)
    if (name == QLatin1String(names[i])) return i;
  throw EDefinitionError(QStringLiteral("%1: unknown %2 '%3'").arg(owner, property, name));
}

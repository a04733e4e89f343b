#include "suite/qdl/consiste.h"

#include <algorithm>

#include "classlib/base/sysutils.h"

namespace Consiste {

bool EmptyString(const QString& text) {
  for (const QChar c : text)
    if (c != QLatin1Char(' ')) return false;
  return true;
}

QString Ajusta(const QString& code, int width) {
  QString c = code;
  c.remove(QLatin1Char(' '));
  if (c.isEmpty()) return c;
  const bool digits = std::all_of(c.cbegin(), c.cend(), [](QChar ch) {
    return ch >= QLatin1Char('0') && ch <= QLatin1Char('9');
  });
  if (!digits) return c.toUpper();
  while (c.size() > std::max(width, 1) && c.startsWith(QLatin1Char('0'))) c.remove(0, 1);
  return c.rightJustified(width, QLatin1Char('0'));
}

QString Ajusta_Inscricao(QString& nr) {
  QString digits;
  for (const QChar c : nr)
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) digits += c;
  nr = digits;
  return nr;
}

QString PictPess(const QString& type) {
  const QString t = type.trimmed().toUpper();
  if (t == QLatin1String("J")) return QStringLiteral("99.999.999/9999-99;0;_");
  if (t == QLatin1String("F")) return QStringLiteral("999.999.999-99;0;_");
  return QString();
}

QString DateMask() {
  // Each field of the short date format takes a fixed number of digits (day and month
  // two, a year four or two); everything else is a literal, escaped when it would read
  // as a mask character.
  const QString format = FormatSettings().ShortDateFormat;
  static const QString special = QStringLiteral("!><\\LlAa09Cc#;");
  QString mask = QStringLiteral("!");
  for (int i = 0; i < format.size();) {
    const QChar c = format[i];
    int run = 1;
    while (i + run < format.size() && format[i + run] == c) ++run;
    if (c == QLatin1Char('d') || c == QLatin1Char('M')) {
      mask += QStringLiteral("99");
    } else if (c == QLatin1Char('y')) {
      mask += run >= 3 ? QStringLiteral("9999") : QStringLiteral("99");
    } else {
      for (int k = 0; k < run; ++k) {
        if (special.contains(c)) mask += QLatin1Char('\\');
        mask += c;
      }
    }
    i += run;
  }
  return mask + QStringLiteral(";1;_");
}

}  // namespace Consiste

/*
 * Keeps an ordered list of "key|text" lines and answers look-ups by scanning it from the top. Msg
 * and Contains share lookup, whose null QString means that no line matched, while an empty text
 * counts as found. SetPropertyByName replaces the whole list at once and hands names it does not
 * know to TComponent.
 */
#include "suite/qdl/qdl_msg.h"

#include <QVariantList>

namespace Qdl_msg {

TMessages::TMessages(TComponent* AOwner) : TComponent(AOwner) {}

namespace {

// The text of a line whose key is `key`, or a null QString.
QString lookup(const QStringList& lines, const QString& key) {
  const QString wanted = key.trimmed();
  if (wanted.isEmpty()) return QString();
  for (const QString& line : lines) {
    const int bar = line.indexOf(QLatin1Char('|'));
    if (bar < 0) continue;
    if (line.left(bar).trimmed().compare(wanted, Qt::CaseInsensitive) == 0) {
      const QString text = line.mid(bar + 1);
      // Null is kept for "no match", so a line such as "K|" must give an empty text that is not
      // null.
      return text.isNull() ? QStringLiteral("") : text;
    }
  }
  return QString();
}

}  // namespace

QString TMessages::Msg(const QString& key) const {
  const QString text = lookup(lines_, key);
  if (text.isNull()) return QStringLiteral("Mensagem '%1' não encontrada.").arg(key);
  return text;
}

bool TMessages::Contains(const QString& key) const { return !lookup(lines_, key).isNull(); }

void TMessages::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name.compare(QLatin1String("Messages"), Qt::CaseInsensitive) == 0 ||
      name.compare(QLatin1String("Messages.Strings"), Qt::CaseInsensitive) == 0) {
    QStringList lines;
    if (value.typeId() == QMetaType::QString) {
      // A text that ends in a line break leaves a last empty line, which has no '|' and so never
      // matches.
      lines = value.toString().split(QLatin1Char('\n'));
      for (QString& l : lines)
        if (l.endsWith(QLatin1Char('\r'))) l.chop(1);
    } else {
      for (const QVariant& v : value.toList()) lines << v.toString();
    }
    lines_ = lines;
    return;
  }
  TComponent::SetPropertyByName(name, value);
}

// Registered as "TMessages", the name form definitions use.
KVR_REGISTER_COMPONENT(TMessages)

}  // namespace Qdl_msg

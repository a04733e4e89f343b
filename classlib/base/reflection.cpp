#include "classlib/base/reflection.h"

#include <QHash>
#include <QMetaProperty>
#include <cstring>
#include <mutex>

#include "classlib/base/sysutils.h"

QStringList StringListFromVariant(const QVariant& value) {
  if (value.typeId() == QMetaType::QStringList) return value.toStringList();
  if (value.typeId() == QMetaType::QVariantList) {
    QStringList out;
    for (const QVariant& v : value.toList()) out << v.toString();
    return out;
  }
  if (value.isNull()) return {};
  return value.toString().split('\n');
}

namespace {

struct SetType {
  QMetaEnum values;
  TSetFromBits make = nullptr;
};

// Filled while the libraries load, read afterwards from any thread.
std::mutex& setTypesMutex() {
  static std::mutex m;
  return m;
}
QHash<int, SetType>& setTypes() {
  static QHash<int, SetType> s;
  return s;
}

bool isQtClass(const QMetaObject* mo) { return mo->className()[0] == 'Q'; }

// `list` is names separated by spaces.
bool listContains(const char* list, const QByteArray& name) {
  const qsizetype n = name.size();
  for (const char* p = list; *p;) {
    while (*p == ' ') ++p;
    const char* end = p;
    while (*end && *end != ' ') ++end;
    if (end - p == n && std::memcmp(p, name.constData(), size_t(n)) == 0) return true;
    p = end;
  }
  return false;
}

bool ignores(const QMetaObject* mo, const QByteArray& name) {
  for (int i = mo->classInfoOffset(); i < mo->classInfoCount(); ++i) {
    const QMetaClassInfo ci = mo->classInfo(i);
    if (std::strcmp(ci.name(), "Ignored") == 0 && listContains(ci.value(), name)) return true;
  }
  return false;
}

// The enumeration of an enum property, also for an enumeration of a namespace
// (Q_ENUM_NS), which moc does not tie to the property.
QMetaEnum enumOf(const QMetaProperty& p) {
  if (p.isEnumType()) return p.enumerator();
  const QMetaType t = p.metaType();
  const QMetaObject* scope = t.metaObject();
  if (!(t.flags() & QMetaType::IsEnumeration) || !scope) return {};
  QByteArray type(t.name());
  if (const qsizetype colons = type.lastIndexOf("::"); colons >= 0) type = type.mid(colons + 2);
  const int i = scope->indexOfEnumerator(type.constData());
  return i >= 0 ? scope->enumerator(i) : QMetaEnum();
}

[[noreturn]] void throwUnknownValue(const QString& owner, const QString& name, const QString& value) {
  throw EDefinitionError(QStringLiteral("%1: unknown %2 '%3'").arg(owner, name, value));
}

int enumValue(const QMetaEnum& e, const QString& text, const QString& owner, const QString& name) {
  bool ok = false;
  const int v = e.keyToValue(text.toLatin1().constData(), &ok);
  if (!ok) throwUnknownValue(owner, name, text);
  return v;
}

QVariant enumVariant(QMetaType t, int v) {
  QVariant out(t);
  void* d = out.data();
  switch (t.sizeOf()) {
    case 1: *static_cast<qint8*>(d) = qint8(v); break;
    case 2: *static_cast<qint16*>(d) = qint16(v); break;
    case 8: *static_cast<qint64*>(d) = v; break;
    default: *static_cast<qint32*>(d) = v; break;
  }
  return out;
}

// The definition's value in the property's type, as the hand-written setters read them.
QVariant convert(const QMetaProperty& p, const QVariant& value, const QString& owner,
                 const QString& name) {
  const QMetaType t = p.metaType();
  switch (t.id()) {
    case QMetaType::Int: return value.toInt();
    case QMetaType::UInt: return value.toUInt();
    case QMetaType::LongLong: return value.toLongLong();
    case QMetaType::Bool: return value.toBool();
    case QMetaType::Double: return value.toDouble();
    case QMetaType::QString: return value.toString();
    case QMetaType::QStringList: return StringListFromVariant(value);
    default: break;
  }
  if (const QMetaEnum e = enumOf(p); e.isValid())
    return enumVariant(t, enumValue(e, value.toString(), owner, name));
  SetType set;
  {
    const std::lock_guard lock(setTypesMutex());
    set = setTypes().value(t.id());
  }
  if (set.make) {
    quint32 bits = 0;
    for (const QString& given : StringListFromVariant(value)) {
      const QString n = given.trimmed();
      if (!n.isEmpty()) bits |= 1u << enumValue(set.values, n, owner, name);
    }
    return set.make(bits);
  }
  return value;
}

// What a name is in a chain: a property (its index in the leaf), ignored, or unknown.
struct Resolved {
  Internal::TWriteResult kind = Internal::TWriteResult::NotFound;
  int index = -1;
};

Resolved resolveName(const QMetaObject* leaf, const QByteArray& key, bool listOnly) {
  const int index = leaf->indexOfProperty(key.constData());
  for (const QMetaObject* mo = leaf; mo && !isQtClass(mo); mo = mo->superClass()) {
    if (index >= mo->propertyOffset()) {
      if (listOnly && leaf->property(index).metaType().id() != QMetaType::QStringList) return {};
      return {Internal::TWriteResult::Written, index};
    }
    if (!listOnly && ignores(mo, key)) return {Internal::TWriteResult::Ignored, -1};
  }
  return {};
}

Resolved resolve(const QMetaObject* leaf, const QString& name) {
  // A form sets its few hundred names many times over: each is looked up once per class
  // and thread.
  thread_local QHash<std::pair<const QMetaObject*, QString>, Resolved> cache;
  const auto key = std::make_pair(leaf, name);
  if (const auto it = cache.constFind(key); it != cache.constEnd()) return *it;
  const QByteArray latin = name.toLatin1();
  Resolved r = resolveName(leaf, latin, false);
  // "Items.Strings" is the definition's name for the list Items.
  static const QByteArray strings = QByteArrayLiteral(".Strings");
  if (r.kind == Internal::TWriteResult::NotFound && latin.endsWith(strings))
    r = resolveName(leaf, latin.chopped(strings.size()), true);
  cache.insert(key, r);
  return r;
}

}  // namespace

void RegisterSetType(QMetaType set, QMetaEnum values, TSetFromBits make) {
  const std::lock_guard lock(setTypesMutex());
  setTypes().insert(set.id(), SetType{values, make});
}

namespace Internal {

TWriteResult WriteDefinitionProperty(const QMetaObject* leaf, void* target, bool gadget,
                                     const QString& name, const QVariant& value,
                                     const QString& owner, const QString& label) {
  const Resolved r = resolve(leaf, name);
  if (r.kind != TWriteResult::Written) return r.kind;
  const QString& shown = label.isEmpty() ? name : label;
  const QMetaProperty p = leaf->property(r.index);
  QVariant v = convert(p, value, owner, shown);
  const bool written = gadget ? p.writeOnGadget(target, std::move(v))
                              : p.write(static_cast<QObject*>(target), std::move(v));
  if (!written) throw EDefinitionError(QStringLiteral("%1: bad value for %2").arg(owner, shown));
  return TWriteResult::Written;
}

}  // namespace Internal

/*
 * Turns a name and a value from a form definition into a write on a Qt property.
 * WriteDefinitionProperty has resolve look the name up in two chains of classes, the first before
 * the second, and remembers the result per thread. The value is then converted to the property's
 * type and written to the object of the chain that held the name. Set types come from a table
 * shared by all threads under a mutex, which RegisterSetType fills and the lookup consults.
 */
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
  // No value gives an empty list, but an empty text that is not null gives a list of one empty
  // string. Other text is cut at line breaks: "a\nb" gives a and b.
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
  // Whole words are compared, length first, so "Tab" does not match an entry "TabOrder".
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
  // Starts at the class's own entries, leaving out inherited ones, because resolveName asks each
  // class in turn.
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
  // indexOfEnumerator wants the bare name, so "Ns::Kind" is cut to "Kind".
  if (const qsizetype colons = type.lastIndexOf("::"); colons >= 0) type = type.mid(colons + 2);
  const int i = scope->indexOfEnumerator(type.constData());
  return i >= 0 ? scope->enumerator(i) : QMetaEnum();
}

[[noreturn]] void throwUnknownValue(const QString& owner, const QString& name, const QString& value) {
  throw EDefinitionError(QStringLiteral("%1: unknown %2 '%3'").arg(owner, name, value));
}

int enumValue(const QMetaEnum& e, const QString& text, const QString& owner, const QString& name) {
  bool ok = false;
  // Success is read from ok and not from the value, since -1 can also be the value of an
  // enumerator.
  const int v = e.keyToValue(text.toLatin1().constData(), &ok);
  if (!ok) throwUnknownValue(owner, name, text);
  return v;
}

// Builds a variant of the enumeration's own type and stores the number in it at that type's width.
// Writing four bytes for an enumeration of one byte would overrun its value.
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

// A property found for a name, with what its value needs.
struct Resolved {
  // Written here means that a property was found; the write itself comes later and can still fail.
  Internal::TWriteResult kind = Internal::TWriteResult::NotFound;
  int chain = 0;  // which of the two chains holds it
  QMetaProperty property;
  QMetaEnum values;               // of an enumeration, or of a set's values
  TSetFromBits makeSet = nullptr;  // a set
};

// The definition's value in the property's type, as the hand-written setters read them.
QVariant convert(const Resolved& r, const QVariant& value, const QString& owner,
                 const QString& name) {
  const QMetaType t = r.property.metaType();
  switch (t.id()) {
    // The numeric cases ignore conversion failure, so text that is not a number becomes 0.
    case QMetaType::Int: return value.toInt();
    case QMetaType::UInt: return value.toUInt();
    case QMetaType::LongLong: return value.toLongLong();
    case QMetaType::Bool: return value.toBool();
    case QMetaType::Double: return value.toDouble();
    case QMetaType::QString: return value.toString();
    case QMetaType::QStringList: return StringListFromVariant(value);
    default: break;
  }
  // Sets are tested before plain enumerations because values is valid for both. Each name sets the
  // bit of its value: names with values 0 and 2 give 1 + 4 = 5. Values must lie in 0 to 31 to fit
  // the mask, and an empty list gives an empty set.
  if (r.makeSet) {
    quint32 bits = 0;
    for (const QString& given : StringListFromVariant(value)) {
      const QString n = given.trimmed();
      if (!n.isEmpty()) bits |= 1u << enumValue(r.values, n, owner, name);
    }
    return r.makeSet(bits);
  }
  if (r.values.isValid()) return enumVariant(t, enumValue(r.values, value.toString(), owner, name));
  // Other types go through unchanged, and the property's write decides whether it can convert
  // them.
  return value;
}

Resolved resolveName(const QMetaObject* leaf, const QByteArray& key, bool listOnly) {
  Resolved r;
  const int index = leaf->indexOfProperty(key.constData());
  for (const QMetaObject* mo = leaf; mo && !isQtClass(mo); mo = mo->superClass()) {
    // Property indexes count the inherited ones first, so the class that declares the property is
    // the first on the way down whose offset does not exceed the index. With offsets 10 for the
    // leaf and 6 for its base, index 7 belongs to the base. An unknown name has index -1 and
    // passes no class.
    if (index >= mo->propertyOffset()) {
      r.property = leaf->property(index);
      const QMetaType t = r.property.metaType();
      if (listOnly && t.id() != QMetaType::QStringList) return {};
      r.kind = Internal::TWriteResult::Written;
      r.values = enumOf(r.property);
      const std::lock_guard lock(setTypesMutex());
      if (const auto it = setTypes().constFind(t.id()); it != setTypes().constEnd()) {
        r.values = it->values;
        r.makeSet = it->make;
      }
      return r;
    }
    // Each class is asked for both before its base, so a derived class can ignore a name that its
    // base declares as a property. Within one class the property wins.
    if (!listOnly && ignores(mo, key)) {
      r.kind = Internal::TWriteResult::Ignored;
      return r;
    }
  }
  return r;
}

Resolved resolveIn(const QMetaObject* leaf, const QByteArray& latin) {
  if (!leaf) return {};
  Resolved r = resolveName(leaf, latin, false);
  // "Items.Strings" is the definition's name for the list Items.
  static const QByteArray strings = QByteArrayLiteral(".Strings");
  // The full name is tried first, so a class can declare or ignore "Items.Strings" as such. The
  // shortened name is accepted only for a QStringList property.
  if (r.kind == Internal::TWriteResult::NotFound && latin.endsWith(strings))
    r = resolveName(leaf, latin.chopped(strings.size()), true);
  return r;
}

struct CacheKey {
  const QMetaObject* first;
  const QMetaObject* second;
  QString name;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
  friend size_t qHash(const CacheKey& k, size_t seed = 0) {
    return qHashMulti(seed, k.first, k.second, k.name);
  }
};

// The reference points into this thread's cache and holds only until another name is added to it.
// Names not found or ignored are remembered too.
const Resolved& resolve(const QMetaObject* first, const QMetaObject* second, const QString& name) {
  // A form sets its few hundred names many times over: each is looked up once per pair of
  // classes and thread.
  thread_local QHash<CacheKey, Resolved> cache;
  CacheKey key{first, second, name};
  if (const auto it = cache.constFind(key); it != cache.constEnd()) return *it;
  const QByteArray latin = name.toLatin1();
  Resolved r = resolveIn(first, latin);
  // A name the first chain ignores ends the search; the second is tried only when the first does
  // not know it.
  if (r.kind == Internal::TWriteResult::NotFound) {
    r = resolveIn(second, latin);
    r.chain = 1;
  }
  return *cache.insert(std::move(key), std::move(r));
}

}  // namespace

// Must run before a property of this set type is first looked up, because a cached result keeps
// the lack of a maker. Registering the same type again replaces its entry.
void RegisterSetType(QMetaType set, QMetaEnum values, TSetFromBits make) {
  const std::lock_guard lock(setTypesMutex());
  setTypes().insert(set.id(), SetType{values, make});
}

namespace Internal {

TWriteResult WriteDefinitionProperty(const TReflected& first, const TReflected& second,
                                     const QString& name, const QVariant& value,
                                     const QString& owner, const QString& label) {
  const Resolved& r = resolve(first.leaf, second.leaf, name);
  if (r.kind != TWriteResult::Written) return r.kind;
  const TReflected& on = r.chain == 0 ? first : second;
  // The label serves only the error messages; the lookup has already used the name.
  const QString& shown = label.isEmpty() ? name : label;
  QVariant v = convert(r, value, owner, shown);
  const bool written = on.gadget ? r.property.writeOnGadget(on.target, std::move(v))
                                 : r.property.write(static_cast<QObject*>(on.target), std::move(v));
  // The write reports false when the property is read-only or its type cannot take the value.
  if (!written) throw EDefinitionError(QStringLiteral("%1: bad value for %2").arg(owner, shown));
  return TWriteResult::Written;
}

}  // namespace Internal

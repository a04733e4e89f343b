#pragma once
// Definition names written through Qt's meta-object system, as Qt's own form loader does.
//
// A component declares what a definition may set with Q_PROPERTY (named as the definition
// names it: "Caption", "TabOrder") and its enumerations with Q_ENUM/Q_ENUM_NS. The names a
// definition may give without effect go in the class's Q_CLASSINFO("Ignored", "A B C").
// Compound names (Font.*, colours, component references, Columns) stay hand written in
// the class's SetPropertyByName, before it calls its base.
//
// A control is `class TLabel : public QLabel, public TControl`: moc takes the first base
// as the superclass, so one meta-object cannot chain both sides. The widget classes carry
// Q_OBJECT for their own names and the TComponent side a Q_GADGET chain
// (TComponent > TControl > TWinControl); a lookup walks the widget's classes down to the
// first of Qt's own, then the gadget chain.

#include <QMetaEnum>
#include <QMetaObject>
#include <QString>
#include <QStringList>
#include <QVariant>

// A definition value that is a list of texts: ('a' 'b'), [a, b] or one text.
QStringList StringListFromVariant(const QVariant& value);

// Sets of enumeration values (TEnumSet) are written from [a, b]: the set's type is
// registered with its values' enumeration and a maker from the values' bits.
using TSetFromBits = QVariant (*)(quint32 bits);
void RegisterSetType(QMetaType set, QMetaEnum values, TSetFromBits make);

namespace Internal {
// The outcome of looking a name up.
enum class TWriteResult { NotFound, Written, Ignored };
// A chain of classes to look names up in: its most derived meta-object and the object to
// write, a QObject or (when `gadget`) a gadget. A chain ends at the first of Qt's own
// classes: their lowercase properties are not the definition's.
struct TReflected {
  const QMetaObject* leaf = nullptr;
  void* target = nullptr;
  bool gadget = false;
};
// Looks `name` up in `first`, then in `second`, and writes `value`. Errors name `owner`
// and the property as `label` (its name when empty).
TWriteResult WriteDefinitionProperty(const TReflected& first, const TReflected& second,
                                     const QString& name, const QVariant& value,
                                     const QString& owner, const QString& label = {});
}  // namespace Internal

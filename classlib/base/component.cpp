/*
 * Keeps the ownership tree of components and, beside each owner's list in creation order, a hash
 * that finds the first component of a name without scanning. A component joins its owner's list in
 * its constructor, still nameless, and enters the hash through SetName; destruction and renaming
 * call reindex so that list and hash agree. Definition values go from SetPropertyByName to the
 * reflection code, and references between components go through FindSibling. Classes are made by
 * name from a separate process-wide table. What a definition gets wrong is raised as
 * EDefinitionError.
 */
#include "classlib/base/component.h"

#include <algorithm>

TComponent::TComponent(TComponent* AOwner) : owner_(AOwner) {
  if (owner_) owner_->insertOwned(this);
}

TComponent::~TComponent() {
  // The children go first, while this component is still on its owner's list. removeOwned reads
  // name_, which is still alive in the destructor's body.
  DestroyComponents();
  if (owner_) owner_->removeOwned(this);
}

namespace {

// As QString::compare without case folds a character; names are nearly always ASCII.
char16_t folded(char16_t c) noexcept {
  if (c < 0x80) return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
  return char16_t(QChar::toCaseFolded(c));
}

}  // namespace

// Names that compare equal must hash equal, so each character is folded before it is mixed in.
// With seed 0, "Ab" and "aB" both give 97 * 31 + 98 = 3105.
size_t qHash(const TComponent::NameKey& key, size_t seed) noexcept {
  // With no folded copy made.
  size_t h = seed;
  for (const QChar c : key.text) h = h * 31 + folded(c.unicode());
  return h;
}

bool operator==(const TComponent::NameKey& a, const TComponent::NameKey& b) noexcept {
  const qsizetype n = a.text.size();
  if (n != b.text.size()) return false;
  const QChar* x = a.text.constData();
  const QChar* y = b.text.constData();
  for (qsizetype i = 0; i < n; ++i) {
    if (x[i] == y[i]) continue;
    // A character outside ASCII may fold to an ASCII one, so one such character on either side
    // hands the whole comparison to Qt.
    if (x[i].unicode() >= 0x80 || y[i].unicode() >= 0x80)
      return a.text.compare(b.text, Qt::CaseInsensitive) == 0;
    if (folded(x[i].unicode()) != folded(y[i].unicode())) return false;
  }
  return true;
}

void TComponent::DestroyComponents() {
  // Newest first, so that later ones may refer to earlier ones.
  while (!owned_.empty()) {
    TComponent* c = owned_.back();
    owned_.pop_back();
    // With no owner left, c's destructor does not call removeOwned on this list. The hash is
    // therefore put right here, before c is deleted.
    c->owner_ = nullptr;
    if (!c->name_.isEmpty()) {
      if (byName_.value(NameKey{c->name_}) == c) reindex(c->name_);
    }
    delete c;
  }
}

void TComponent::SetName(const QString& name) {
  const QString old = name_;
  name_ = name;
  // A change of case alone leaves the key as it was, so the owner's hash needs no update.
  if (!owner_ || old.compare(name, Qt::CaseInsensitive) == 0) return;
  if (!old.isEmpty()) {
    // name_ already holds the new name, so the scan in reindex passes this component by and gives
    // the old name to the next one that bears it, or drops the key.
    if (owner_->byName_.value(NameKey{old}) == this) owner_->reindex(old);
  }
  if (!name.isEmpty()) {
    const auto it = owner_->byName_.constFind(NameKey{name});
    if (it == owner_->byName_.constEnd()) owner_->byName_.insert(NameKey{name}, this);
    else if (*it != this) owner_->reindex(name);  // the first in creation order keeps the name
  }
}

TComponent* TComponent::FindComponent(const QString& name) const {
  return name.isEmpty() ? nullptr : byName_.value(NameKey{name});
}

// Expects owned_ and the names to be up to date already: callers take a component off the list or
// rename it first.
void TComponent::reindex(const QString& name) {
  for (TComponent* c : owned_) {
    if (!c->name_.isEmpty() && c->name_.compare(name, Qt::CaseInsensitive) == 0) {
      byName_.insert(NameKey{name}, c);
      return;
    }
  }
  byName_.remove(NameKey{name});
}

void TComponent::SetPropertyByName(const QString& name, const QVariant& value) {
  Internal::TReflected object;
  if (QObject* o = ReflectedObject()) object = {o->metaObject(), o, false};
  // The gadget chain is single inheritance from TObject, which sits at its start.
  const Internal::TReflected gadget{ComponentMetaObject(), this, true};
  // An ignored name counts as success and has no effect; only a name that neither chain knows
  // raises. Without a reflected object the first chain is empty and the gadget chain alone is
  // searched.
  if (Internal::WriteDefinitionProperty(object, gadget, name, value, Name()) ==
      Internal::TWriteResult::NotFound)
    throwUnknownProperty(name);
}

void TComponent::BindEvent(const QString& event, const std::any&) {
  throw EDefinitionError(
      QStringLiteral("%1 (%2) has no event '%3'").arg(Name(), ClassName(), event));
}

void TComponent::SetParentComponent(TComponent* parent) {
  throw EDefinitionError(QStringLiteral("%1 (%2) cannot be placed inside %3 (%4)")
                             .arg(Name(), ClassName(), parent ? parent->Name() : QString(),
                                  parent ? parent->ClassName() : QString()));
}

TComponent* TComponent::FindSibling(const QString& name) const {
  const TComponent* root = owner_ ? owner_ : this;
  // "qryFilial.Query": a component owned by a sibling.
  if (const qsizetype dot = name.indexOf('.'); dot > 0) {
    // The head is resolved by the plain rules below and raises if missing, so c is not null when
    // the loop starts. For "a.b.c" the head is a, then b is sought in a and c in b.
    TComponent* head = FindSibling(name.left(dot));
    TComponent* c = head;
    for (const QString& part : name.mid(dot + 1).split('.')) {
      c = c->FindComponent(part);
      if (!c) break;
    }
    if (c) return c;
    throw EDefinitionError(QStringLiteral("%1: component '%2' not found").arg(Name(), name));
  }
  // A form's own properties name its own components, not its owner's (the application).
  if (TComponent* c = FindComponent(name)) return c;
  if (TComponent* c = root->FindComponent(name)) return c;
  // The root is not in its own list of owned components, so a reference to it by name needs this
  // separate test.
  if (root->name_.compare(name, Qt::CaseInsensitive) == 0) return const_cast<TComponent*>(root);
  throw EDefinitionError(QStringLiteral("%1: component '%2' not found").arg(Name(), name));
}

void TComponent::throwUnknownProperty(const QString& name) const {
  throw EDefinitionError(
      QStringLiteral("%1 (%2) has no property '%3'").arg(Name(), ClassName(), name));
}

void TComponent::throwWrongHandler(const QString& event) const {
  throw EDefinitionError(
      QStringLiteral("%1 (%2): the handler bound to '%3' has the wrong signature")
          .arg(Name(), ClassName(), event));
}

void TComponent::insertOwned(TComponent* c) {
  owned_.push_back(c);
  if (!c->name_.isEmpty()) {
    if (!byName_.contains(NameKey{c->name_})) byName_.insert(NameKey{c->name_}, c);
  }
}

void TComponent::removeOwned(TComponent* c) {
  // The component leaves the list before reindex runs, or the scan could find it again and keep a
  // pointer to it in the hash.
  owned_.erase(std::remove(owned_.begin(), owned_.end(), c), owned_.end());
  if (!c->name_.isEmpty()) {
    if (byName_.value(NameKey{c->name_}) == c) reindex(c->name_);
  }
}

namespace {
// A static inside a function is built on first use, so classes that register while static objects
// are being initialised find the map ready, whatever the order of the source files.
std::map<QString, TComponentRegistry::Factory>& registry() {
  static std::map<QString, TComponentRegistry::Factory> r;
  return r;
}
}  // namespace

// Registering a class name again replaces its factory. Unlike component names, class names are
// matched with case.
void TComponentRegistry::Register(const QString& className, Factory factory) {
  registry()[className] = std::move(factory);
}

bool TComponentRegistry::Contains(const QString& className) {
  return registry().count(className) != 0;
}

TComponent* TComponentRegistry::Create(const QString& className, TComponent* owner,
                                       QWidget* parentWidget) {
  const auto it = registry().find(className);
  if (it == registry().end())
    throw EDefinitionError(QStringLiteral("unknown component class '%1'").arg(className));
  return it->second(owner, parentWidget);
}

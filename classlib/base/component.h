#pragma once
// The component model: named components owned by a form, created by class name,
// configured by property name and wired to handlers by event name.

#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>
#include <any>
#include <functional>
#include <map>
#include <type_traits>
#include <vector>

#include "classlib/base/reflection.h"
#include "classlib/base/sysutils.h"

// A class of a library's own that the library does not export.
#define KVR_INTERNAL __attribute__((visibility("hidden")))

class QWidget;

// Root of the component model. Controls derive from their Qt widget and from TComponent,
// so a control is both a QWidget and a TObject; Sender arguments are TObject pointers.
class TObject {
  Q_GADGET  // the root of the components' gadget chain (moc chains a gadget to its first base)

 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
};
class TComponent;

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TKeyPressEvent = std::function<void(TObject* Sender, QChar& Key)>;

// Every concrete component class names itself with KVR_COMPONENT(TClass) in its body.
// A component that is also a QWidget is owned twice over: whichever of its owner and its
// Qt parent deletes it first, its destructor takes it off the other's books.
class TComponent : public TObject {
  Q_GADGET
  Q_PROPERTY(QString Name READ Name WRITE SetName)
  Q_PROPERTY(int Tag MEMBER Tag)

 public:
  // The owner deletes the component; nullptr leaves it to the caller.
  explicit TComponent(TComponent* AOwner = nullptr);
  ~TComponent() override;

  QString Name() const { return name_; }
  virtual void SetName(const QString& name);  // widgets also set their objectName
  TComponent* Owner() const { return owner_; }
  virtual QString ClassName() const { return QStringLiteral("TComponent"); }

  int Tag = 0;

  // Components owned by this one, in creation order.
  int ComponentCount() const { return static_cast<int>(owned_.size()); }
  TComponent* Components(int index) const { return owned_.at(index); }
  TComponent* FindComponent(const QString& name) const;  // case-insensitive, like the suite
  // Deletes the owned components now, newest first (the destructor does it otherwise).
  void DestroyComponents();

  // --- Form definitions ---------------------------------------------------------------
  // A property value is a QVariant: text, number, boolean, a list (QVariantList) or a
  // nested set (QVariantMap). A reference to another component is its name as text,
  // resolved with FindSibling(). Unknown names raise EDefinitionError naming them.
  // The names are looked up by reflection (see reflection.h); an override handles only
  // its compound names and passes the others on.
  virtual void SetPropertyByName(const QString& name, const QVariant& value);
  // The QObject whose own classes' properties the definition sets (a control's widget).
  virtual QObject* ReflectedObject() const { return nullptr; }
  // The most derived gadget of the component side; each Q_GADGET class says KVR_GADGET.
  virtual const QMetaObject* ComponentMetaObject() const { return &staticMetaObject; }
  // Binds an event to a handler from the form's method table. The handler is a
  // std::function of the event's type inside std::any (see BindHandler).
  virtual void BindEvent(const QString& event, const std::any& handler);
  // Places this component inside another one of the definition (a control inside a
  // panel, a field inside its dataset). The default refuses.
  virtual void SetParentComponent(TComponent* parent);
  // Called once every component of the definition has its properties and events.
  virtual void Loaded() {}

 protected:
  // The component named `name` among the owner's components; "a.b" names the component
  // b owned by the sibling a. Raises EDefinitionError.
  TComponent* FindSibling(const QString& name) const;
  template <class T>
  T* FindSiblingAs(const QString& name) const {
    if (name.isEmpty()) return nullptr;
    auto* c = dynamic_cast<T*>(FindSibling(name));
    if (!c)
      throw EDefinitionError(QStringLiteral("%1: '%2' is not of the expected class").arg(Name(), name));
    return c;
  }
  // Stores a handler of the event's exact type or raises EDefinitionError.
  template <class F>
  void BindHandler(F& slot, const std::any& handler, const QString& event) {
    if (const F* f = std::any_cast<F>(&handler)) {
      slot = *f;
      return;
    }
    throwWrongHandler(event);
  }
  [[noreturn]] void throwUnknownProperty(const QString& name) const;
  [[noreturn]] void throwWrongHandler(const QString& event) const;

 private:
  void insertOwned(TComponent* c);
  void removeOwned(TComponent* c);
  // A component's name as a key that ignores case.
  struct NameKey {
    QString text;
  };
  friend bool operator==(const NameKey& a, const NameKey& b) noexcept;  // without case
  friend size_t qHash(const NameKey& key, size_t seed) noexcept;
  // The first owned component of that name (whatever its case), from the owned list.
  void reindex(const QString& name);

  QString name_;
  TComponent* owner_ = nullptr;
  std::vector<TComponent*> owned_;
  // Owned components by name without case, the first of each name in creation order: a form
  // looks its hundred components up by name many times while it is created.
  QHash<NameKey, TComponent*> byName_;
};

// Creates components by class name for form definitions. Each class registers itself
// once, from its library's source: KVR_REGISTER_COMPONENT(TPanel).
class TComponentRegistry {
 public:
  // A control whose class takes a parent widget (TClass(owner, parentWidget)) is made in
  // the widget its definition places it in, rather than as a window moved there afterwards:
  // Qt would resolve the font and palette of it and its inner widgets a second time.
  using Factory = std::function<TComponent*(TComponent* owner, QWidget* parentWidget)>;
  static void Register(const QString& className, Factory factory);
  static bool Contains(const QString& className);
  // Raises EDefinitionError naming the class when it is unknown.
  static TComponent* Create(const QString& className, TComponent* owner,
                            QWidget* parentWidget = nullptr);
};

#define KVR_COMPONENT(Class) \
 public:                       \
  QString ClassName() const override { return QStringLiteral(#Class); }

#define KVR_GADGET \
 public:            \
  const QMetaObject* ComponentMetaObject() const override { return &staticMetaObject; }

namespace Internal {
template <class Class>
TComponent* NewComponent(TComponent* owner, QWidget* parentWidget) {
  if constexpr (std::is_constructible_v<Class, TComponent*, QWidget*>)
    return new Class(owner, parentWidget);
  else
    return new Class(owner);
}
}  // namespace Internal

#define KVR_REGISTER_COMPONENT(Class)                                                    \
  namespace {                                                                            \
  const bool kvrRegistered_##Class =                                                     \
      (TComponentRegistry::Register(QStringLiteral(#Class), &Internal::NewComponent<Class>), \
       true);                                                                            \
  }

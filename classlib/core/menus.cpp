/*
 * Wraps Qt menus as components: a TMenuItem drives one QAction, and a menu bar, popup or submenu
 * displays it. A child sits both in its parent's items_ list and in the parent's Qt menu; Add()
 * and detach() change the two together, and parent_ points back to the holder. Parents do not own
 * their items: the destructors only cut the links, so either side can go first.
 * SetParentComponent() builds the tree through Add(), and Loaded() then ties the bar and the
 * shortcuts to the owner.
 */
#include "classlib/core/menus.h"

#include <QHash>
#include <algorithm>

#include "classlib/core/forms.h"

KVR_REGISTER_COMPONENT(TMainMenu)
KVR_REGISTER_COMPONENT(TPopupMenu)
KVR_REGISTER_COMPONENT(TMenuItem)

QKeySequence ShortCutFromVariant(const QVariant& value) {
  if (value.typeId() == QMetaType::QString) {
    const QString s = value.toString();
    bool isNumber = false;
    const int n = s.toInt(&isNumber);
    // Text holding a whole number is the numeric form: "16467" is 0x4053, so Ctrl (0x4000) plus
    // 0x53, the letter S.
    if (!isNumber) {
      // Parsing the text is most of a menu's reading; each form's few shortcuts repeat.
      thread_local QHash<QString, QKeySequence> parsed;
      const auto it = parsed.constFind(s);
      return it != parsed.constEnd() ? *it : *parsed.insert(s, QKeySequence(s));
    }
    // The int arrives as a non-string variant, so the recursion ends after one step.
    return ShortCutFromVariant(n);
  }
  const int v = value.toInt();
  if (v == 0) return {};
  int mods = 0;
  if (v & 0x2000) mods |= Qt::SHIFT;
  if (v & 0x4000) mods |= Qt::CTRL;
  if (v & 0x8000) mods |= Qt::ALT;
  const int vk = v & 0xFF;
  int key = 0;
  // Digits and capital letters have the same codes in Qt and pass unchanged. Function keys shift
  // as a block: 0x74 gives Key_F1 + 4, which is F5.
  if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z'))
    key = vk;
  else if (vk >= 0x70 && vk <= 0x87)
    key = Qt::Key_F1 + (vk - 0x70);
  else {
    switch (vk) {
      case 0x08: key = Qt::Key_Backspace; break;
      case 0x09: key = Qt::Key_Tab; break;
      case 0x0D: key = Qt::Key_Return; break;
      case 0x1B: key = Qt::Key_Escape; break;
      case 0x20: key = Qt::Key_Space; break;
      case 0x21: key = Qt::Key_PageUp; break;
      case 0x22: key = Qt::Key_PageDown; break;
      case 0x23: key = Qt::Key_End; break;
      case 0x24: key = Qt::Key_Home; break;
      case 0x25: key = Qt::Key_Left; break;
      case 0x26: key = Qt::Key_Up; break;
      case 0x27: key = Qt::Key_Right; break;
      case 0x28: key = Qt::Key_Down; break;
      case 0x2D: key = Qt::Key_Insert; break;
      case 0x2E: key = Qt::Key_Delete; break;
      // An unlisted key code gives an empty sequence even when modifier bits are set.
      default: return {};
    }
  }
  return QKeySequence(mods | key);
}

// ---- TMenu -----------------------------------------------------------------------------

TMenu::TMenu(TComponent* AOwner) : TComponent(AOwner) {}

TMenu::~TMenu() {
  // An item that outlives the menu would otherwise reach into it from detach().
  for (TMenuItem* i : items_) i->parent_ = nullptr;
}

void TMenu::Add(TMenuItem* item) {
  // Detaching first keeps an item in one list at most; adding it again to the same menu moves it
  // to the end.
  item->detach();
  items_.push_back(item);
  item->parent_ = this;
  if (QWidget* w = MenuWidget()) w->addAction(item->Action());
}

void TMenu::Remove(TMenuItem* item) {
  if (item->parent_ == this) item->detach();
}

TMainMenu::TMainMenu(TComponent* AOwner) : TMenu(AOwner), bar_(new QMenuBar) {}

TMainMenu::~TMainMenu() {
  // If the form has already destroyed the bar, the QPointer is null and the delete does nothing.
  delete bar_.data();
}

void TMainMenu::Loaded() {
  if (auto* f = dynamic_cast<TForm*>(Owner())) f->SetMenu(this);
}

TPopupMenu::TPopupMenu(TComponent* AOwner) : TMenu(AOwner), menu_(std::make_unique<QMenu>()) {
  // aboutToShow comes before the menu is displayed, so OnPopup can still change the items.
  QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] {
    if (OnPopup) SafeCall([this] { OnPopup(this); });
  });
}

void TPopupMenu::Popup(int x, int y) { menu_->popup(QPoint(x, y)); }

void TPopupMenu::BindEvent(const QString& event, const std::any& handler) {
  if (event == QLatin1String("OnPopup"))
    BindHandler(OnPopup, handler, event);
  else
    TComponent::BindEvent(event, handler);
}

// ---- TMenuItem -------------------------------------------------------------------------

TMenuItem::TMenuItem(TComponent* AOwner) : TComponent(AOwner), action_(std::make_unique<QAction>()) {
  QObject::connect(action_.get(), &QAction::triggered, action_.get(), [this] {
    if (OnClick) SafeCall([this] { OnClick(this); });
  });
}

TMenuItem::~TMenuItem() {
  for (TMenuItem* i : items_) i->parent_ = nullptr;
  detach();
  // subMenu_ is declared after action_ and so is destroyed first; the action lets go of it
  // beforehand.
  action_->setMenu(static_cast<QMenu*>(nullptr));
}

void TMenuItem::detach() {
  if (!parent_) return;
  if (auto* m = dynamic_cast<TMenu*>(parent_)) {
    m->items_.erase(std::remove(m->items_.begin(), m->items_.end(), this), m->items_.end());
    if (QWidget* w = m->MenuWidget()) w->removeAction(action_.get());
  } else if (auto* p = dynamic_cast<TMenuItem*>(parent_)) {
    p->items_.erase(std::remove(p->items_.begin(), p->items_.end(), this), p->items_.end());
    // Tests the field, because calling subMenu() would create a menu just to remove from it.
    if (p->subMenu_) p->subMenu_->removeAction(action_.get());
  }
  parent_ = nullptr;
}

// Created with the first child, since an action that has a menu opens it instead of acting as a
// plain command.
QMenu* TMenuItem::subMenu() {
  if (!subMenu_) {
    subMenu_ = std::make_unique<QMenu>();
    action_->setMenu(subMenu_.get());
  }
  return subMenu_.get();
}

void TMenuItem::Add(TMenuItem* item) {
  item->detach();
  items_.push_back(item);
  item->parent_ = this;
  subMenu()->addAction(item->Action());
}

void TMenuItem::Remove(TMenuItem* item) {
  if (item->parent_ == this) item->detach();
}

QString TMenuItem::Caption() const { return action_->isSeparator() ? QStringLiteral("-") : action_->text(); }
void TMenuItem::SetCaption(const QString& c) {
  action_->setSeparator(c == QLatin1String("-"));
  action_->setText(c);
}
bool TMenuItem::Enabled() const { return action_->isEnabled(); }
void TMenuItem::SetEnabled(bool v) { action_->setEnabled(v); }
bool TMenuItem::Visible() const { return action_->isVisible(); }
void TMenuItem::SetVisible(bool v) { action_->setVisible(v); }
bool TMenuItem::Checked() const { return action_->isChecked(); }
void TMenuItem::SetChecked(bool v) {
  // Qt shows a check mark only on a checkable action. The item stays checkable after
  // SetChecked(false).
  action_->setCheckable(true);
  action_->setChecked(v);
}
QKeySequence TMenuItem::ShortCut() const { return action_->shortcut(); }
void TMenuItem::SetShortCut(const QKeySequence& k) { action_->setShortcut(k); }
QString TMenuItem::Hint() const { return action_->statusTip(); }
void TMenuItem::SetHint(const QString& h) { action_->setStatusTip(h); }

void TMenuItem::Click() {
  if (OnClick) OnClick(this);
}

void TMenuItem::SetPropertyByName(const QString& name, const QVariant& value) {
  // ShortCut is no Q_PROPERTY: its value may be a number or text, so it is converted here.
  if (name == QLatin1String("ShortCut")) SetShortCut(ShortCutFromVariant(value));
  else TComponent::SetPropertyByName(name, value);
}

void TMenuItem::BindEvent(const QString& event, const std::any& handler) {
  if (event == QLatin1String("OnClick"))
    BindHandler(OnClick, handler, event);
  else
    TComponent::BindEvent(event, handler);
}

void TMenuItem::SetParentComponent(TComponent* parent) {
  if (auto* m = dynamic_cast<TMenu*>(parent))
    m->Add(this);
  else if (auto* i = dynamic_cast<TMenuItem*>(parent))
    i->Add(this);
  else
    TComponent::SetParentComponent(parent);
}

void TMenuItem::Loaded() {
  // Shortcuts work while the form's window is active, the menu closed.
  if (auto* w = dynamic_cast<QWidget*>(Owner())) {
    action_->setShortcutContext(Qt::WindowShortcut);
    w->addAction(action_.get());
  }
}

/*
 * Implements the part of a control that sits beside its Qt widget: parent links, bounds, colours,
 * fonts, focus, key handlers and alignment. Constructors enter the widget in a shared map, through
 * which FromWidget leads from Qt back to the control. SetParent ties the pieces together: it
 * updates the parent's child list, moves the widget into the parent's client widget and has the
 * parent realign. Realign holds back while the form loads, and afterwards runs on changes to
 * aligned children and on resizes of the client widget. Definitions reach the same setters by name
 * through SetPropertyByName and BindEvent.
 */
#include "classlib/core/controls.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QEvent>
#include <QHash>
#include <QKeyEvent>
#include <QMenu>
#include <QPalette>
#include <algorithm>

#include "classlib/core/forms.h"
#include "classlib/core/menus.h"

namespace {

// Filled by TControl's constructor and emptied by its destructor, so an entry lasts exactly as
// long as its control. Being a local static, it is ready even for a control created during static
// initialisation.
QHash<const QWidget*, TControl*>& controlMap() {
  static QHash<const QWidget*, TControl*> m;
  return m;
}

// Re-lays out the aligned children of a container when its client area is resized, and
// shows the control's popup menu.
class ControlWatcher : public QObject {
 public:
  ControlWatcher(TWinControl* owner, QObject* parent) : QObject(parent), owner_(owner) {}
  // Returning false lets the client widget handle the resize as usual.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Resize) owner_->Realign();
    return false;
  }

 private:
  TWinControl* owner_;
};

struct SysColor {
  const char* name;
  TColor value;
};
const SysColor kColors[] = {
    {"clBlack", clBlack},       {"clMaroon", clMaroon},   {"clGreen", clGreen},
    {"clOlive", clOlive},       {"clNavy", clNavy},       {"clPurple", clPurple},
    {"clTeal", clTeal},         {"clGray", clGray},       {"clSilver", clSilver},
    {"clRed", clRed},           {"clLime", clLime},       {"clYellow", clYellow},
    {"clBlue", clBlue},         {"clFuchsia", clFuchsia}, {"clAqua", clAqua},
    {"clWhite", clWhite},       {"clScrollBar", clScrollBar},
    {"clBackground", clBackground}, {"clActiveCaption", clActiveCaption},
    {"clWindow", clWindow},     {"clWindowText", clWindowText}, {"clBtnFace", clBtnFace},
    {"clBtnShadow", clBtnShadow}, {"clGrayText", clGrayText}, {"clBtnText", clBtnText},
    {"clHighlight", clHighlight}, {"clHighlightText", clHighlightText},
    {"clInfoText", clInfoText}, {"clInfoBk", clInfoBk},   {"clDefault", clDefault},
    {"clNone", clNone},
};

}  // namespace

// An invalid QColor stands for "no colour of its own"; applyPalette skips it. Values with the top
// bit set come from the current application palette, and those without a case of their own, such
// as clScrollBar, take its Window colour. Otherwise red is the lowest byte: 0x00FF8000 gives red
// 0, green 128, blue 255.
QColor ColorToQColor(TColor color) {
  if (color == clDefault || color == clNone) return {};
  if (color & 0x80000000u) {
    const QPalette pal = QApplication::palette();
    switch (color) {
      case clWindow: return pal.color(QPalette::Base);
      case clWindowText: return pal.color(QPalette::WindowText);
      case clBtnFace: return pal.color(QPalette::Button);
      case clBtnText: return pal.color(QPalette::ButtonText);
      case clBtnShadow: return pal.color(QPalette::Dark);
      case clGrayText: return pal.color(QPalette::Disabled, QPalette::Text);
      case clHighlight: return pal.color(QPalette::Highlight);
      case clHighlightText: return pal.color(QPalette::HighlightedText);
      case clInfoText: return pal.color(QPalette::ToolTipText);
      case clInfoBk: return pal.color(QPalette::ToolTipBase);
      default: return pal.color(QPalette::Window);
    }
  }
  return QColor(int(color & 0xFF), int((color >> 8) & 0xFF), int((color >> 16) & 0xFF));
}

TColor StringToColor(const QString& text) {
  // By the name's folded case; a name given twice keeps its first value, as a search would.
  static const QHash<QString, TColor> byName = [] {
    QHash<QString, TColor> h;
    for (const SysColor& c : kColors) {
      const QString key = QString::fromLatin1(c.name).toCaseFolded();
      if (!h.contains(key)) h.insert(key, c.value);
    }
    return h;
  }();
  if (const auto it = byName.constFind(text.toCaseFolded()); it != byName.constEnd()) return *it;
  bool ok = false;
  TColor v = 0;
  // After "$" the digits are hexadecimal. Plain numbers are read as 64-bit so that negative ones
  // fit too: "-2147483643" wraps to 0x80000005, which is clWindow.
  if (text.startsWith('$'))
    v = text.mid(1).toUInt(&ok, 16);
  else
    v = static_cast<TColor>(text.toLongLong(&ok));
  if (!ok) throw EDefinitionError(QStringLiteral("unknown colour '%1'").arg(text));
  return v;
}

TColor ColorFromVariant(const QVariant& value) {
  if (value.typeId() == QMetaType::QString) return StringToColor(value.toString());
  return static_cast<TColor>(value.toLongLong());
}

void SetFontFamily(QFont& font, const QString& family) {
  font.setFamily(family);
  // The layouts were drawn for MS Sans Serif, which Linux lacks; its stand-in is wider, so
  // it is drawn condensed to keep captions inside the sizes the definitions give.
  font.setStretch(family.compare(QLatin1String("MS Sans Serif"), Qt::CaseInsensitive) == 0
                      ? QFont::SemiCondensed
                      : QFont::AnyStretch);
}

QFont DefaultFormFont() {
  QFont f = QApplication::font();
  SetFontFamily(f, QStringLiteral("MS Sans Serif"));
  f.setPixelSize(11);  // 8 points at 96 pixels per inch
  return f;
}

Qt::Alignment QtAlignment(TAlignment a) {
  switch (a) {
    case taLeftJustify: return Qt::AlignLeft | Qt::AlignVCenter;
    case taRightJustify: return Qt::AlignRight | Qt::AlignVCenter;
    default: return Qt::AlignCenter;
  }
}

// Whatever is neither left nor right, justified text included, counts as centred.
TAlignment AlignmentFromQt(Qt::Alignment a) {
  if (a & Qt::AlignLeft) return taLeftJustify;
  if (a & Qt::AlignRight) return taRightJustify;
  return taCenter;
}

bool IsBorderStyleNone(const QVariant& value) { return value.toString() == QLatin1String("bsNone"); }

bool ApplyFontProperty(QFont& font, TColor& color, const QString& name, const QVariant& value) {
  if (name == QLatin1String("Font.Name")) {
    SetFontFamily(font, value.toString());
  } else if (name == QLatin1String("Font.Height")) {
    // A negative height is the pixel size itself: -11 gives 11. A positive one is scaled: 16 gives
    // 12. A height of 1 would scale to 0, which is no valid pixel size, so it is used unscaled.
    // Zero leaves the font as it is.
    const int h = value.toInt();
    if (h < 0)
      font.setPixelSize(-h);
    else if (h > 0)
      font.setPixelSize(h * 3 / 4 > 0 ? h * 3 / 4 : h);  // cell height: about 3/4 is the character
  } else if (name == QLatin1String("Font.Size")) {
    font.setPointSize(value.toInt());
  } else if (name == QLatin1String("Font.Style")) {
    // The list replaces all four styles: one that is not named is switched off.
    const QStringList st = StringListFromVariant(value);
    font.setBold(st.contains(QLatin1String("fsBold")));
    font.setItalic(st.contains(QLatin1String("fsItalic")));
    font.setUnderline(st.contains(QLatin1String("fsUnderline")));
    font.setStrikeOut(st.contains(QLatin1String("fsStrikeOut")));
  } else if (name == QLatin1String("Font.Color")) {
    color = ColorFromVariant(value);
  } else if (name == QLatin1String("Font.Charset") || name == QLatin1String("Font.Pitch")) {
    // Code pages do not apply: texts are Unicode.
  } else {
    return false;
  }
  return true;
}

// ---- TControl --------------------------------------------------------------------------

TControl::TControl(TComponent* AOwner, QWidget* widget) : TComponent(AOwner), widget_(widget) {
  controlMap().insert(widget_, this);
}

// Leaves the parent's list, so that a later Realign does not reach a destroyed control.
TControl::~TControl() {
  controlMap().remove(widget_);
  if (parent_) parent_->removeControl(this);
}

// The walk includes the window itself but stops there, so a widget in a dialog never yields a
// control of the window that owns the dialog.
TControl* TControl::FromWidget(const QWidget* w) {
  const auto& m = controlMap();
  for (; w; w = w->parentWidget()) {
    const auto it = m.constFind(w);
    if (it != m.constEnd()) return it.value();
    if (w->isWindow()) break;
  }
  return nullptr;
}

void TControl::SetName(const QString& name) {
  TComponent::SetName(name);
  widget_->setObjectName(name);
}

void TControl::attachWidget(TWinControl* parent) {
  // A control read from a definition was made in its parent's widget already.
  if (widget_->parentWidget() != parent->ClientWidget()) widget_->setParent(parent->ClientWidget());
  // Qt hides a widget when its parent changes, so the control's own setting is applied again
  // afterwards.
  widget_->setVisible(visible_);
}

// The old parent is left completely, and its remaining children realigned, before the new one is
// entered. insertControl comes before attachWidget, so the control is already listed when its
// widget moves, and the closing Realign includes it. A null parent leaves the control detached.
void TControl::SetParent(TWinControl* parent) {
  if (parent == parent_) return;
  if (parent == this) throw EDefinitionError(QStringLiteral("%1 cannot be its own parent").arg(Name()));
  if (parent_) {
    TWinControl* old = parent_;
    old->removeControl(this);
    parent_ = nullptr;
    widget_->setParent(nullptr);
    old->Realign();
  }
  if (!parent) return;
  parent_ = parent;
  parent->insertControl(this);
  attachWidget(parent);
  parent->Realign();
}

TForm* TControl::ParentForm() const {
  for (const TControl* c = this; c; c = c->parent_)
    if (TForm* f = c->asForm()) return f;
  return nullptr;
}

// A control not yet placed in a parent has no form to find by walking up, so its owner is asked
// instead.
bool TControl::FormLoading() const {
  if (TForm* f = ParentForm()) return f->Loading();
  if (auto* f = dynamic_cast<TForm*>(Owner())) return f->Loading();
  return false;
}

int TControl::Left() const { return widget_->x(); }
int TControl::Top() const { return widget_->y(); }
int TControl::Width() const { return widget_->width(); }
int TControl::Height() const { return widget_->height(); }
void TControl::SetLeft(int v) { SetBounds(v, Top(), Width(), Height()); }
void TControl::SetTop(int v) { SetBounds(Left(), v, Width(), Height()); }
void TControl::SetWidth(int v) { SetBounds(Left(), Top(), v, Height()); }
void TControl::SetHeight(int v) { SetBounds(Left(), Top(), Width(), v); }

// Negative sizes become 0. For an aligned control the new bounds are only a request: the parent's
// Realign keeps its thickness and uses its position to order it among controls of the same
// alignment.
void TControl::SetBounds(int left, int top, int width, int height) {
  widget_->setGeometry(left, top, std::max(0, width), std::max(0, height));
  if (parent_ && align_ != alNone) parent_->Realign();
}

void TControl::SetAlign(TAlign a) {
  align_ = a;
  if (parent_) parent_->Realign();
}

// WA_ForceDisabled is the widget's own setting; isEnabled() would also be false when only a parent
// is disabled.
bool TControl::Enabled() const { return !widget_->testAttribute(Qt::WA_ForceDisabled); }
void TControl::SetEnabled(bool v) { widget_->setEnabled(v); }

// A widget without a parent would open as a window of its own, so the value is only remembered and
// attachWidget applies it later.
void TControl::SetVisible(bool v) {
  visible_ = v;
  if (widget_->parentWidget() && !widget_->isWindow()) widget_->setVisible(v);
  if (parent_ && align_ != alNone) parent_->Realign();
}


// The list is edited directly because membership does not change: winControls_ and the tab order
// stay as they are. Moving to the end also places the control last where Realign finds equal
// positions.
void TControl::BringToFront() {
  if (parent_) {
    auto& list = parent_->controls_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    list.push_back(this);
  }
  widget_->raise();
}

QString TControl::Hint() const { return widget_->toolTip(); }
void TControl::SetHint(const QString& hint) { widget_->setToolTip(hint); }

QString TControl::AccessibleName() const { return widget_->accessibleName(); }
void TControl::SetAccessibleName(const QString& name) {
  // Qt announces every change to screen readers: a label and its definition often give the same.
  if (widget_->accessibleName() != name) widget_->setAccessibleName(name);
}

// Starts from the widget's present palette and replaces only the roles that color_ and fontColor_
// give, so a control with just a font colour keeps its background.
void TControl::applyPalette() {
  QPalette pal = widget_->palette();
  const QColor bg = ColorToQColor(color_);
  if (bg.isValid()) {
    pal.setColor(QPalette::Window, bg);
    pal.setColor(QPalette::Base, bg);
    pal.setColor(QPalette::Button, bg);
    widget_->setAutoFillBackground(true);
  }
  const QColor fg = ColorToQColor(fontColor_);
  if (fg.isValid()) {
    pal.setColor(QPalette::WindowText, fg);
    pal.setColor(QPalette::Text, fg);
    pal.setColor(QPalette::ButtonText, fg);
  }
  widget_->setPalette(pal);
}

void TControl::SetColor(TColor c) {
  color_ = c;
  parentColor_ = false;
  applyPalette();
}

QFont TControl::Font() const { return widget_->font(); }

void TControl::SetFont(const QFont& f) {
  parentFont_ = false;
  widget_->setFont(f);
}

void TControl::SetFontColor(TColor c) {
  fontColor_ = c;
  applyPalette();
}

void TControl::SetPopupMenu(TPopupMenu* menu) {
  popupMenu_ = menu;
  if (!menu) {
    widget_->setContextMenuPolicy(Qt::DefaultContextMenu);
    return;
  }
  widget_->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(widget_, &QWidget::customContextMenuRequested, widget_,
                   [this](const QPoint& p) {
                     if (popupMenu_) {
                       const QPoint g = widget_->mapToGlobal(p);
                       popupMenu_->Popup(g.x(), g.y());
                     }
                   });
}

void TControl::Click() {
  if (OnClick) OnClick(this);
}

void TControl::SetParentColor(bool v) {
  parentColor_ = v;
  if (parentColor_) {
    color_ = clDefault;
    widget_->setAutoFillBackground(false);
  }
}

void TControl::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("Color")) {
    SetColor(ColorFromVariant(value));
  } else if (name.startsWith(QLatin1String("Font."))) {
    // Works on copies: ApplyFontProperty changes either the font or the colour, and the palette is
    // rebuilt only if the colour differs. SetFont also marks the font as the control's own, so
    // ParentFont turns false.
    QFont f = widget_->font();
    TColor fc = fontColor_;
    if (!ApplyFontProperty(f, fc, name, value)) throwUnknownProperty(name);
    SetFont(f);
    if (fc != fontColor_) SetFontColor(fc);
  } else if (name == QLatin1String("PopupMenu")) {
    SetPopupMenu(FindSiblingAs<TPopupMenu>(value.toString()));
  } else {
    TComponent::SetPropertyByName(name, value);
  }
}

void TControl::BindEvent(const QString& event, const std::any& handler) {
  if (event == QLatin1String("OnClick"))
    BindHandler(OnClick, handler, event);
  else
    TComponent::BindEvent(event, handler);
}

void TControl::SetParentComponent(TComponent* parent) {
  auto* p = dynamic_cast<TWinControl*>(parent);
  if (!p) TComponent::SetParentComponent(parent);
  SetParent(p);
}

void TControl::Loaded() {}

// ---- TWinControl -----------------------------------------------------------------------

TWinControl::TWinControl(TComponent* AOwner, QWidget* widget) : TControl(AOwner, widget) {
  winControl_ = true;
}

TWinControl::~TWinControl() {
  // Children may be destroyed after this part of the object; with parent_ cleared, their
  // destructors do not call removeControl here.
  for (TControl* c : controls_) c->parent_ = nullptr;
}

bool TWinControl::ContainsControl(const TControl* c) const {
  for (; c; c = c->Parent())
    if (c == this) return true;
  return false;
}

void TWinControl::insertControl(TControl* c) {
  controls_.push_back(c);
  if (c->winControl_) {
    auto* w = static_cast<TWinControl*>(c);
    // A control without a tab order goes last: after two focusable siblings it gets 2. One that
    // already has an order keeps it.
    if (w->tabOrder_ < 0) w->tabOrder_ = winControls_;
    ++winControls_;
  }
  // The watcher waits for the first child because a call to the virtual ClientWidget() from the
  // constructor would not reach a derived class's version.
  if (!alignWatcher_) {
    alignWatcher_ = new ControlWatcher(this, ClientWidget());
    ClientWidget()->installEventFilter(alignWatcher_);
  }
}

// Also called from ~TControl, when the TWinControl part of c is already gone, so the winControl_
// flag is read instead of casting. A control that is not in the list leaves the count alone.
void TWinControl::removeControl(TControl* c) {
  const auto end = std::remove(controls_.begin(), controls_.end(), c);
  if (end != controls_.end() && c->winControl_) --winControls_;
  controls_.erase(end, controls_.end());
}

void TWinControl::SetTabOrder(int v) { tabOrder_ = v; }

void TWinControl::SetTabStop(bool v) {
  tabStop_ = v;
}

// Checks each widget from this one up to the form. isHidden() tells only of a widget's own hiding,
// and the form is exempt from that test, so a control on a form not shown yet can still be chosen.
// A control on a tab page that is not current cannot.
bool TWinControl::CanFocus() const {
  const TForm* form = ParentForm();
  for (const QWidget* w = Widget(); w; w = w->parentWidget()) {
    if (w->testAttribute(Qt::WA_ForceDisabled)) return false;
    if (w->isHidden() && w != static_cast<const QWidget*>(form)) return false;
    if (form && w == static_cast<const QWidget*>(form)) break;
    if (w->isWindow()) break;
  }
  return true;
}

// Within a form the form makes the change, so that it can run the exit and enter handlers. The
// form itself, or a control without one, takes Qt's focus directly.
void TWinControl::SetFocus() {
  if (!CanFocus()) return;
  if (TForm* f = ParentForm(); f && f != this)
    f->FocusControl(this);
  else
    FocusWidget()->setFocus(Qt::OtherFocusReason);
}

bool TWinControl::Focused() const {
  TForm* f = ParentForm();
  if (!f || f == this) return Widget()->hasFocus();
  return f->ActiveControl() == this;
}

void TWinControl::DoEnter() {
  if (OnEnter) OnEnter(this);
}

void TWinControl::DoExit() {
  if (OnExit) OnExit(this);
}

// Gives each aligned child a strip of r and shrinks r by it, in the order top, bottom, left,
// right, client. In a 200 x 100 area, a top of height 20, a bottom of height 10 and a left of
// width 50 leave the client child x = 50, y = 20 and 150 x 70. Changing the order changes who owns
// the corners.
void TWinControl::Realign() {
  // A form being read lays its controls out once, when all of them are there.
  if (aligning_ || (TForm::AnyLoading() && FormLoading())) return;
  sizeClientBeforeShown();
  bool any = false;
  for (TControl* c : controls_)
    if (c->Align() != alNone) any = true;
  if (!any) return;
  // Moving children can lead back here through resize events or SetBounds; the flag makes such
  // calls return at once.
  aligning_ = true;
  QRect r = ClientWidget()->rect().marginsRemoved(AlignMargins());
  auto pick = [&](TAlign a) {
    std::vector<TControl*> v;
    for (TControl* c : controls_)
      if (c->Align() == a && c->Visible()) v.push_back(c);
    return v;
  };
  auto byTop = [](TControl* a, TControl* b) { return a->Top() < b->Top(); };
  auto byLeft = [](TControl* a, TControl* b) { return a->Left() < b->Left(); };
  auto tops = pick(alTop);
  // Present positions decide the order from the edge inwards; the stable sort keeps list order for
  // equal ones, so repeating the layout does not shuffle them.
  std::stable_sort(tops.begin(), tops.end(), byTop);
  for (TControl* c : tops) {
    c->Widget()->setGeometry(r.left(), r.top(), r.width(), c->Height());
    r.setTop(r.top() + c->Height());
  }
  auto bottoms = pick(alBottom);
  std::stable_sort(bottoms.begin(), bottoms.end(), [&](TControl* a, TControl* b) { return byTop(b, a); });
  for (TControl* c : bottoms) {
    // QRect's bottom() is the last row inside, y + height - 1, hence the + 1: with bottom() 99 and
    // a height of 10 the strip starts at 90. The right side below works alike.
    c->Widget()->setGeometry(r.left(), r.bottom() + 1 - c->Height(), r.width(), c->Height());
    r.setBottom(r.bottom() - c->Height());
  }
  auto lefts = pick(alLeft);
  std::stable_sort(lefts.begin(), lefts.end(), byLeft);
  for (TControl* c : lefts) {
    c->Widget()->setGeometry(r.left(), r.top(), c->Width(), std::max(0, r.height()));
    r.setLeft(r.left() + c->Width());
  }
  auto rights = pick(alRight);
  std::stable_sort(rights.begin(), rights.end(), [&](TControl* a, TControl* b) { return byLeft(b, a); });
  for (TControl* c : rights) {
    c->Widget()->setGeometry(r.right() + 1 - c->Width(), r.top(), c->Width(), std::max(0, r.height()));
    r.setRight(r.right() - c->Width());
  }
  // Several client controls all get the same remaining area and lie on top of each other.
  for (TControl* c : pick(alClient))
    c->Widget()->setGeometry(r.left(), r.top(), std::max(0, r.width()), std::max(0, r.height()));
  aligning_ = false;
  // Hidden widgets get their resize events only when shown: lay the children out now.
  for (TControl* c : controls_)
    if (auto* w = dynamic_cast<TWinControl*>(c); w && c->Align() != alNone) w->Realign();
}

// OnKeyDown runs first and can discard the key before OnKeyPress sees a character. OnKeyPress runs
// only for a single character typed without Ctrl or Alt; setting it to null discards the key.
bool TWinControl::PreviewKey(QKeyEvent* e, std::unique_ptr<QKeyEvent>* replaced) {
  if (OnKeyDown) {
    int key = e->key();
    OnKeyDown(this, key, e->modifiers());
    if (key == 0) return false;
  }
  const QString text = e->text();
  // Delete comes with the text "\x7f" but types no character: it is an editing key.
  if (OnKeyPress && text.size() == 1 && text.at(0) != QChar(0x7f) &&
      !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
    QChar ch = text.at(0);
    const QChar original = ch;
    OnKeyPress(this, ch);
    if (ch.isNull()) return false;
    if (ch != original && replaced) {
      // Qt's key codes for ASCII characters are those of the upper-case form, so 'a' becomes Key_A
      // (0x41), while the event's text keeps the character as the handler gave it. Backspace,
      // Return and Escape have codes outside ASCII and are mapped by hand.
      int key = Qt::Key_unknown;
      if (ch == QChar('\b')) key = Qt::Key_Backspace;
      else if (ch == QChar('\r')) key = Qt::Key_Return;
      else if (ch == QChar(0x1b)) key = Qt::Key_Escape;
      else if (ch.unicode() < 128) key = ch.toUpper().unicode();
      // The caller owns the new event. Shift is dropped because it belonged to the character
      // originally typed.
      replaced->reset(new QKeyEvent(e->type(), key, e->modifiers() & ~Qt::ShiftModifier, QString(ch)));
    }
  }
  return true;
}

void TWinControl::BindEvent(const QString& event, const std::any& handler) {
  if (event == QLatin1String("OnEnter"))
    BindHandler(OnEnter, handler, event);
  else if (event == QLatin1String("OnExit"))
    BindHandler(OnExit, handler, event);
  else if (event == QLatin1String("OnKeyPress"))
    BindHandler(OnKeyPress, handler, event);
  else if (event == QLatin1String("OnKeyDown"))
    BindHandler(OnKeyDown, handler, event);
  else
    TControl::BindEvent(event, handler);
}

void TWinControl::Loaded() {
  TControl::Loaded();
  // Lays out a control loaded outside a loading form; while the form still loads, Realign returns
  // at once.
  Realign();
}

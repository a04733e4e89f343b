/*
 * Builds forms from their definitions and runs them as windows. Loading collects the ancestor
 * definitions, creates the components of each level, applies properties and events, binds the
 * declared members and then calls Loaded, in that order, as later steps rely on earlier ones. A
 * form is either a widget of its own or the widget inside an MDI sub-window, and size, state,
 * showing and closing go to whichever applies. Focus changes, from Qt or from code, meet in
 * moveFocus, which runs exit and enter handlers and keeps active_ as the form's own record of the
 * focused control.
 */
#include "classlib/core/forms.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QHash>
#include <QKeyEvent>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QScopedValueRollback>
#include <algorithm>
#include <map>
#include <memory>

#include "classlib/core/definition.h"
#include "classlib/core/menus.h"

KVR_REGISTER_COMPONENT(TForm)

namespace {

// A form standing as a window of its own (the host's main window) is a frame with its
// caption to screen readers; Qt reports a plain top-level widget as a filler.
QAccessibleInterface* formAccessible(const QString&, QObject* object) {
  // Asked for every widget screen readers hear of: qobject_cast is the cheap test.
  auto* form = qobject_cast<TForm*>(object);
  // Returning null passes the widget on to Qt's other factories, so MDI children and forms inside
  // another widget keep their normal role.
  if (!form || !form->isWindow() || form->FormStyle() == fsMDIChild) return nullptr;
  return new QAccessibleWidget(form, QAccessible::Window);
}

// The MDI client area. Ctrl+Tab switches its child windows, except while the focus is in a
// control that takes the key itself (a grid whose Tab moves between columns leaves with it).
class TMdiClientArea : public QMdiArea {
 public:
  using QMdiArea::QMdiArea;

 protected:
  // Returning false keeps QMdiArea from seeing the key and lets it go on to the focused control.
  // The property is looked for on the focus widget and its parents, as the focus may sit in an
  // inner editor.
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
      const auto* k = static_cast<QKeyEvent*>(event);
      if ((k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) &&
          (k->modifiers() & Qt::ControlModifier))
        for (const QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget())
          if (w->property(kTakesCtrlTab).toBool()) return false;
    }
    return QMdiArea::eventFilter(object, event);
  }
};

TWinControl* controlOf(const QWidget* w) {
  return w ? dynamic_cast<TWinControl*>(TControl::FromWidget(w)) : nullptr;
}

// The nearest control that can take the focus, from a widget inside it.
TWinControl* winControlAt(const QWidget* w) {
  while (w) {
    TControl* t = TControl::FromWidget(w);
    if (!t) return nullptr;
    if (auto* wc = dynamic_cast<TWinControl*>(t)) return wc;
    // A control that is no TWinControl, such as TSpeedButton, is passed over and the search goes
    // on from its parent.
    w = t->Widget()->parentWidget();
  }
  return nullptr;
}

std::map<QString, QString>& definitionTexts() {
  static std::map<QString, QString> m;
  return m;
}

EDefinitionError atLine(const EDefinitionError& e, int line) {
  return EDefinitionError(QStringLiteral("%1 (line %2)").arg(e.Message()).arg(line));
}

}  // namespace

// ---- TFormDeclaration / TFormDefinitions -------------------------------------------------

const std::any& TFormDeclaration::MethodByName(const QString& name) const {
  const auto it = methods_.find(name);
  if (it == methods_.end())
    throw EDefinitionError(QStringLiteral("handler '%1' not found").arg(name));
  return it->second;
}

void TFormDeclaration::throwWrongMember(const QString& name, TComponent* c) {
  throw EDefinitionError(QStringLiteral("member '%1' is a %2, not of the declared class")
                             .arg(name, c->ClassName()));
}

// Registered texts are looked up before resources, so this replaces an earlier text for the class
// and also hides a compiled-in one.
void TFormDefinitions::Register(const QString& className, const QString& text) {
  definitionTexts()[className] = text;
}

void TFormDefinitions::Unregister(const QString& className) { definitionTexts().erase(className); }

QString TFormDefinitions::Find(const QString& className) {
  const auto it = definitionTexts().find(className);
  if (it != definitionTexts().end()) return it->second;
  // A compiled-in resource never changes: read once.
  static std::map<QString, QString> resources;
  if (const auto r = resources.find(className); r != resources.end()) return r->second;
  QFile f(QStringLiteral(":/forms/%1.kfm").arg(className));
  if (!f.open(QIODevice::ReadOnly))
    throw EDefinitionError(QStringLiteral("no definition for form class '%1'").arg(className));
  return resources.emplace(className, QString::fromUtf8(f.readAll())).first->second;
}

namespace {

// Forms are opened again and again from texts that do not change: each text is parsed once.
std::shared_ptr<const TDefinitionObject> ParsedDefinition(const QString& text) {
  static QHash<QString, std::shared_ptr<const TDefinitionObject>> parsed;
  if (const auto it = parsed.constFind(text); it != parsed.constEnd()) return *it;
  auto definition = std::make_shared<const TDefinitionObject>(ParseFormDefinition(text));
  if (parsed.size() >= 64) parsed.clear();  // texts registered by tests come and go
  parsed.insert(text, definition);
  return definition;
}

}  // namespace

// ---- TForm -----------------------------------------------------------------------------

TForm::TForm(TComponent* AOwner) : QWidget(nullptr), TWinControl(AOwner, this), client_(new QWidget(this)) {
  // The static makes the first form install the factory, once for the whole process.
  static const bool accessible = (QAccessible::installFactory(&formAccessible), true);
  (void)accessible;
  SetTabStop(false);
  setFocusPolicy(Qt::NoFocus);
  setFont(DefaultFormFont());
  client_->setAutoFillBackground(true);
  bounds_ = geometry();
  focusConn_ = QObject::connect(qApp, &QApplication::focusChanged, this,
                                [this](QWidget*, QWidget* now) { onFocusChanged(now); });
}

TForm::~TForm() {
  // Makes onFocusChanged do nothing from here on, as focus changes caused by dying components
  // would otherwise start moveFocus on a half-destroyed form.
  destroying_ = true;
  // The derived class is gone already: its handlers must not run for the last events of
  // the components, which go now, while this part of the form still stands.
  *handlersLive_ = false;
  QObject::disconnect(focusConn_);
  if (OnDestroy) SafeCall([this] { OnDestroy(this); });
  // Done here and not left to the base classes, so that the components go while the form's own
  // fields are still valid.
  DestroyComponents();
  if (Application()->MainForm() == this) Application()->SetMainForm(nullptr);
  if (subWindow_) subWindow_->deleteLater();
}

void TForm::DeclareForm(TFormDeclaration&) {}

void TForm::SetCaption(const QString& c) {
  setWindowTitle(c);
  if (subWindow_) subWindow_->setWindowTitle(c);
}

void TForm::SetFormStyle(TFormStyle s) {
  formStyle_ = s;
  // While loading, the sub-window waits for Loaded, when bounds and caption are known.
  if (!loading_) ensureSubWindow();
}

QMdiArea* TForm::MdiArea() {
  if (!mdiArea_) {
    mdiArea_ = new TMdiClientArea(client_);
    mdiArea_->setGeometry(client_->rect());
    mdiArea_->show();
  }
  return mdiArea_;
}

void TForm::ensureSubWindow() {
  if (formStyle_ != fsMDIChild || subWindow_) return;
  QMdiArea* area = Application()->MdiArea();
  // Without an MDI area the form stays a plain widget; Show tries again.
  if (!area) return;
  const QRect b = bounds_;
  subWindow_ = area->addSubWindow(this);
  // Closing must only hide the sub-window, because the form inside can be shown again; closeEvent
  // decides about freeing.
  subWindow_->setAttribute(Qt::WA_DeleteOnClose, false);
  subWindow_->setWindowTitle(windowTitle());
  if (b.isValid()) subWindow_->setGeometry(b);
}

// The menu bar takes its preferred height at the top and the client widget the rest: a form of 600
// by 400 with a bar 22 high gets a client at y 22, 600 by 378.
void TForm::layoutClient() {
  int top = 0;
  if (menu_ && menu_->MenuBar()) {
    QMenuBar* bar = menu_->MenuBar();
    const int h = bar->sizeHint().height();
    bar->setGeometry(0, 0, width(), h);
    top = h;
  }
  client_->setGeometry(0, top, width(), std::max(0, height() - top));
  if (mdiArea_) mdiArea_->setGeometry(client_->rect());
  Realign();
}

void TForm::SetBounds(int left, int top, int width, int height) {
  // bounds_ keeps the requested rectangle even when no window exists yet; negative sizes become 0.
  bounds_ = QRect(left, top, std::max(0, width), std::max(0, height));
  if (subWindow_) {
    subWindow_->setGeometry(bounds_);
  } else {
    setGeometry(bounds_);
  }
  // Qt holds back the resize event of a hidden widget until it is shown, so the client is laid out
  // here and its size is right at once.
  layoutClient();
}

QRect TForm::outer() const {
  if (subWindow_) return subWindow_->geometry();
  return isWindow() ? geometry() : bounds_;
}

int TForm::ClientWidth() const { return client_->width(); }
int TForm::ClientHeight() const { return client_->height(); }

// An MDI child's frame is its sub-window's margins, known before the sub-window has laid
// the form out.
void TForm::SetClientWidth(int w) {
  const QMargins m = subWindow_ ? subWindow_->contentsMargins() : QMargins();
  SetBounds(bounds_.x(), bounds_.y(), w + m.left() + m.right(), bounds_.height());
}

void TForm::SetClientHeight(int h) {
  const QMargins m = subWindow_ ? subWindow_->contentsMargins() : QMargins();
  // The last term is the height the menu bar takes. A client height of 300 with frame margins of
  // 26 and 4 and a bar of 22 asks for 352 outside.
  const int extra = m.top() + m.bottom() + (height() - client_->height());
  SetBounds(bounds_.x(), bounds_.y(), bounds_.width(), h + extra);
}

TWindowState TForm::WindowState() const {
  const QWidget* w = subWindow_ ? static_cast<QWidget*>(subWindow_) : this;
  // A hidden window answers with the state it is to have when shown, which SetWindowState and
  // closing record.
  if (!w->isVisible()) return pendingState_;
  const Qt::WindowStates st = w->windowState();
  if (st & Qt::WindowMinimized) return wsMinimized;
  if (st & Qt::WindowMaximized) return wsMaximized;
  return wsNormal;
}

void TForm::SetWindowState(TWindowState s) {
  pendingState_ = s;
  QWidget* w = subWindow_ ? static_cast<QWidget*>(subWindow_) : this;
  if (!w->isVisible()) return;
  switch (s) {
    case wsNormal: w->showNormal(); break;
    case wsMinimized: w->showMinimized(); break;
    case wsMaximized: w->showMaximized(); break;
  }
}

void TForm::Show() {
  ensureSubWindow();
  QWidget::setVisible(true);
  // Showing the form does not show a hidden parent, so the sub-window needs its own call.
  if (subWindow_) subWindow_->show();
  // A window hidden while minimised shows minimised again: apply the state asked for.
  if (WindowState() != pendingState_) SetWindowState(pendingState_);
  BringToFront();
}

void TForm::SetVisible(bool v) {
  if (loading_) return;  // forms are shown by Show()
  if (v) {
    Show();
  } else {
    pendingState_ = WindowState();  // the next Show() brings the window back as it was
    if (subWindow_)
      subWindow_->hide();
    else
      QWidget::hide();
  }
}

void TForm::BringToFront() {
  if (subWindow_) {
    if (QMdiArea* a = subWindow_->mdiArea()) a->setActiveSubWindow(subWindow_);
    subWindow_->raise();
  } else {
    raise();
    activateWindow();
  }
}

// A sub-window asks its inner widget to close, so both ways end in closeEvent.
void TForm::Close() {
  if (subWindow_)
    subWindow_->close();
  else
    QWidget::close();
}

bool TForm::Active() const {
  if (subWindow_) {
    QMdiArea* a = subWindow_->mdiArea();
    return a && a->activeSubWindow() == subWindow_ && window()->isActiveWindow();
  }
  return isActiveWindow();
}

void TForm::closeEvent(QCloseEvent* e) {
  bool canClose = true;
  // A handler that throws counts as a refusal: without its answer the form stays open.
  if (OnCloseQuery && !SafeCall([&] { OnCloseQuery(this, canClose); })) canClose = false;
  if (!canClose) {
    e->ignore();
    return;
  }
  // The default, which OnClose may change: an MDI child in its sub-window is minimised, other
  // forms hide.
  TCloseAction action = (formStyle_ == fsMDIChild && subWindow_) ? caMinimize : caHide;
  if (OnClose && !SafeCall([&] { OnClose(this, action); })) action = caNone;
  switch (action) {
    case caNone:
      e->ignore();
      break;
    case caMinimize:
      // The close is refused so that the sub-window stays, and the form is minimised instead.
      e->ignore();
      SetWindowState(wsMinimized);
      break;
    case caHide:
      pendingState_ = WindowState();
      e->accept();
      break;
    case caFree:
      e->accept();
      // Deferred, as Qt is still working with the form when this handler returns.
      deleteLater();
      break;
  }
}

void TForm::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  layoutClient();
  if (!ActiveControl()) {
    const auto list = TabList();
    if (!list.empty()) active_ = list.front()->Widget();
  }
  if (TWinControl* a = ActiveControl()) a->FocusWidget()->setFocus(Qt::ActiveWindowFocusReason);
  if (OnShow) SafeCall([this] { OnShow(this); });
}

void TForm::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  layoutClient();
}

void TForm::keyPressEvent(QKeyEvent* e) { QWidget::keyPressEvent(e); }

void TForm::SetMenu(TMainMenu* m) {
  if (menu_ && menu_->MenuBar()) menu_->MenuBar()->hide();
  menu_ = m;
  if (m && m->MenuBar()) {
    // setParent hides a widget, so the bar has to be shown again afterwards.
    m->MenuBar()->setParent(this);
    m->MenuBar()->show();
  }
  layoutClient();
}

// ---- focus -----------------------------------------------------------------------------

TWinControl* TForm::ActiveControl() const { return controlOf(active_); }

void TForm::SetActiveControl(TWinControl* c) {
  if (c && c->ParentForm() != this) return;
  // Before the form is on screen the choice is only recorded, without exit or enter handlers;
  // showEvent then gives it the focus. A null control clears the record.
  if (loading_ || !isVisible() || !c) {
    active_ = c ? c->Widget() : nullptr;
    if (c) c->FocusWidget()->setFocus(Qt::OtherFocusReason);
    return;
  }
  c->SetFocus();
}

void TForm::FocusControl(TWinControl* to) { requestFocus(to, Qt::OtherFocusReason); }

void TForm::requestFocus(TWinControl* to, Qt::FocusReason reason) {
  if (!to || to == this) return;
  QWidget* fw = to->FocusWidget();
  if (inChain_) {
    // A handler moves the focus: the move under way ends there.
    pending_ = to->Widget();
    // onFocusChanged ignores this change while inChain_ is set; moveFocus picks up pending_ when
    // the handler returns.
    fw->setFocus(reason);
    return;
  }
  // True when setFocus will make Qt report the change, so that onFocusChanged calls moveFocus. For
  // a hidden or disabled widget or an inactive window no report comes, and the move is made by
  // hand below.
  const bool signalled = fw->isVisible() && fw->isEnabled() && fw->window()->isActiveWindow() &&
                         QApplication::focusWidget() != fw;
  fw->setFocus(reason);
  if (!signalled) moveFocus(to);
}

void TForm::onFocusChanged(QWidget* now) {
  // Focus leaving for another window (message box, popup, menu, other child) and coming
  // back to the same control fires nothing: only a change of the active control counts.
  if (destroying_ || loading_ || inChain_ || !now) return;
  if (!isAncestorOf(now)) return;
  TWinControl* c = winControlAt(now);
  if (!c || c == this || c->ParentForm() != this) return;
  moveFocus(c);
}

void TForm::placeFocus(TWinControl* c) {
  QWidget* fw = c->FocusWidget();
  if (QApplication::focusWidget() != fw) fw->setFocus(Qt::OtherFocusReason);
}

// Moves the active control in three stages: exit handlers from the old control outwards, then the
// choice of the target, then enter handlers inwards to it. A handler that redirects the focus sets
// pending_, which each stage looks at.
void TForm::moveFocus(TWinControl* to) {
  // Guarded pointers, as a handler may delete a control of the chain; a deleted one turns null and
  // is skipped.
  const QPointer<QWidget> fromW = active_;
  TWinControl* from = controlOf(fromW);
  if (from == to) return;
  if (!from) {  // first control of the form to get the focus
    active_ = to->Widget();
    return;
  }
  if (chainDepth_ > 16) {  // handlers sending the focus back and forth
    // Past the limit the control is made active without handlers, which ends the recursion.
    active_ = to->Widget();
    return;
  }
  ++chainDepth_;
  inChain_ = true;
  pending_ = nullptr;
  const QPointer<QWidget> toW = to->Widget();

  // The containers left are those that do not hold where the focus is going, which an
  // exit handler may change: sent out of a panel, the focus still leaves the panel.
  std::vector<QPointer<QWidget>> chain;
  for (TWinControl* c = from; c && c != this; c = c->Parent()) chain.emplace_back(c->Widget());
  bool failed = false;
  for (const auto& w : chain) {
    TWinControl* c = controlOf(w);
    if (!c) continue;
    TWinControl* dest = pending_ ? controlOf(pending_) : controlOf(toW);
    // Going from an edit to another edit in the same panel, the first edit exits and the loop
    // stops at the panel, which holds both.
    if (dest && c->ContainsControl(dest)) break;
    if (!SafeCall([c] { c->DoExit(); })) {
      failed = true;
      break;
    }
  }

  // An exception keeps the focus where the handler left it: where it moved it, else on
  // the control being left.
  TWinControl* target = controlOf(pending_);
  if (!target) target = failed ? controlOf(fromW) : controlOf(toW);
  pending_ = nullptr;
  // Handlers may have deleted the controls in question; the form is then left without an active
  // control.
  if (!target) {
    active_ = nullptr;
    inChain_ = false;
    --chainDepth_;
    return;
  }
  active_ = target->Widget();
  TWinControl* fromNow = controlOf(fromW);
  if (target != fromNow) {
    std::vector<QPointer<QWidget>> enters;
    for (TWinControl* c = target; c && c != this; c = c->Parent()) {
      // A container that already held the old control has not been left, so neither it nor its
      // parents are entered.
      if (fromNow && c->ContainsControl(fromNow)) break;
      enters.emplace_back(c->Widget());
    }
    // Collected from the inside out, but a panel has to be entered before the control in it.
    std::reverse(enters.begin(), enters.end());
    for (const auto& w : enters) {
      TWinControl* c = controlOf(w);
      if (!c) continue;
      if (!SafeCall([c] { c->DoEnter(); })) break;
      if (pending_) break;
    }
  }
  inChain_ = false;
  TWinControl* next = controlOf(pending_);
  pending_ = nullptr;
  if (next && next != target) {
    // If Qt reports this change, onFocusChanged makes the move at once and the call below usually
    // finds the control active already; otherwise that call makes the move.
    placeFocus(next);
    moveFocus(next);
  } else if (TWinControl* t = ActiveControl()) {
    // Puts Qt's focus back on the active control, for instance after a failed exit handler.
    placeFocus(t);
  }
  --chainDepth_;
}

// Walks the controls depth first in TabOrder; equal numbers keep their order among the parent's
// controls. A container comes before its children, and one that cannot take the focus drops its
// whole subtree.
std::vector<TWinControl*> TForm::TabList() const {
  std::vector<TWinControl*> out;
  std::function<void(const TWinControl*)> walk = [&](const TWinControl* p) {
    std::vector<TWinControl*> kids;
    for (int i = 0; i < p->ControlCount(); ++i)
      if (auto* w = dynamic_cast<TWinControl*>(p->Controls(i))) kids.push_back(w);
    std::stable_sort(kids.begin(), kids.end(),
                     [](TWinControl* a, TWinControl* b) { return a->TabOrder() < b->TabOrder(); });
    for (TWinControl* w : kids) {
      if (!w->CanFocus()) continue;
      if (w->TabStop() && (w->FocusWidget()->focusPolicy() & Qt::TabFocus)) out.push_back(w);
      walk(w);
    }
  };
  walk(this);
  return out;
}

bool TForm::focusNextPrevChild(bool next) {
  const auto list = TabList();
  // True keeps Qt from applying its own tab order, here and at the end.
  if (list.empty()) return true;
  TWinControl* cur = ActiveControl();
  // The real focus goes before the active control, which may lag behind it.
  if (QWidget* fw = QApplication::focusWidget(); fw && isAncestorOf(fw))
    if (TWinControl* c = winControlAt(fw)) cur = c;
  const auto it = std::find(list.begin(), list.end(), cur);
  int i;
  // Adding n - 1 steps back without a negative remainder: with 3 controls, back from index 0 is (0
  // + 2) % 3 = 2, the last. From a control not in the list the move goes to the first or last.
  const int n = static_cast<int>(list.size());
  if (it == list.end())
    i = next ? 0 : n - 1;
  else
    i = (static_cast<int>(it - list.begin()) + (next ? 1 : n - 1)) % n;
  SafeCall([&] { requestFocus(list[i], next ? Qt::TabFocusReason : Qt::BacktabFocusReason); });
  return true;
}

// ---- definition ------------------------------------------------------------------------

void TForm::LoadDefinition() { LoadDefinitionText(TFormDefinitions::Find(ClassName())); }

void TForm::applyDefinition(const TDefinitionObject& obj, TComponent* comp,
                            const TFormDeclaration& decl) {
  for (const auto& [name, value] : obj.Properties) {
    try {
      if (IsEventName(name)) {
        const QString handler = value.toString();
        const std::any* method = nullptr;
        // Caught to name the component, event and form, which the lookup does not know; the outer
        // catch adds the line.
        try {
          method = &decl.MethodByName(handler);
        } catch (const EDefinitionError&) {
          throw EDefinitionError(QStringLiteral("%1.%2: handler '%3' not found in %4")
                                     .arg(comp->Name(), name, handler, ClassName()));
        }
        comp->BindEvent(name, *method);
      } else {
        comp->SetPropertyByName(name, value);
      }
    } catch (const EDefinitionError& e) {
      throw atLine(e, obj.Line);
    }
  }
}

// Collects the levels with the oldest ancestor first: C from B from A grows from [C] to [B, C] to
// [A, B, C]. A class name met twice means a circle and throws before any component is created.
void TForm::LoadDefinitionText(const QString& text) {
  std::vector<std::shared_ptr<const TDefinitionObject>> levels{ParsedDefinition(text)};
  QStringList seen{ClassName()};
  while (!levels.front()->Ancestor.isEmpty()) {
    const QString ancestor = levels.front()->Ancestor;
    if (seen.contains(ancestor))
      throw EDefinitionError(QStringLiteral("form definition '%1' inherits from itself").arg(ancestor));
    seen << ancestor;
    levels.insert(levels.begin(), ParsedDefinition(TFormDefinitions::Find(ancestor)));
  }

  readDefinition(levels);
  realignAll(this);
}

// Counts loads under way on this thread, as a form can create another while it loads.
thread_local int TForm::loadingForms_ = 0;

void TForm::readDefinition(const std::vector<std::shared_ptr<const TDefinitionObject>>& levels) {
  // The rollbacks also restore both values when a definition error throws.
  const QScopedValueRollback<bool> loading(loading_, true);
  const QScopedValueRollback<int> counted(loadingForms_, loadingForms_ + 1);

  TFormDeclaration decl(handlersLive_);
  DeclareForm(decl);
  if (!levels.back()->Name.isEmpty()) SetName(levels.back()->Name);

  // Every component of every level first, so that references resolve whatever the order.
  using Placed = std::vector<std::pair<const TDefinitionObject*, TComponent*>>;
  // One list per level, so that the second pass can apply each level's properties to the
  // components it names.
  std::vector<Placed> placed(levels.size());
  std::function<void(const TDefinitionObject&, TComponent*, Placed&)> create =
      [&](const TDefinitionObject& obj, TComponent* parent, Placed& out) {
        for (const TDefinitionObject& ch : obj.Children) {
          TComponent* c = nullptr;
          try {
            if (ch.Inherited) {
              c = FindComponent(ch.Name);
              if (!c)
                throw EDefinitionError(
                    QStringLiteral("inherited component '%1' not found in the ancestor").arg(ch.Name));
              if (!ch.ClassName.isEmpty() && c->ClassName() != ch.ClassName)
                throw EDefinitionError(QStringLiteral("inherited component '%1' is a %2, not a %3")
                                           .arg(ch.Name, c->ClassName(), ch.ClassName));
            } else {
              if (!ch.Name.isEmpty() && FindComponent(ch.Name))
                throw EDefinitionError(QStringLiteral("component '%1' defined twice").arg(ch.Name));
              auto* container = dynamic_cast<TWinControl*>(parent);
              c = TComponentRegistry::Create(ch.ClassName, this,
                                             container ? container->ClientWidget() : nullptr);
              if (!ch.Name.isEmpty()) c->SetName(ch.Name);
              // A component directly on the form that is no control gets no parent, only the form
              // as owner.
              if (parent != this)
                c->SetParentComponent(parent);
              else if (dynamic_cast<TControl*>(c))
                c->SetParentComponent(this);
            }
          } catch (const EDefinitionError& e) {
            throw atLine(e, ch.Line);
          }
          out.emplace_back(&ch, c);
          // The recursion is outside the try, so an error gets one line number, that of its own
          // entry.
          create(ch, c, out);
        }
      };
  for (size_t i = 0; i < levels.size(); ++i) create(*levels[i], this, placed[i]);

  // Ancestor levels go first, so a derived definition overrides their values.
  for (size_t i = 0; i < levels.size(); ++i) {
    applyDefinition(*levels[i], this, decl);
    for (const auto& [obj, comp] : placed[i]) applyDefinition(*obj, comp, decl);
  }

  for (const auto& [name, assign] : decl.Members()) {
    TComponent* c = FindComponent(name);
    if (!c)
      throw EDefinitionError(
          QStringLiteral("%1: member '%2' not found in the definition").arg(ClassName(), name));
    try {
      assign(c);
    } catch (const EDefinitionError& e) {
      throw EDefinitionError(QStringLiteral("%1: %2").arg(ClassName(), e.Message()));
    }
  }

  std::vector<TComponent*> all;
  // Copied first, so that a Loaded call which adds a component does not disturb the loop.
  for (int i = 0; i < ComponentCount(); ++i) all.push_back(Components(i));
  for (TComponent* c : all) c->Loaded();
  Loaded();
  // Needs the sub-window that Loaded may have made, as its margins enter the size.
  keepDefinitionClient(levels);
}

// Every container lays its aligned controls out, parents first; an aligned container is laid
// out by its parent's Realign.
void TForm::realignAll(TWinControl* c) {
  if (c == this || c->Align() == alNone) c->Realign();
  for (int i = 0; i < c->ControlCount(); ++i)
    if (auto* w = dynamic_cast<TWinControl*>(c->Controls(i))) realignAll(w);
}

// A definition's Width and Height include the frame of the window system it was made on,
// which is not Qt's: the client area is the one its aligned controls were laid out in, so
// that every control stands at its definition's rectangle.
void TForm::keepDefinitionClient(
    const std::vector<std::shared_ptr<const TDefinitionObject>>& levels) {
  struct Placed {
    int left = 0, top = 0, width = 0, height = 0;
    QString align;
  };
  // Keyed by name across levels, so a derived entry that sets only Width keeps the ancestor's Top.
  std::map<QString, Placed> children;
  bool clientGiven = false;
  int outerWidth = 0, outerHeight = 0;
  for (const auto& shared : levels) {
    const TDefinitionObject& level = *shared;
    for (const auto& [name, value] : level.Properties) {
      if (name == QLatin1String("ClientWidth") || name == QLatin1String("ClientHeight"))
        clientGiven = true;
      else if (name == QLatin1String("Width"))
        outerWidth = value.toInt();
      else if (name == QLatin1String("Height"))
        outerHeight = value.toInt();
    }
    for (const TDefinitionObject& ch : level.Children) {
      Placed& p = children[ch.Name];
      for (const auto& [name, value] : ch.Properties) {
        if (name == QLatin1String("Left")) p.left = value.toInt();
        else if (name == QLatin1String("Top")) p.top = value.toInt();
        else if (name == QLatin1String("Width")) p.width = value.toInt();
        else if (name == QLatin1String("Height")) p.height = value.toInt();
        else if (name == QLatin1String("Align")) p.align = value.toString();
      }
    }
  }
  if (clientGiven) return;
  int width = 0, height = 0;
  for (const auto& [name, p] : children) {
    // Controls with these alignments span the client area, so their right edge is taken as its
    // width; bottom and client ones also give its height. A bottom bar with Top 430 and Height 23
    // in a form of Height 480 gives a client height of 453.
    const bool across = p.align == QLatin1String("alTop") ||
                        p.align == QLatin1String("alBottom") || p.align == QLatin1String("alClient");
    if (across) width = std::max(width, p.left + p.width);
    if (p.align == QLatin1String("alBottom") || p.align == QLatin1String("alClient"))
      height = std::max(height, p.top + p.height);
  }
  // Numbers that leave no room for a frame are no client area.
  if (width > 0 && width <= outerWidth) SetClientWidth(width);
  if (height > 0 && height <= outerHeight) SetClientHeight(height);
}

void TForm::Loaded() {
  TWinControl::Loaded();
  layoutClient();
  ensureSubWindow();
}

void TForm::SetPropertyByName(const QString& name, const QVariant& value) {
  // Names can be looked up here because the components of every level exist before properties are
  // applied.
  if (name == QLatin1String("ActiveControl")) {
    const QString n = value.toString();
    auto* c = dynamic_cast<TWinControl*>(FindComponent(n));
    if (!c) throw EDefinitionError(QStringLiteral("%1: ActiveControl '%2' is not a control of the form").arg(Name(), n));
    SetActiveControl(c);
  } else if (name == QLatin1String("Menu")) {
    auto* m = dynamic_cast<TMainMenu*>(FindComponent(value.toString()));
    if (!m) throw EDefinitionError(QStringLiteral("%1: Menu '%2' is not a main menu of the form").arg(Name(), value.toString()));
    SetMenu(m);
  } else {
    TWinControl::SetPropertyByName(name, value);
  }
}

// Names the form does not know go on to the base class.
void TForm::BindEvent(const QString& event, const std::any& handler) {
  if (event == QLatin1String("OnCreate")) BindHandler(OnCreate, handler, event);
  else if (event == QLatin1String("OnShow")) BindHandler(OnShow, handler, event);
  else if (event == QLatin1String("OnDestroy")) BindHandler(OnDestroy, handler, event);
  else if (event == QLatin1String("OnActivate")) BindHandler(OnActivate, handler, event);
  else if (event == QLatin1String("OnClose")) BindHandler(OnClose, handler, event);
  else if (event == QLatin1String("OnCloseQuery")) BindHandler(OnCloseQuery, handler, event);
  else TWinControl::BindEvent(event, handler);
}

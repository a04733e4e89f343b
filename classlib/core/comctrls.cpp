/*
 * Keeps a page control's own list of sheets in step with Qt's tabs, and lays each sheet's controls
 * out in an inner client widget. A sheet joins through SetParent, whose attachWidget step calls
 * addSheet; updateTabs then rebuilds the tabs from sheets_, leaving out sheets with TabVisible
 * off. Page indexes count positions in sheets_, hidden sheets included, so they can differ from
 * Qt's tab indexes. Tab changes made by code run under codeChange_, which keeps OnChange for the
 * user's own.
 */
#include "classlib/core/comctrls.h"

#include <QTabBar>
#include <algorithm>

#include "classlib/core/forms.h"

KVR_REGISTER_COMPONENT(TTabSheet)
KVR_REGISTER_COMPONENT(TPageControl)

TTabSheet::TTabSheet(TComponent* AOwner)
    : QWidget(nullptr), TWinControl(AOwner, this), client_(new QWidget(this)) {
  setFocusPolicy(Qt::NoFocus);
}

void TTabSheet::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  placeClient();
}

// A page's controls are laid out in the area the definitions were made for: the page
// control less 4 px at the sides and the bottom and 24 px of tabs at the top, which Qt's
// styles draw thinner.
void TTabSheet::placeClient() {
  // With a 400 x 300 page control, pages is 392 x 272. A 396 x 274 sheet then gets a 392 x 272
  // client at x = 2, y = 0: centred sideways, kept at the top.
  QSize area = size();
  if (pageControl_) {
    const QSize pages(std::max(0, pageControl_->width() - 8), std::max(0, pageControl_->height() - 28));
    // A page the page control has not laid out yet (it does when shown) takes that area.
    area = area.isEmpty() ? pages : area.boundedTo(pages);
  }
  client_->setGeometry(std::max(0, (width() - area.width()) / 2), 0, area.width(), area.height());
}

void TTabSheet::sizeClientBeforeShown() {
  if (size().isEmpty()) placeClient();
}

TTabSheet::~TTabSheet() {
  if (pageControl_) pageControl_->removeSheet(this);
}

// addTab gives the sheet its Qt parent and the tab widget decides which page shows, so the base
// version, which does both itself, is bypassed.
void TTabSheet::attachWidget(TWinControl* parent) {
  if (auto* pc = dynamic_cast<TPageControl*>(parent)) {
    pageControl_ = pc;
    pc->addSheet(this);
  } else {
    TWinControl::attachWidget(parent);
  }
}

void TTabSheet::SetCaption(const QString& c) {
  caption_ = c;
  if (pageControl_) pageControl_->updateTabs();
}

void TTabSheet::SetTabVisible(bool v) {
  tabVisible_ = v;
  if (pageControl_) pageControl_->updateTabs();
}

// pageControl_ is set before SetParent so that the sheet already knows its page control when the
// layout at the end of SetParent asks for the client size.
void TTabSheet::SetPageControl(TPageControl* pc) {
  if (pc == pageControl_) return;
  if (pageControl_) pageControl_->removeSheet(this);
  pageControl_ = pc;
  if (pc) SetParent(pc);
}

int TTabSheet::PageIndex() const {
  if (!pageControl_) return -1;
  for (int i = 0; i < pageControl_->PageCount(); ++i)
    if (pageControl_->Pages(i) == this) return i;
  return -1;
}

void TTabSheet::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("PageControl"))
    SetPageControl(FindSiblingAs<TPageControl>(value.toString()));
  else
    TWinControl::SetPropertyByName(name, value);
}

void TTabSheet::SetParentComponent(TComponent* parent) {
  auto* pc = dynamic_cast<TPageControl*>(parent);
  if (!pc) TComponent::SetParentComponent(parent);
  pageControl_ = pc;
  SetParent(pc);
}

TPageControl::TPageControl(TComponent* AOwner, QWidget* parentWidget)
    : QTabWidget(parentWidget), TWinControl(AOwner, this) {
  QObject::connect(this, &QTabWidget::currentChanged, this, [this](int) {
    if (!codeChange_ && OnChange && !FormLoading()) SafeCall([this] { OnChange(this); });
  });
}

TPageControl::~TPageControl() {
  // Sheets can outlive this part of the object, since Qt deletes child widgets later; without this
  // their destructors would call removeSheet on a destroyed page control.
  for (TTabSheet* s : sheets_) s->pageControl_ = nullptr;
}

void TPageControl::addSheet(TTabSheet* s) {
  sheets_.push_back(s);
  updateTabs();
}

void TPageControl::removeSheet(TTabSheet* s) {
  sheets_.erase(std::remove(sheets_.begin(), sheets_.end(), s), sheets_.end());
  updateTabs();
}

void TPageControl::updateTabs() {
  // The active sheet is noted before the tabs are emptied, as removing them loses the current
  // page. removeTab does not delete the sheets. If the active one is now hidden, the current page
  // stays as Qt chose it while adding.
  TTabSheet* active = ActivePage();
  codeChange_ = true;
  while (count() > 0) removeTab(0);
  for (TTabSheet* s : sheets_)
    if (s->TabVisible()) addTab(s, s->Caption());
  if (active && active->TabVisible()) setCurrentWidget(active);
  codeChange_ = false;
}

TTabSheet* TPageControl::ActivePage() const {
  return dynamic_cast<TTabSheet*>(TControl::FromWidget(currentWidget()));
}

void TPageControl::SetActivePage(TTabSheet* sheet) {
  codeChange_ = true;
  if (sheet) setCurrentWidget(sheet);
  codeChange_ = false;
}

// With sheets A, B and C and B's tab hidden, C gives 2 here although Qt's currentIndex is 1.
int TPageControl::ActivePageIndex() const {
  TTabSheet* a = ActivePage();
  return a ? a->PageIndex() : -1;
}

void TPageControl::SetActivePageIndex(int index) {
  if (index >= 0 && index < PageCount()) SetActivePage(sheets_.at(index));
}

void TPageControl::SetPropertyByName(const QString& name, const QVariant& value) {
  TWinControl::SetPropertyByName(name, value);
  if (name == QLatin1String("TabStop")) {
    // Without a tab stop the Tab key goes past the tabs, straight to the page's controls.
    const Qt::FocusPolicy policy = value.toBool() ? Qt::StrongFocus : Qt::ClickFocus;
    setFocusPolicy(policy);
    tabBar()->setFocusPolicy(policy);
  }
}

void TPageControl::BindEvent(const QString& event, const std::any& handler) {
  if (event == QLatin1String("OnChange"))
    BindHandler(OnChange, handler, event);
  else
    TWinControl::BindEvent(event, handler);
}

void TPageControl::Loaded() {
  TWinControl::Loaded();
  // Sheet names are looked up only now, when the sheets exist, and OnChange stays quiet.
  if (!pendingActive_.isEmpty()) SetActivePage(FindSiblingAs<TTabSheet>(pendingActive_));
  pendingActive_.clear();
}

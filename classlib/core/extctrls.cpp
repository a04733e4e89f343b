/*
 * Implements the panel, speed button, scroll box and notebook as Qt widgets that are also class
 * library controls. Setters keep the value, or pass it to the Qt base, and then ask for a repaint
 * or a new layout, depending on what the value affects. Click handlers run through SafeCall. A
 * notebook's pages live in its QStackedWidget, which is the one list of pages: captions, indexes
 * and counts are read from it.
 */
#include "classlib/core/extctrls.h"

#include <QPainter>

#include "classlib/core/forms.h"

KVR_REGISTER_COMPONENT(TPanel)
KVR_REGISTER_COMPONENT(TSpeedButton)
KVR_REGISTER_COMPONENT(TScrollBox)
KVR_REGISTER_COMPONENT(TPage)
KVR_REGISTER_COMPONENT(TNotebook)

// ---- TPanel ----------------------------------------------------------------------------

TPanel::TPanel(TComponent* AOwner, QWidget* parentWidget) : QFrame(parentWidget), TWinControl(AOwner, this) {
  setFocusPolicy(Qt::NoFocus);
  setAutoFillBackground(true);
  updateFrame();
}

void TPanel::SetCaption(const QString& c) {
  caption_ = c;
  update();
}

// Brings the Qt frame in line with both bevels. Qt draws one frame, so the inner bevel only helps
// decide whether there is a frame, while the outer one picks sunken or raised.
void TPanel::updateFrame() {
  if (bevelOuter_ == bvNone && bevelInner_ == bvNone) {
    setFrameShape(QFrame::NoFrame);
  } else {
    setFrameShape(QFrame::Panel);
    setFrameShadow(bevelOuter_ == bvLowered ? QFrame::Sunken : QFrame::Raised);
    setLineWidth(bevelWidth_);
  }
  // The bevels change AlignMargins, so aligned children have to be placed again; a panel without a
  // parent skips this.
  if (Parent()) Realign();
}

// Each visible bevel adds BevelWidth on top of the border: BorderWidth 3 with two bevels of width
// 2 gives 3 + 2 + 2 = 7 on every side.
QMargins TPanel::AlignMargins() const {
  int m = borderWidth_;
  if (bevelOuter_ != bvNone) m += bevelWidth_;
  if (bevelInner_ != bvNone) m += bevelWidth_;
  return {m, m, m, m};
}

void TPanel::paintEvent(QPaintEvent* e) {
  QFrame::paintEvent(e);
  if (caption_.isEmpty()) return;
  QPainter p(this);
  p.drawText(contentsRect().adjusted(2, 0, -2, 0), int(QtAlignment(alignment_)), caption_);
}

void TPanel::mouseReleaseEvent(QMouseEvent* e) {
  QFrame::mouseReleaseEvent(e);
  if (OnClick) SafeCall([this] { OnClick(this); });
}

void TPanel::SetBevelOuter(TBevelCut b) {
  bevelOuter_ = b;
  updateFrame();
}

void TPanel::SetBevelInner(TBevelCut b) {
  bevelInner_ = b;
  updateFrame();
}

void TPanel::SetBevelWidth(int w) {
  bevelWidth_ = w;
  updateFrame();
}

void TPanel::SetBorderWidth(int w) {
  borderWidth_ = w;
  Realign();
}

void TPanel::SetAlignment(TAlignment a) {
  alignment_ = a;
  update();
}

void TPanel::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("BorderStyle")) {
    // A style of none leaves the frame that the bevels set.
    if (!IsBorderStyleNone(value)) setFrameShape(QFrame::Box);
  } else {
    TWinControl::SetPropertyByName(name, value);
  }
}

// ---- TSpeedButton ----------------------------------------------------------------------

TSpeedButton::TSpeedButton(TComponent* AOwner, QWidget* parentWidget)
    : QToolButton(parentWidget), TControl(AOwner, this) {
  setFocusPolicy(Qt::NoFocus);
  QObject::connect(this, &QToolButton::clicked, this, [this] {
    if (OnClick) SafeCall([this] { OnClick(this); });
  });
}

// ---- TScrollBox ------------------------------------------------------------------------

TScrollBox::TScrollBox(TComponent* AOwner, QWidget* parentWidget)
    : QScrollArea(parentWidget), TWinControl(AOwner, this), client_(new QWidget) {
  // The scroll area takes ownership of the inner widget here, so no destructor has to delete it.
  setWidget(client_);
  setWidgetResizable(true);
  setFocusPolicy(Qt::NoFocus);
}

// The inner widget follows the viewport, which Qt places only when the box is shown: until
// then it takes the box's inside, which the viewport is when no scroll bar is needed.
void TScrollBox::sizeClientBeforeShown() {
  if (widgetResizable() && client_->size().isEmpty() && !isVisible()) client_->resize(contentsRect().size());
}

void TScrollBox::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("BorderStyle")) {
    setFrameShape(IsBorderStyleNone(value) ? QFrame::NoFrame : QFrame::StyledPanel);
  } else if (name == QLatin1String("HorzScrollBar.Visible") || name == QLatin1String("VertScrollBar.Visible")) {
    const auto policy = value.toBool() ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff;
    if (name.startsWith('H'))
      setHorizontalScrollBarPolicy(policy);
    else
      setVerticalScrollBarPolicy(policy);
  } else {
    TWinControl::SetPropertyByName(name, value);
  }
}

// ---- TNotebook -------------------------------------------------------------------------

TPage::TPage(TComponent* AOwner) : QWidget(nullptr), TWinControl(AOwner, this) {
  setFocusPolicy(Qt::NoFocus);
}

void TPage::SetParentComponent(TComponent* parent) {
  auto* nb = dynamic_cast<TNotebook*>(parent);
  if (!nb) TComponent::SetParentComponent(parent);
  nb->AddPage(this);
}

// In a notebook the page joins the stack, which makes it count as a page and shows it only while
// it is current; under another parent it is attached in the way of the base class.
void TPage::attachWidget(TWinControl* parent) {
  if (auto* nb = dynamic_cast<TNotebook*>(parent))
    nb->addWidget(this);
  else
    TWinControl::attachWidget(parent);
}

TNotebook::TNotebook(TComponent* AOwner, QWidget* parentWidget)
    : QStackedWidget(parentWidget), TWinControl(AOwner, this) {
  setFocusPolicy(Qt::NoFocus);
}

QStringList TNotebook::Pages() const {
  QStringList out;
  for (int i = 0; i < count(); ++i) out << Page(i)->Caption();
  return out;
}

TPage* TNotebook::Page(int index) const {
  return dynamic_cast<TPage*>(TControl::FromWidget(widget(index)));
}

void TNotebook::AddPage(TPage* page) {
  page->SetParent(this);
}

// Matches pages to captions by position, so the pages kept retain their controls: captions A, B
// for three pages delete the last page and rename the first two.
void TNotebook::SetPages(const QStringList& captions) {
  while (count() > captions.size()) delete Page(count() - 1);
  for (int i = 0; i < captions.size(); ++i) {
    if (i >= count()) AddPage(new TPage(this));
    Page(i)->SetCaption(captions.at(i));
  }
}

// An index out of range or equal to the current one is ignored. While a form loads the page still
// changes, but without the event.
void TNotebook::SetPageIndex(int index) {
  if (index < 0 || index >= count() || index == currentIndex()) return;
  setCurrentIndex(index);
  if (OnPageChanged && !FormLoading()) OnPageChanged(this);
}

QString TNotebook::ActivePage() const {
  return currentIndex() >= 0 ? Page(currentIndex())->Caption() : QString();
}

// With equal captions the first page wins; an unknown caption leaves the current page.
void TNotebook::SetActivePage(const QString& caption) {
  const int i = Pages().indexOf(caption);
  if (i >= 0) SetPageIndex(i);
}

void TNotebook::BindEvent(const QString& event, const std::any& handler) {
  if (event == QLatin1String("OnPageChanged"))
    BindHandler(OnPageChanged, handler, event);
  else
    TWinControl::BindEvent(event, handler);
}

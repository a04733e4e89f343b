#include "classlib/core/stdctrls.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QTabBar>

#include "classlib/base/enumnames.h"
#include "classlib/core/forms.h"

KVR_REGISTER_COMPONENT(TPanel)
KVR_REGISTER_COMPONENT(TLabel)
KVR_REGISTER_COMPONENT(TEdit)
KVR_REGISTER_COMPONENT(TMaskEdit)
KVR_REGISTER_COMPONENT(TComboBox)
KVR_REGISTER_COMPONENT(TSpeedButton)
KVR_REGISTER_COMPONENT(TScrollBox)
KVR_REGISTER_COMPONENT(TPage)
KVR_REGISTER_COMPONENT(TNotebook)
KVR_REGISTER_COMPONENT(TTabSheet)
KVR_REGISTER_COMPONENT(TPageControl)

namespace {
const char* const BevelNames[] = {"bvNone", "bvLowered", "bvRaised", "bvSpace"};
bool isBorderStyleNone(const QVariant& v) { return v.toString() == QLatin1String("bsNone"); }
}  // namespace

// ---- TPanel ----------------------------------------------------------------------------

TPanel::TPanel(TComponent* AOwner) : QFrame(nullptr), TWinControl(AOwner, this) {
  setFocusPolicy(Qt::NoFocus);
  updateFrame();
}

void TPanel::SetCaption(const QString& c) {
  caption_ = c;
  update();
}

void TPanel::updateFrame() {
  if (bevelOuter_ == bvNone && bevelInner_ == bvNone) {
    setFrameShape(QFrame::NoFrame);
  } else {
    setFrameShape(QFrame::Panel);
    setFrameShadow(bevelOuter_ == bvLowered ? QFrame::Sunken : QFrame::Raised);
    setLineWidth(bevelWidth_);
  }
  if (Parent()) Realign();
}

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

void TPanel::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("Caption")) {
    SetCaption(value.toString());
  } else if (name == QLatin1String("BevelOuter")) {
    bevelOuter_ = EnumFromName<TBevelCut>(value.toString(), BevelNames, Name(), name);
    updateFrame();
  } else if (name == QLatin1String("BevelInner")) {
    bevelInner_ = EnumFromName<TBevelCut>(value.toString(), BevelNames, Name(), name);
    updateFrame();
  } else if (name == QLatin1String("BevelWidth")) {
    bevelWidth_ = value.toInt();
    updateFrame();
  } else if (name == QLatin1String("BorderWidth")) {
    borderWidth_ = value.toInt();
    Realign();
  } else if (name == QLatin1String("BorderStyle")) {
    if (!isBorderStyleNone(value)) setFrameShape(QFrame::Box);
  } else if (name == QLatin1String("Alignment")) {
    alignment_ = EnumFromName<TAlignment>(value.toString(), AlignmentNames, Name(), name);
    update();
  } else if (name == QLatin1String("FullRepaint") || name == QLatin1String("Locked") ||
             name == QLatin1String("ParentBackground") || name == QLatin1String("Ctl3D") ||
             name == QLatin1String("ParentCtl3D")) {
  } else {
    TWinControl::SetPropertyByName(name, value);
  }
}

// ---- TLabel ----------------------------------------------------------------------------

TLabel::TLabel(TComponent* AOwner) : QLabel(nullptr), TControl(AOwner, this) {
  setFocusPolicy(Qt::NoFocus);
}

void TLabel::adjust() {
  if (autoSize_) {
    const QSize s = sizeHint();
    SetBounds(Left(), Top(), s.width(), s.height());
  }
}

void TLabel::SetCaption(const QString& c) {
  caption_ = c;
  QLabel::setText(c);
  const QString name = QString(c).remove('&');
  if (focusControl_) focusControl_->SetAccessibleName(name);
  if (TControl* named = LabelFor()) named->SetAccessibleName(name);
  adjust();
}

void TLabel::SetAutoSize(bool v) {
  autoSize_ = v;
  adjust();
}

void TLabel::SetFocusControl(TWinControl* c) {
  focusControl_ = c;
  QLabel::setBuddy(c ? c->FocusWidget() : nullptr);
  if (c) c->SetAccessibleName(QString(caption_).remove('&'));
}

void TLabel::SetLabelFor(TControl* c) {
  labelFor_ = c;
  labelForWidget_ = c ? c->Widget() : nullptr;
  // Qt reports a label's buddy as the control it labels.
  if (!focusControl_) {
    const auto* w = dynamic_cast<TWinControl*>(c);
    QLabel::setBuddy(w ? w->FocusWidget() : labelForWidget_.data());
  }
  if (c) c->SetAccessibleName(QString(caption_).remove('&'));
}

void TLabel::SetFont(const QFont& f) {
  TControl::SetFont(f);
  adjust();
}

void TLabel::mouseReleaseEvent(QMouseEvent* e) {
  QLabel::mouseReleaseEvent(e);
  if (OnClick) SafeCall([this] { OnClick(this); });
}

void TLabel::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("Caption")) {
    SetCaption(value.toString());
  } else if (name == QLatin1String("AutoSize")) {
    SetAutoSize(value.toBool());
  } else if (name == QLatin1String("FocusControl")) {
    SetFocusControl(FindSiblingAs<TWinControl>(value.toString()));
  } else if (name == QLatin1String("LabelFor")) {
    SetLabelFor(FindSiblingAs<TControl>(value.toString()));
  } else if (name == QLatin1String("Alignment")) {
    setAlignment(QtAlignment(EnumFromName<TAlignment>(value.toString(), AlignmentNames, Name(), name)));
  } else if (name == QLatin1String("WordWrap")) {
    setWordWrap(value.toBool());
  } else if (name == QLatin1String("Transparent") || name == QLatin1String("Layout")) {
  } else {
    TControl::SetPropertyByName(name, value);
  }
}

// ---- TCustomEdit -----------------------------------------------------------------------

TCustomEdit::TCustomEdit(TComponent* AOwner) : QLineEdit(nullptr), TWinControl(AOwner, this) {
  setFocusPolicy(Qt::StrongFocus);
  QObject::connect(this, &QLineEdit::textChanged, this, [this](const QString&) {
    if (codeChange_) return;
    widgetTextChanged();
    SafeCall([this] { Change(); });
  });
}

void TCustomEdit::SetText(const QString& t) {
  const QString before = QLineEdit::text();
  codeChange_ = true;
  QLineEdit::setText(t);
  codeChange_ = false;
  if (QLineEdit::text() != before) Change();
}

void TCustomEdit::SetMaxLength(int n) {
  maxLength_ = n;
  QLineEdit::setMaxLength(n > 0 ? n : 32767);
}

int TCustomEdit::SelStart() const {
  return hasSelectedText() ? selectionStart() : cursorPosition();
}
int TCustomEdit::SelLength() const { return int(selectedText().size()); }
void TCustomEdit::SetSelStart(int v) { setCursorPosition(v); }
void TCustomEdit::SetSelLength(int v) { setSelection(SelStart(), v); }

void TCustomEdit::Change() {
  if (OnChange) OnChange(this);
}

void TCustomEdit::setDisplayed(const QString& shown, int cursor) {
  codeChange_ = true;
  QLineEdit::setText(shown);
  QLineEdit::setCursorPosition(cursor);
  codeChange_ = false;
}

void TCustomEdit::keyPressEvent(QKeyEvent* e) {
  SafeCall([&] {
    std::unique_ptr<QKeyEvent> replaced;
    if (!PreviewKey(e, &replaced)) return;
    editKey(replaced ? replaced.get() : e);
  });
}

void TCustomEdit::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("Text")) {
    SetText(value.toString());
  } else if (name == QLatin1String("MaxLength")) {
    SetMaxLength(value.toInt());
  } else if (name == QLatin1String("ReadOnly")) {
    SetReadOnly(value.toBool());
  } else if (name == QLatin1String("BorderStyle")) {
    setFrame(!isBorderStyleNone(value));
  } else if (name == QLatin1String("PasswordChar")) {
    const QString s = value.toString();
    setEchoMode(s.isEmpty() || s == QLatin1String("#0") ? QLineEdit::Normal : QLineEdit::Password);
  } else if (name == QLatin1String("CharCase") || name == QLatin1String("AutoSize") ||
             name == QLatin1String("AutoSelect") || name == QLatin1String("Ctl3D") ||
             name == QLatin1String("ParentCtl3D") || name == QLatin1String("ImeName")) {
  } else {
    TWinControl::SetPropertyByName(name, value);
  }
}

void TCustomEdit::BindEvent(const QString& event, const std::any& handler) {
  if (event == QLatin1String("OnChange"))
    BindHandler(OnChange, handler, event);
  else
    TWinControl::BindEvent(event, handler);
}

// ---- TMaskEdit -------------------------------------------------------------------------

TMaskEdit::TMaskEdit(TComponent* AOwner) : TCustomEdit(AOwner) {}

// Text put in elsewhere than through editKey (an input method, the X11 line keys) goes
// through the mask before OnChange reads it.
void TMaskEdit::widgetTextChanged() {
  if (!IsMasked()) return;
  const int cursor = cursorPosition();
  editor_.SetEditText(QLineEdit::text());
  setDisplayed(editor_.EditText(), std::min<int>(cursor, int(editor_.EditText().size())));
}

QString TMaskEdit::Text() const {
  return IsMasked() ? editor_.Text() : QLineEdit::text();
}

void TMaskEdit::SetText(const QString& t) {
  if (!IsMasked()) {
    TCustomEdit::SetText(t);
    return;
  }
  const QString before = QLineEdit::text();
  editor_.SetText(t);
  setDisplayed(editor_.EditText(), 0);
  if (QLineEdit::text() != before) Change();
}

void TMaskEdit::SetEditMask(const QString& mask) {
  const QString before = QLineEdit::text();
  if (!IsMasked()) editor_.SetText(before);
  editor_.SetEditMask(mask);
  if (IsMasked()) {
    QLineEdit::setMaxLength(32767);
    setContextMenuPolicy(Qt::NoContextMenu);
    setDragEnabled(false);
    setAcceptDrops(false);
  } else {
    QLineEdit::setMaxLength(MaxLength() > 0 ? MaxLength() : 32767);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    setAcceptDrops(true);
  }
  setDisplayed(editor_.EditText(), std::min<int>(cursorPosition(), int(editor_.EditText().size())));
  if (QLineEdit::text() != before) Change();
}

void TMaskEdit::SetMaxLength(int n) {
  TCustomEdit::SetMaxLength(n);
  if (IsMasked()) QLineEdit::setMaxLength(32767);
}

void TMaskEdit::syncEditor() {
  editor_.SetEditText(QLineEdit::text());
  if (hasSelectedText())
    editor_.SetSelection(selectionStart(), int(selectedText().size()));
  else
    editor_.SetCursorPosition(cursorPosition());
}

void TMaskEdit::applyEditor(const QString& before) {
  setDisplayed(editor_.EditText(), editor_.CursorPosition());
  if (editor_.SelLength() > 0) setSelection(editor_.SelStart(), editor_.SelLength());
  if (QLineEdit::text() != before) Change();
}

void TMaskEdit::editKey(QKeyEvent* e) {
  if (!IsMasked()) {
    QLineEdit::keyPressEvent(e);
    return;
  }
  const bool readOnly = isReadOnly();
  const QString before = QLineEdit::text();
  if (e->matches(QKeySequence::Paste)) {
    if (readOnly) return;
    syncEditor();
    editor_.Paste(QApplication::clipboard()->text());
    applyEditor(before);
    return;
  }
  if (e->matches(QKeySequence::Cut)) {
    if (readOnly) return;
    if (hasSelectedText()) QApplication::clipboard()->setText(selectedText());
    syncEditor();
    editor_.Delete();
    applyEditor(before);
    return;
  }
  if (e->matches(QKeySequence::Undo) || e->matches(QKeySequence::Redo)) return;
  if (e->key() == Qt::Key_Backspace || e->key() == Qt::Key_Delete) {
    if (readOnly) return;
    syncEditor();
    if (e->key() == Qt::Key_Backspace)
      editor_.Backspace();
    else
      editor_.Delete();
    applyEditor(before);
    return;
  }
  const QString text = e->text();
  if (!text.isEmpty() && text.at(0).isPrint() &&
      !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
    if (readOnly) return;
    syncEditor();
    for (QChar c : text) editor_.KeyPress(c);
    applyEditor(before);
    return;
  }
  QLineEdit::keyPressEvent(e);  // cursor movement, selection, copy
}

// Past the last entered character only blanks follow: a clerk who focuses or clicks an
// empty field there expects to type from the start, not to have every key refused.
void TMaskEdit::snapCursorToContent() {
  if (!IsMasked() || hasSelectedText()) return;
  const QString shown = QLineEdit::text();
  const TEditMask& mask = editor_.Mask();
  int end = 0;
  for (int i = int(shown.size()) - 1; i >= 0; --i) {
    if (!mask.IsLiteral(i) && shown.at(i) != mask.BlankChar()) {
      end = i + 1;
      break;
    }
  }
  if (cursorPosition() > end) setCursorPosition(end);
}

void TMaskEdit::focusInEvent(QFocusEvent* e) {
  QLineEdit::focusInEvent(e);
  snapCursorToContent();
}

void TMaskEdit::mousePressEvent(QMouseEvent* e) {
  QLineEdit::mousePressEvent(e);
  snapCursorToContent();
}

void TMaskEdit::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("EditMask"))
    SetEditMask(value.toString());
  else
    TCustomEdit::SetPropertyByName(name, value);
}

// ---- TComboBox -------------------------------------------------------------------------

TComboBox::TComboBox(TComponent* AOwner) : QComboBox(nullptr), TWinControl(AOwner, this) {
  setFocusPolicy(Qt::StrongFocus);
  SetStyle(csDropDown);
  QObject::connect(this, &QComboBox::currentIndexChanged, this, [this](int) {
    if (!codeChange_ && style_ == csDropDownList) SafeCall([this] { Change(); });
  });
  QObject::connect(this, &QComboBox::editTextChanged, this, [this](const QString&) {
    if (!codeChange_ && style_ != csDropDownList) SafeCall([this] { Change(); });
  });
}

void TComboBox::SetStyle(TComboBoxStyle s) {
  style_ = s;
  codeChange_ = true;
  const int i = currentIndex();
  setEditable(s != csDropDownList);
  setCurrentIndex(i);
  codeChange_ = false;
}

QStringList TComboBox::Items() const {
  QStringList out;
  for (int i = 0; i < count(); ++i) out << itemText(i);
  return out;
}

void TComboBox::SetItems(const QStringList& items) {
  codeChange_ = true;
  clear();
  addItems(items);
  setCurrentIndex(-1);
  if (isEditable()) setEditText(QString());
  codeChange_ = false;
}

void TComboBox::SetItemIndex(int i) {
  codeChange_ = true;
  setCurrentIndex(i >= 0 && i < count() ? i : -1);
  codeChange_ = false;
}

void TComboBox::SetText(const QString& t) {
  codeChange_ = true;
  const int i = findText(t);
  if (isEditable()) {
    setEditText(t);
  } else {
    setCurrentIndex(i);
  }
  codeChange_ = false;
}

void TComboBox::Change() {
  if (OnChange) OnChange(this);
}

void TComboBox::keyPressEvent(QKeyEvent* e) {
  SafeCall([&] {
    std::unique_ptr<QKeyEvent> replaced;
    if (!PreviewKey(e, &replaced)) return;
    QComboBox::keyPressEvent(replaced ? replaced.get() : e);
  });
}

void TComboBox::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("Style")) {
    static const char* const names[] = {"csDropDown", "csSimple", "csDropDownList"};
    SetStyle(EnumFromName<TComboBoxStyle>(value.toString(), names, Name(), name));
  } else if (name == QLatin1String("Items") || name == QLatin1String("Items.Strings")) {
    SetItems(StringListFromVariant(value));
  } else if (name == QLatin1String("ItemIndex")) {
    SetItemIndex(value.toInt());
  } else if (name == QLatin1String("Text")) {
    SetText(value.toString());
  } else if (name == QLatin1String("DropDownCount")) {
    setMaxVisibleItems(value.toInt());
  } else if (name == QLatin1String("ItemHeight") || name == QLatin1String("Sorted") ||
             name == QLatin1String("Ctl3D") || name == QLatin1String("ParentCtl3D") ||
             name == QLatin1String("ImeName")) {
  } else {
    TWinControl::SetPropertyByName(name, value);
  }
}

void TComboBox::BindEvent(const QString& event, const std::any& handler) {
  if (event == QLatin1String("OnChange"))
    BindHandler(OnChange, handler, event);
  else
    TWinControl::BindEvent(event, handler);
}

// ---- TSpeedButton ----------------------------------------------------------------------

TSpeedButton::TSpeedButton(TComponent* AOwner) : QToolButton(nullptr), TControl(AOwner, this) {
  setFocusPolicy(Qt::NoFocus);
  QObject::connect(this, &QToolButton::clicked, this, [this] {
    if (OnClick) SafeCall([this] { OnClick(this); });
  });
}

void TSpeedButton::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("Caption")) {
    SetCaption(value.toString());
  } else if (name == QLatin1String("Flat")) {
    SetFlat(value.toBool());
  } else if (name == QLatin1String("Glyph.Data") || name == QLatin1String("NumGlyphs") ||
             name == QLatin1String("Layout") || name == QLatin1String("Margin") ||
             name == QLatin1String("Spacing") || name == QLatin1String("Transparent")) {
    // Glyph bitmaps are drawn by the suite's own buttons.
  } else {
    TControl::SetPropertyByName(name, value);
  }
}

// ---- TScrollBox ------------------------------------------------------------------------

TScrollBox::TScrollBox(TComponent* AOwner)
    : QScrollArea(nullptr), TWinControl(AOwner, this), client_(new QWidget) {
  setWidget(client_);
  setWidgetResizable(true);
  setFocusPolicy(Qt::NoFocus);
}

void TScrollBox::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("BorderStyle")) {
    setFrameShape(isBorderStyleNone(value) ? QFrame::NoFrame : QFrame::StyledPanel);
  } else if (name == QLatin1String("HorzScrollBar.Visible") || name == QLatin1String("VertScrollBar.Visible")) {
    const auto policy = value.toBool() ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff;
    if (name.startsWith('H'))
      setHorizontalScrollBarPolicy(policy);
    else
      setVerticalScrollBarPolicy(policy);
  } else if (name == QLatin1String("AutoScroll") || name == QLatin1String("Ctl3D") ||
             name == QLatin1String("ParentCtl3D")) {
  } else {
    TWinControl::SetPropertyByName(name, value);
  }
}

// ---- TNotebook -------------------------------------------------------------------------

TPage::TPage(TComponent* AOwner) : QWidget(nullptr), TWinControl(AOwner, this) {
  setFocusPolicy(Qt::NoFocus);
}

void TPage::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("Caption"))
    SetCaption(value.toString());
  else
    TWinControl::SetPropertyByName(name, value);
}

void TPage::SetParentComponent(TComponent* parent) {
  auto* nb = dynamic_cast<TNotebook*>(parent);
  if (!nb) TComponent::SetParentComponent(parent);
  nb->AddPage(this);
}

void TPage::attachWidget(TWinControl* parent) {
  if (auto* nb = dynamic_cast<TNotebook*>(parent))
    nb->addWidget(this);
  else
    TWinControl::attachWidget(parent);
}

TNotebook::TNotebook(TComponent* AOwner) : QStackedWidget(nullptr), TWinControl(AOwner, this) {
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

void TNotebook::SetPages(const QStringList& captions) {
  while (count() > captions.size()) delete Page(count() - 1);
  for (int i = 0; i < captions.size(); ++i) {
    if (i >= count()) AddPage(new TPage(this));
    Page(i)->SetCaption(captions.at(i));
  }
}

void TNotebook::SetPageIndex(int index) {
  if (index < 0 || index >= count() || index == currentIndex()) return;
  setCurrentIndex(index);
  if (OnPageChanged && !FormLoading()) OnPageChanged(this);
}

QString TNotebook::ActivePage() const {
  return currentIndex() >= 0 ? Page(currentIndex())->Caption() : QString();
}

void TNotebook::SetActivePage(const QString& caption) {
  const int i = Pages().indexOf(caption);
  if (i >= 0) SetPageIndex(i);
}

void TNotebook::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("Pages") || name == QLatin1String("Pages.Strings"))
    SetPages(StringListFromVariant(value));
  else if (name == QLatin1String("PageIndex"))
    SetPageIndex(value.toInt());
  else if (name == QLatin1String("ActivePage"))
    SetActivePage(value.toString());
  else
    TWinControl::SetPropertyByName(name, value);
}

void TNotebook::BindEvent(const QString& event, const std::any& handler) {
  if (event == QLatin1String("OnPageChanged"))
    BindHandler(OnPageChanged, handler, event);
  else
    TWinControl::BindEvent(event, handler);
}


// ---- TPageControl ----------------------------------------------------------------------

TTabSheet::TTabSheet(TComponent* AOwner) : QWidget(nullptr), TWinControl(AOwner, this) {
  setFocusPolicy(Qt::NoFocus);
}

TTabSheet::~TTabSheet() {
  if (pageControl_) pageControl_->removeSheet(this);
}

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
  if (name == QLatin1String("Caption"))
    SetCaption(value.toString());
  else if (name == QLatin1String("TabVisible"))
    SetTabVisible(value.toBool());
  else if (name == QLatin1String("PageControl"))
    SetPageControl(FindSiblingAs<TPageControl>(value.toString()));
  else if (name == QLatin1String("ImageIndex") || name == QLatin1String("PageIndex"))
    ;
  else
    TWinControl::SetPropertyByName(name, value);
}

void TTabSheet::SetParentComponent(TComponent* parent) {
  auto* pc = dynamic_cast<TPageControl*>(parent);
  if (!pc) TComponent::SetParentComponent(parent);
  pageControl_ = pc;
  SetParent(pc);
}

TPageControl::TPageControl(TComponent* AOwner) : QTabWidget(nullptr), TWinControl(AOwner, this) {
  QObject::connect(this, &QTabWidget::currentChanged, this, [this](int) {
    if (!codeChange_ && OnChange && !FormLoading()) SafeCall([this] { OnChange(this); });
  });
}

TPageControl::~TPageControl() {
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

int TPageControl::ActivePageIndex() const {
  TTabSheet* a = ActivePage();
  return a ? a->PageIndex() : -1;
}

void TPageControl::SetActivePageIndex(int index) {
  if (index >= 0 && index < PageCount()) SetActivePage(sheets_.at(index));
}

void TPageControl::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("ActivePage")) {
    pendingActive_ = value.toString();  // the sheets may not be placed yet
  } else if (name == QLatin1String("TabIndex") || name == QLatin1String("ActivePageIndex")) {
    SetActivePageIndex(value.toInt());
  } else if (name == QLatin1String("Style") || name == QLatin1String("MultiLine") ||
             name == QLatin1String("TabPosition")) {
  } else if (name == QLatin1String("TabStop")) {
    // Without a tab stop the Tab key goes past the tabs, straight to the page's controls.
    TWinControl::SetPropertyByName(name, value);
    const Qt::FocusPolicy policy = value.toBool() ? Qt::StrongFocus : Qt::ClickFocus;
    setFocusPolicy(policy);
    tabBar()->setFocusPolicy(policy);
  } else {
    TWinControl::SetPropertyByName(name, value);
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
  if (!pendingActive_.isEmpty()) SetActivePage(FindSiblingAs<TTabSheet>(pendingActive_));
  pendingActive_.clear();
}

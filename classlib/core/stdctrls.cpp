/*
 * Gives Qt's label, line edit and combo box the component interface, each class being both the Qt
 * widget and a TControl or TWinControl. Input passes the key handlers first, then the widget or,
 * in a masked edit, the TMaskEditor, whose result is written back to the line edit. The
 * codeChange_ flags mark changes made by code, so that Qt's change signals raise OnChange only for
 * the user's own; the edits' setters compare the text and call Change() themselves. While a form
 * is loading, label sizing and the combo box style wait for Loaded().
 */
#include "classlib/core/stdctrls.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>

#include "classlib/core/forms.h"

KVR_REGISTER_COMPONENT(TLabel)
KVR_REGISTER_COMPONENT(TEdit)
KVR_REGISTER_COMPONENT(TMaskEdit)
KVR_REGISTER_COMPONENT(TComboBox)

// ---- TLabel ----------------------------------------------------------------------------

TLabel::TLabel(TComponent* AOwner, QWidget* parentWidget) : QLabel(parentWidget), TControl(AOwner, this) {
  setFocusPolicy(Qt::NoFocus);
}

void TLabel::adjust() {
  // Read from a definition, it takes its size once it has its caption and font (Loaded).
  if (autoSize_ && !FormLoading()) {
    const QSize s = sizeHint();
    SetBounds(Left(), Top(), s.width(), s.height());
  }
}

void TLabel::SetCaption(const QString& c) {
  caption_ = c;
  QLabel::setText(c);
  // The '&' only marks the access key, so "&Name" is announced as "Name".
  const QString name = QString(c).remove('&');
  if (focusControl_) focusControl_->SetAccessibleName(name);
  // Goes through LabelFor(), not labelFor_, because it returns null once the labelled widget is
  // gone.
  if (TControl* named = LabelFor()) named->SetAccessibleName(name);
  adjust();
}

void TLabel::Loaded() {
  TControl::Loaded();
  // The same sizing as adjust(), without its FormLoading() test.
  if (autoSize_) {
    const QSize s = sizeHint();
    SetBounds(Left(), Top(), s.width(), s.height());
  }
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
    // A window control may take the focus in an inner widget, so that one becomes the buddy;
    // another control is represented by its own widget. A null c clears the buddy.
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
  if (name == QLatin1String("FocusControl"))
    SetFocusControl(FindSiblingAs<TWinControl>(value.toString()));
  else if (name == QLatin1String("LabelFor"))
    SetLabelFor(FindSiblingAs<TControl>(value.toString()));
  else
    TControl::SetPropertyByName(name, value);
}

// ---- TCustomEdit -----------------------------------------------------------------------

TCustomEdit::TCustomEdit(TComponent* AOwner, QWidget* parentWidget)
    : QLineEdit(parentWidget), TWinControl(AOwner, this) {
  setFocusPolicy(Qt::StrongFocus);
  QObject::connect(this, &QLineEdit::textChanged, this, [this](const QString&) {
    // The order matters: widgetTextChanged() lets a mask correct the text before Change() shows it
    // to a handler. The correction goes through setDisplayed(), which sets codeChange_, so this
    // slot does not run its work again.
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
  // Compares what the line edit really holds, after any cut to the maximum length: with a limit of
  // 3 and "abc" shown, setting "abcd" leaves "abc" and fires nothing.
  if (QLineEdit::text() != before) Change();
}

void TCustomEdit::SetMaxLength(int n) {
  maxLength_ = n;
  // Zero or less means no limit set here, so Qt's default of 32767 applies; maxLength_ keeps the
  // number as given.
  QLineEdit::setMaxLength(n > 0 ? n : 32767);
}

int TCustomEdit::SelStart() const {
  // With a selection the cursor may stand at its far end: after selecting 2 to 5 it is at 5, while
  // the selection starts at 2.
  return hasSelectedText() ? selectionStart() : cursorPosition();
}
int TCustomEdit::SelLength() const { return int(selectedText().size()); }
// Moving the cursor drops the selection, so set the start before the length: start 2, then length
// 3, selects "cde" in "abcdef".
void TCustomEdit::SetSelStart(int v) { setCursorPosition(v); }
void TCustomEdit::SetSelLength(int v) { setSelection(SelStart(), v); }

void TCustomEdit::Change() {
  if (OnChange) OnChange(this);
}

void TCustomEdit::setDisplayed(const QString& shown, int cursor) {
  codeChange_ = true;
  QLineEdit::setText(shown);
  // setText() leaves the cursor at the end, so it is placed afterwards. The flag is cleared on
  // return, not restored, so this must not be called inside another codeChange_ section.
  QLineEdit::setCursorPosition(cursor);
  codeChange_ = false;
}

void TCustomEdit::keyPressEvent(QKeyEvent* e) {
  SafeCall([&] {
    std::unique_ptr<QKeyEvent> replaced;
    if (!PreviewKey(e, &replaced)) return;
    // Paste is caught before editKey(), as QLineEdit would insert the whole clipboard without
    // asking OnKeyPress or the mask.
    if (e->matches(QKeySequence::Paste) && filtersInput()) {
      pasteText(QApplication::clipboard()->text());
      return;
    }
    // The event in replaced, when PreviewKey() supplies one, stands in for the original and must
    // live until editKey() returns.
    editKey(replaced ? replaced.get() : e);
  });
}

// Collects the accepted characters and inserts them in one go, so a paste is one change to the
// text. For "12x4", a handler that sets the x to null gives "124", while one whose call fails at
// the x gives "12".
void TCustomEdit::pasteText(const QString& text) {
  if (isReadOnly()) return;
  QString typed;
  for (QChar c : text) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) continue;  // line breaks, tabs
    if (OnKeyPress) {
      // A refusal is shown as for a typed key, and what follows it is not typed either.
      if (!SafeCall([&] { OnKeyPress(this, c); })) break;
      if (c.isNull() || c.unicode() < 0x20) continue;
    }
    typed += c;
  }
  // With nothing accepted, a selection is left as it is instead of being replaced by nothing.
  if (!typed.isEmpty()) insertPasted(typed);
}

void TCustomEdit::contextMenuEvent(QContextMenuEvent* e) {
  if (!filtersInput()) {
    QLineEdit::contextMenuEvent(e);
    return;
  }
  const std::unique_ptr<QMenu> menu(createStandardContextMenu());
  // The menu's paste is the action connected to QLineEdit::paste.
  for (QAction* a : menu->actions()) {
    // A successful disconnect is what identifies the paste action, whatever its translated text.
    // Both connection styles are tried, since a connection made with one cannot be undone with the
    // other.
    if (!QObject::disconnect(a, &QAction::triggered, this, &QLineEdit::paste) &&
        !QObject::disconnect(a, SIGNAL(triggered()), this, SLOT(paste())))
      continue;
    a->setObjectName(QStringLiteral("edit-paste"));
    QObject::connect(a, &QAction::triggered, this,
                     [this] { pasteText(QApplication::clipboard()->text()); });
  }
  // exec() blocks until the menu closes, so the menu lives long enough for the chosen action to
  // run.
  menu->exec(e->globalPos());
}

void TCustomEdit::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::MiddleButton && filtersInput() &&
      QApplication::clipboard()->supportsSelection()) {
    if (!isReadOnly()) {
      // Dropping the selection first makes the text go in at the cursor instead of replacing what
      // was selected.
      deselect();
      pasteText(QApplication::clipboard()->text(QClipboard::Selection));
    }
    e->accept();
    return;
  }
  QLineEdit::mouseReleaseEvent(e);
}

void TCustomEdit::dropEvent(QDropEvent* e) {
  if (!filtersInput()) {
    QLineEdit::dropEvent(e);
    return;
  }
  if (isReadOnly() || !e->mimeData()->hasText()) {
    e->ignore();
    return;
  }
  deselect();
  setCursorPosition(cursorPositionAt(e->position().toPoint()));
  pasteText(e->mimeData()->text());
  // Reporting a copy keeps a drag source from deleting its text, as it would after a move.
  e->setDropAction(Qt::CopyAction);
  e->accept();
}

void TCustomEdit::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("BorderStyle")) {
    setFrame(!IsBorderStyleNone(value));
  } else if (name == QLatin1String("PasswordChar")) {
    const QString s = value.toString();
    // Only the presence of a character counts: "*" or any other turns on Qt's password display,
    // with the style's own mask character.
    setEchoMode(s.isEmpty() || s == QLatin1String("#0") ? QLineEdit::Normal : QLineEdit::Password);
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

TMaskEdit::TMaskEdit(TComponent* AOwner, QWidget* parentWidget)
    : TCustomEdit(AOwner, parentWidget) {}

// Text put in elsewhere than through editKey (an input method, the X11 line keys) goes
// through the mask before OnChange reads it.
void TMaskEdit::widgetTextChanged() {
  if (!IsMasked()) return;
  // Read before setDisplayed() moves the cursor, and limited below because the mask may return a
  // shorter text.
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
  // The shown text, with its literals and blanks, differs from the value in t, so the editor's
  // version is displayed and compared.
  setDisplayed(editor_.EditText(), 0);
  if (QLineEdit::text() != before) Change();
}

void TMaskEdit::SetEditMask(const QString& mask) {
  const QString before = QLineEdit::text();
  // Without a mask the editor does not follow the typing, so it takes over the current text before
  // the mask is set. With one it already holds the value.
  if (!IsMasked()) editor_.SetText(before);
  editor_.SetEditMask(mask);
  if (IsMasked()) {
    // A limit meant for the value would cut off literals and blanks of the shown text.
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

// Cursor moves and selections are made in the line edit without the editor knowing, so its state
// is copied over before each edit. applyEditor() is the way back.
void TMaskEdit::syncEditor() {
  editor_.SetEditText(QLineEdit::text());
  if (hasSelectedText())
    editor_.SetSelection(selectionStart(), int(selectedText().size()));
  else
    editor_.SetCursorPosition(cursorPosition());
}

void TMaskEdit::applyEditor(const QString& before) {
  setDisplayed(editor_.EditText(), editor_.CursorPosition());
  // Must follow setDisplayed(), since setting the text drops the selection. The caller takes
  // before ahead of the edit; comparing with it replaces the signal that setDisplayed() mutes.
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
  if (e->matches(QKeySequence::Cut)) {
    if (readOnly) return;
    if (hasSelectedText()) QApplication::clipboard()->setText(selectedText());
    syncEditor();
    editor_.Delete();
    applyEditor(before);
    return;
  }
  // QLineEdit's own undo and redo would change the text without the mask, so the keys are
  // swallowed.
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
    // One key event can carry several characters; each is offered to the mask, and Change() fires
    // at most once for them all.
    for (QChar c : text) editor_.KeyPress(c);
    applyEditor(before);
    return;
  }
  QLineEdit::keyPressEvent(e);  // cursor movement, selection, copy
}

void TMaskEdit::insertPasted(const QString& text) {
  if (!IsMasked()) {
    TCustomEdit::insertPasted(text);
    return;
  }
  const QString before = QLineEdit::text();
  syncEditor();
  editor_.Paste(text);
  applyEditor(before);
}

// Past the last entered character only blanks follow: a clerk who focuses or clicks an
// empty field there expects to type from the start, not to have every key refused.
void TMaskEdit::snapCursorToContent() {
  // A selection is kept, such as the one Qt makes when Tab brings the focus.
  if (!IsMasked() || hasSelectedText()) return;
  const QString shown = QLineEdit::text();
  const TEditMask& mask = editor_.Mask();
  int end = 0;
  // Searches backwards for the last character that is neither literal nor blank. With '_' as the
  // blank, "12/__/____" gives end 2, so a click at 7 moves to 2; an empty field gives 0, and a
  // cursor before the end stays.
  for (int i = int(shown.size()) - 1; i >= 0; --i) {
    if (!mask.IsLiteral(i) && shown.at(i) != mask.BlankChar()) {
      end = i + 1;
      break;
    }
  }
  if (cursorPosition() > end) setCursorPosition(end);
}

void TMaskEdit::focusInEvent(QFocusEvent* e) {
  // The base class goes first because it sets the cursor and selection that the snap then looks
  // at.
  QLineEdit::focusInEvent(e);
  snapCursorToContent();
}

void TMaskEdit::mousePressEvent(QMouseEvent* e) {
  QLineEdit::mousePressEvent(e);
  snapCursorToContent();
}

// ---- TComboBox -------------------------------------------------------------------------

TComboBox::TComboBox(TComponent* AOwner, QWidget* parentWidget)
    : QComboBox(parentWidget), TWinControl(AOwner, this) {
  setFocusPolicy(Qt::StrongFocus);
  if (FormLoading())
    styleApplied_ = false;
  else
    SetStyle(csDropDown);
  QObject::connect(this, &QComboBox::currentIndexChanged, this, [this](int) {
    // Picking an item in an editable box changes both index and text. Listening to one signal per
    // style keeps that to a single Change().
    if (!codeChange_ && style_ == csDropDownList) SafeCall([this] { Change(); });
  });
  QObject::connect(this, &QComboBox::editTextChanged, this, [this](const QString&) {
    if (!codeChange_ && style_ != csDropDownList) SafeCall([this] { Change(); });
  });
}

void TComboBox::SetStyle(TComboBoxStyle s) {
  style_ = s;
  // Until applyStyle() has run, the style is only remembered.
  if (!styleApplied_) return;
  codeChange_ = true;
  // The index is put back after the switch, and the signals this causes stay muted. csSimple is
  // treated like csDropDown: both are editable.
  const int i = currentIndex();
  setEditable(s != csDropDownList);
  setCurrentIndex(i);
  codeChange_ = false;
}

void TComboBox::applyStyle() {
  if (styleApplied_) return;
  // Set before the call, or SetStyle() would return early again.
  styleApplied_ = true;
  SetStyle(style_);
}

void TComboBox::Loaded() {
  applyStyle();
  TWinControl::Loaded();
}

QStringList TComboBox::Items() const {
  QStringList out;
  for (int i = 0; i < count(); ++i) out << itemText(i);
  return out;
}

void TComboBox::SetItems(const QStringList& items) {
  // Needed before isEditable() is asked below, and before codeChange_ is set, because SetStyle()
  // clears that flag when it ends. The other setters keep the same order.
  applyStyle();
  codeChange_ = true;
  clear();
  addItems(items);
  // Qt selects the first item when an empty box is filled. This undoes it, so an ItemIndex or Text
  // set before the items is lost.
  setCurrentIndex(-1);
  if (isEditable()) setEditText(QString());
  codeChange_ = false;
}

void TComboBox::SetItemIndex(int i) {
  applyStyle();
  codeChange_ = true;
  // An index out of range clears the choice: with three items, 3 becomes -1.
  setCurrentIndex(i >= 0 && i < count() ? i : -1);
  codeChange_ = false;
}

void TComboBox::SetText(const QString& t) {
  applyStyle();
  codeChange_ = true;
  const int i = findText(t);
  if (isEditable()) {
    setEditText(t);
  } else {
    // findText() gives -1 for a text that is not in the list, which leaves nothing selected.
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

void TComboBox::BindEvent(const QString& event, const std::any& handler) {
  if (event == QLatin1String("OnChange"))
    BindHandler(OnChange, handler, event);
  else
    TWinControl::BindEvent(event, handler);
}

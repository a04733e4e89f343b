/*
 * Shows a dataset as a table with one current cell and an in-place editor. The dataset's record
 * number and selectedIndex_ decide that cell; syncCurrent copies them to the Qt view. Keys, clicks
 * and pastes turn into dataset calls, and the dataset's notices come back through the link hooks,
 * which refresh model, cache and editor. Typed text waits in the editor, marked by
 * editorModified_, until writeEditor hands it to the field, so code that must keep it writes
 * before it hides the editor. LayoutChanged rebuilds columns, rows and widths, while syncCurrent
 * is the lighter step for a moved row.
 */
#include "classlib/db/dbgrids.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScopedValueRollback>

#include "classlib/core/forms.h"
#include "classlib/db/dbgrids_p.h"

namespace {

const bool kOptionsRegistered = RegisterEnumSet<TDBGridOptions, TDBGridOption>();

// A character the cell takes: printable, Backspace or Enter. Esc and Tab are commands.
QChar typedChar(const QKeyEvent* e) {
  // Ctrl and Alt combinations are shortcuts, not text. A null QChar tells the callers there is
  // nothing to type.
  if (e->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) return {};
  const QString t = e->text();
  if (t.size() != 1) return {};
  const QChar c = t.at(0);
  if (c == QLatin1Char('\b') || c == QLatin1Char('\r') || c.isPrint()) return c;
  return {};
}

}  // namespace

// ---- grid ----------------------------------------------------------------------------------

TDBGrid::TDBGrid(TComponent* AOwner, QWidget* parentWidget)
    : QTableView(parentWidget),
      TWinControl(AOwner, this),
      columns_(this),
      link_(std::make_unique<Internal::TDBGridDataLink>(this)) {
  // The model goes in first: setModel() creates the selection model that applyOptions() reaches
  // through updateSelection().
  setModel(new Internal::TDBGridModel(this));
  setItemDelegate(new Internal::TDBGridDelegate(this));
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Tab is handled by tabEvent() instead, under dgTabs.
  setTabKeyNavigation(false);
  setProperty(kTakesCtrlTab, true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setWordWrap(false);
  setShowGrid(false);
  setCornerButtonEnabled(false);
  setFocusPolicy(Qt::StrongFocus);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  QHeaderView* h = horizontalHeader();
  h->setSectionsClickable(false);
  h->setHighlightSections(false);
  h->setSectionsMovable(false);
  QHeaderView* v = verticalHeader();
  v->setSectionsClickable(false);
  v->setHighlightSections(false);
  v->setSectionResizeMode(QHeaderView::Fixed);
  // One fixed row height from the grid's font; pageRows() divides by it.
  const int rowHeight = fontMetrics().height() + 4;
  v->setMinimumSectionSize(rowHeight);
  v->setDefaultSectionSize(rowHeight);
  v->setDefaultAlignment(Qt::AlignCenter);
  v->setFixedWidth(fontMetrics().height() + 2);
  setAutoFillBackground(true);
  applyOptions();
  // While a form loads, LayoutChanged() returns early until Loaded() clears this flag, so the
  // layout is built once, with the properties in place.
  layoutOnLoaded_ = FormLoading();
}

TDBGrid::~TDBGrid() {
  // Leave the data source without being told about it.
  link_.reset();
}

TDataSource* TDBGrid::DataSource() const { return link_ ? link_->DataSource() : nullptr; }

void TDBGrid::SetDataSource(TDataSource* source) { link_->SetDataSource(source); }

TDataSet* TDBGrid::DataSet() const { return link_ ? link_->DataSet() : nullptr; }

void TDBGrid::SetOptions(TDBGridOptions options) {
  options_ = options;
  applyOptions();
}

void TDBGrid::applyOptions() {
  horizontalHeader()->setVisible(options_.Contains(dgTitles));
  verticalHeader()->setVisible(options_.Contains(dgIndicator));
  horizontalHeader()->setSectionResizeMode(options_.Contains(dgColumnResize) ? QHeaderView::Interactive
                                                                             : QHeaderView::Fixed);
  setSelectionBehavior(options_.Contains(dgRowSelect) ? QAbstractItemView::SelectRows
                                                      : QAbstractItemView::SelectItems);
  updateSelection();
}

void TDBGrid::SetBorderStyle(TBorderStyle style) {
  borderStyle_ = style;
  setFrameShape(style == bsNone ? QFrame::NoFrame : QFrame::StyledPanel);
}

QFont TDBGrid::TitleFont() const { return horizontalHeader()->font(); }

void TDBGrid::SetTitleFont(const QFont& font) {
  horizontalHeader()->setFont(font);
  // Automatic widths depend on the title font as well as the grid's own.
  applyWidths();
}

void TDBGrid::SetColor(TColor c) {
  TWinControl::SetColor(c);
  viewport()->update();
}

TField* TDBGrid::SelectedField() const {
  return selectedIndex_ >= 0 && selectedIndex_ < columns_.Count() ? columns_[selectedIndex_]->Field()
                                                                   : nullptr;
}

void TDBGrid::SetSelectedIndex(int index) {
  // An index out of range is ignored, not clamped.
  if (index < 0 || index >= columns_.Count() || index == selectedIndex_) return;
  // During loading the index is stored without column events or editor work.
  if (FormLoading()) {
    selectedIndex_ = index;
    return;
  }
  // Comes before any change: if the field refuses the text and raises, the column and its editor
  // stay as they were.
  writeEditor();
  const int before = selectedIndex_;
  if (OnColExit) OnColExit(this);
  if (selectedIndex_ != before) return;  // the handler chose a column itself
  hideEditor();
  selectedIndex_ = index;
  syncCurrent();
  if (OnColEnter) OnColEnter(this);
}

QLineEdit* TDBGrid::InplaceEditor() const { return editor_.data(); }

Internal::TDBGridModel* TDBGrid::gridModel() const {
  return static_cast<Internal::TDBGridModel*>(model());
}

Internal::TInplaceEdit* TDBGrid::inplaceEdit() const {
  return static_cast<Internal::TInplaceEdit*>(editor_.data());
}

QString TDBGrid::CellText(int row, int column) const {
  TDataSet* ds = DataSet();
  if (!ds || !link_->Active() || column < 0 || column >= columns_.Count()) return {};
  // Row in the high 32 bits, column in the low: row 2, column 3 gives 0x200000003, so two cells
  // cannot share a key.
  const quint64 key = (quint64(quint32(row)) << 32) | quint32(column);
  // While controls are disabled the dataset may be in the middle of a move, so its rows are not
  // read; the cell shows its cached text or stays blank.
  if (ds->ControlsDisabled()) {
    const auto it = cache_.find(key);
    return it == cache_.end() ? QString() : it->second;
  }
  if (row < 0 || row >= ds->RecordCount()) return {};
  TField* f = columns_[column]->Field();
  if (!f) return {};
  QString text;
  try {
    // The scope ends with this block even when DisplayText() raises.
    TDataSet::RecordScope scope(ds, row);
    text = f->DisplayText();
  } catch (...) {
    // A text handler failing while the cell paints leaves the cell empty: a paint
    // cannot show errors.
  }
  // A plain size limit; painting fills the cache again. The empty text of a failed handler is
  // cached too, so repaints do not call the handler again until the cache is cleared.
  if (cache_.size() > 4096) cache_.clear();
  cache_[key] = text;
  return text;
}

void TDBGrid::clearCache() const { cache_.clear(); }

bool TDBGrid::frozen() const {
  const TDataSet* ds = DataSet();
  return ds && ds->ControlsDisabled();
}

bool TDBGrid::focusInside() const {
  const QWidget* f = QApplication::focusWidget();
  // The editor is a descendant of the grid, so focus in it counts as focus in the grid.
  return f && (f == this || isAncestorOf(f));
}

void TDBGrid::LayoutChanged() {
  // Assign() sets updating_ and calls here itself once its list is complete.
  if (columns_.updating_ || (layoutOnLoaded_ && FormLoading())) return;
  // Default columns come first because the model takes their count below; the widths and the
  // current cell come last because both read the model.
  if (!columns_.Customized()) columns_.rebuildDefaults(link_ && link_->Active() ? DataSet() : nullptr);
  hideEditor();
  clearCache();
  TDataSet* ds = DataSet();
  gridModel()->Reset(link_->Active() ? ds->RecordCount() : 0, columns_.Count());
  // With no columns this gives -1, which the next line turns into 0.
  if (selectedIndex_ >= columns_.Count()) selectedIndex_ = columns_.Count() - 1;
  if (selectedIndex_ < 0) selectedIndex_ = 0;
  applyWidths();
  syncCurrent();
}

void TDBGrid::applyWidths() {
  const QFontMetrics fm(font());
  const QFontMetrics tfm(TitleFont());
  // Both counts bound the loop: SetTitleFont() may call this during loading, when columns exist
  // that the model has not been told of.
  for (int i = 0; i < columns_.Count() && i < gridModel()->columnCount(); ++i) {
    const TColumn* c = columns_[i];
    int w = c->Width();
    if (w <= 0) {
      const TField* f = c->Field();
      const int chars = f ? f->DisplayWidth() : 10;
      // The wider of the field's width in zeros, held to 1 to 60 characters, and the title, plus 8
      // pixels. With a zero 7 pixels wide, a width of 10 characters and a title of 50 pixels, that
      // is max(70, 50) + 8 = 78.
      w = std::max(fm.horizontalAdvance(QLatin1Char('0')) * std::clamp(chars, 1, 60),
                   tfm.horizontalAdvance(c->Title())) + 8;
    }
    setColumnWidth(i, w);
  }
}

void TDBGrid::syncCurrent() {
  TDataSet* ds = DataSet();
  const bool active = link_->Active();
  // RecNo() counts from 1 and model rows from 0. The mouse handlers compare shownRow_ with the
  // clicked row.
  shownRow_ = active ? ds->RecNo() - 1 : -1;
  shownState_ = active ? ds->State() : dsInactive;
  if (shownRow_ >= 0 && shownRow_ < gridModel()->rowCount() && selectedIndex_ >= 0 &&
      selectedIndex_ < gridModel()->columnCount()) {
    const QModelIndex idx = gridModel()->index(shownRow_, selectedIndex_);
    // NoUpdate moves the current cell without selecting it; updateSelection() decides on the
    // highlight.
    selectionModel()->setCurrentIndex(idx, QItemSelectionModel::NoUpdate);
    scrollTo(idx);
  } else {
    // clear() drops the current index along with the selection, so no stale cell stays current.
    selectionModel()->clear();
  }
  updateSelection();
  gridModel()->IndicatorChanged();
  viewport()->update();
}

// ---- data link hooks -------------------------------------------------------------------------

void TDBGrid::linkActiveChanged() {
  hideEditor();
  LayoutChanged();
}

void TDBGrid::linkDataSetChanged() {
  clearCache();
  // The row being edited keeps its editor (and what was typed) across the refresh.
  const bool keep = editor_ && link_->Editing() && editorColumn_ == selectedIndex_;
  QString text;
  int cursor = 0;
  // closeEditor() clears this flag and lets go of the editor, so flag, text and cursor are saved
  // before hideEditor().
  const bool modified = editorModified_;
  if (keep) {
    text = editor_->text();
    cursor = editor_->cursorPosition();
  }
  hideEditor();
  if (!columns_.Customized()) {
    // Default columns follow the fields' visibility.
    std::vector<QString> now;
    TDataSet* ds = DataSet();
    if (link_->Active())
      for (int i = 0; i < ds->FieldCount(); ++i)
        if (ds->Fields(i)->Visible) now.push_back(ds->Fields(i)->FieldName);
    std::vector<QString> shown;
    for (int i = 0; i < columns_.Count(); ++i) shown.push_back(columns_[i]->FieldName());
    // Order counts in the comparison, so moving a field rebuilds the columns just as hiding one
    // does.
    if (now != shown) {
      // This already resets the model and syncs the current cell, so the lighter refresh below is
      // skipped.
      LayoutChanged();
      return;
    }
  }
  gridModel()->Refresh(link_->Active() ? DataSet()->RecordCount() : 0);
  syncCurrent();
  if (keep && link_->Editing()) {
    showEditor(false);
    // showEditor() can decline, hence the test. The flag is put back last because loadEditor() has
    // cleared it.
    if (editor_) {
      editor_->setText(text);
      editor_->setCursorPosition(cursor);
      editorModified_ = modified;
    }
  }
}

void TDBGrid::linkReopened() {
  // The same fields on other rows: the columns and their widths stay as they are.
  hideEditor();
  // With the editor gone, this call cannot carry text typed on the old rows over to the new ones.
  linkDataSetChanged();
}

void TDBGrid::linkScrolled() {
  clearCache();
  // A pending text was written by UpdateData before the dataset moved.
  hideEditor();
  syncCurrent();
}

void TDBGrid::linkRecordChanged(TField* field) {
  clearCache();
  if (link_->Active()) gridModel()->RowChanged(DataSet()->RecNo() - 1);
  // Typed text is not overwritten by a reload, and during writeEditor() the reload is left to that
  // method. A null field counts as a change to the whole record.
  if (editor_ && !writing_ && !editorModified_ && editorColumn_ < columns_.Count()) {
    TField* shown = columns_[editorColumn_]->Field();
    if (!field || field == shown) {
      loadEditor();
      editor_->end(false);
    }
  }
}

void TDBGrid::linkEditingChanged() {
  clearCache();
  // While writeEditor() is inside SetText() the editor stays, because it is still needed
  // afterwards.
  if (!link_->Editing() && !writing_) hideEditor();
  shownState_ = link_->Active() ? DataSet()->State() : dsInactive;
  gridModel()->IndicatorChanged();
}

void TDBGrid::linkUpdateData() { writeEditor(); }

bool TDBGrid::linkFocusControl(TField* field) {
  int column = -1;
  for (int i = 0; i < columns_.Count() && column < 0; ++i)
    if (columns_[i]->Field() == field) column = i;
  // False when no column shows the field or the grid cannot take the focus. If several columns
  // show it, the first is used.
  if (column < 0 || !CanFocus()) return false;
  SetSelectedIndex(column);
  if (!focusInside()) SetFocus();
  return true;
}

// ---- editor ----------------------------------------------------------------------------------

bool TDBGrid::canModify() const {
  const TDataSet* ds = DataSet();
  // Four conditions for the grid as a whole. canEditColumn() adds those of the column and its
  // field, and canEditModify() also puts the dataset into editing.
  return options_.Contains(dgEditing) && !readOnly_ && link_->Active() && !ds->ReadOnly;
}

bool TDBGrid::canEditColumn(int column) const {
  if (!canModify() || column < 0 || column >= columns_.Count()) return false;
  const TColumn* c = columns_[column];
  const TField* f = c->Field();
  return f && !c->ReadOnly() && !f->ReadOnly;
}

bool TDBGrid::canEditModify() {
  if (!canEditColumn(selectedIndex_)) return false;
  TDataSet* ds = DataSet();
  // An insert or edit under way needs no Edit(). The result is the link's state afterwards, not
  // the mere fact that Edit() was called.
  if (ds->State() == dsBrowse) ds->Edit();
  return link_->Editing();
}

bool TDBGrid::rowModified() const {
  const TDataSet* ds = DataSet();
  // Text still in the editor counts as a change before the dataset knows of it, so a new row with
  // typed text is not thrown away as untouched.
  return editorModified_ || (ds && ds->Modified());
}

void TDBGrid::showEditor(bool selectAll) {
  if (editor_ || !canEditColumn(selectedIndex_)) return;
  const int row = DataSet()->RecNo() - 1;
  if (row < 0 || row >= gridModel()->rowCount()) return;
  const QModelIndex idx = gridModel()->index(row, selectedIndex_);
  scrollTo(idx);
  // AllEditTriggers makes Qt open the editor although the view's triggers are off. editor_ is
  // filled during this call, so it is tested after it.
  if (!edit(idx, QAbstractItemView::AllEditTriggers, nullptr) || !editor_) return;
  loadEditor();
  // Typing opens the editor with everything selected, so the first character replaces the old
  // text; F2 and Enter put the cursor at the end.
  if (selectAll)
    editor_->selectAll();
  else
    editor_->end(false);
}

void TDBGrid::hideEditor() {
  // Text not yet written is dropped; callers that want it kept call writeEditor() first.
  if (editor_) closeEditor(editor_, QAbstractItemDelegate::NoHint);
}

void TDBGrid::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint) {
  // The fields are cleared before the base call, so a focus change it causes finds no live editor.
  // The base gets NoHint, which keeps Qt from opening a neighbouring cell.
  if (editor && editor == editor_) {
    editor_ = nullptr;
    editorColumn_ = -1;
    editorModified_ = false;
  }
  QTableView::closeEditor(editor, QAbstractItemDelegate::NoHint);
}

// Qt's own commit would write through the model; here writeEditor() gives the text to the field
// instead.
void TDBGrid::commitData(QWidget*) {}

void TDBGrid::loadEditor() {
  if (!editor_ || editorColumn_ < 0 || editorColumn_ >= columns_.Count()) return;
  const TField* f = columns_[editorColumn_]->Field();
  if (!f) return;
  // Loads the field's editing text, not its display text. The size goes along for strings; other
  // types pass 0.
  inplaceEdit()->Load(f->Text(), f->EditMask, f->DataType() == FieldType::String ? f->Size() : 0);
  editorModified_ = false;
}

void TDBGrid::writeEditor() {
  // writing_ turns away a nested call, such as one through linkUpdateData() while SetText() runs.
  if (!editor_ || !editorModified_ || writing_) return;
  TField* f = editorColumn_ >= 0 && editorColumn_ < columns_.Count() ? columns_[editorColumn_]->Field() : nullptr;
  if (!f || !link_->Editing()) {
    // With no field or no edit under way the text has nowhere to go, so it stops counting as a
    // change.
    editorModified_ = false;
    return;
  }
  const QString value = inplaceEdit()->Value();
  {
    // If SetText() raises, the rollback frees writing_ while editorModified_ stays set, so the
    // typed text remains pending in the editor.
    const QScopedValueRollback<bool> writing(writing_, true);
    f->SetText(value);
  }
  editorModified_ = false;
  // Handlers run by SetText() may have closed the editor. One still open is reloaded to show the
  // value as the field now gives it.
  if (editor_) {
    loadEditor();
    editor_->end(false);
  }
}

// ---- navigation ------------------------------------------------------------------------------

void TDBGrid::moveToRow(int row) {
  TDataSet* ds = DataSet();
  if (!link_->Active() || ds->IsEmpty()) return;
  const int current = ds->RecNo() - 1;
  row = std::clamp(row, 0, ds->RecordCount() - 1);
  if (row == current) return;
  if (ds->State() == dsInsert && !rowModified()) {
    // The untouched new row goes away; the rows after it move up by one.
    hideEditor();
    ds->Cancel();
    // With the new row at 3 and a target of 5, Cancel() takes row 3 out and the target becomes 4;
    // a target before the new row keeps its number.
    if (row > current) --row;
    if (ds->IsEmpty()) return;
    row = std::clamp(row, 0, ds->RecordCount() - 1);
    // Cancel() leaves the dataset on a row of its own choosing, so the distance is measured again
    // from there.
    if (row != ds->RecNo() - 1) ds->MoveBy(row - (ds->RecNo() - 1));
    return;
  }
  ds->MoveBy(row - current);  // posts or cancels the pending row first
}

void TDBGrid::moveRows(int distance) {
  TDataSet* ds = DataSet();
  if (!link_->Active()) return;
  const int current = ds->RecNo() - 1;
  if (distance > 0 && current >= ds->RecordCount() - 1) {
    // Down on the last row adds a row, unless that row is a new one not yet touched.
    if (distance == 1 && canModify() && !(ds->State() == dsInsert && !rowModified())) ds->Append();
    return;
  }
  // moveToRow() clamps, so Up on the first row stays put.
  moveToRow(current + distance);
}

void TDBGrid::moveColumn(int delta, bool wrapRows) {
  const int count = columns_.Count();
  if (count == 0) return;
  const int target = selectedIndex_ + delta;
  // Of three columns, Tab on column 2 gives target 3, so the row moves down and column 0 is taken.
  // Left and Right pass wrapRows as false and stop at the edge.
  if (target >= count) {
    if (!wrapRows) return;
    // Written first, so a refused text raises while row and column are still unchanged.
    writeEditor();
    moveRows(1);
    SetSelectedIndex(0);
  } else if (target < 0) {
    if (!wrapRows) return;
    writeEditor();
    moveRows(-1);
    SetSelectedIndex(count - 1);
  } else {
    SetSelectedIndex(target);
  }
}

void TDBGrid::tabKey(bool forward) {
  int key = forward ? Qt::Key_Tab : Qt::Key_Backtab;
  // A handler can swallow the key by setting it to 0; another value has no effect here, since the
  // direction is already fixed.
  if (!fireKeyDown(key, forward ? Qt::NoModifier : Qt::ShiftModifier)) return;
  if (options_.Contains(dgTabs)) {
    moveColumn(forward ? 1 : -1, true);
  } else {
    // The focus leaves the grid; its exit writes or cancels the row.
    QTableView::focusNextPrevChild(forward);
  }
}

// Tab moves between columns, so Ctrl+Tab and Ctrl+Shift+Tab are the keyboard's way out: to
// the next or previous control of the focus chain outside the grid (its editor included).
void TDBGrid::leaveGrid(bool forward) {
  // A control wholly covered by another (a second grid beneath this one) is no way out.
  const auto takesTab = [this](QWidget* w) {
    // isVisibleTo() also accepts controls of a window not yet shown; the covered-control test
    // applies to visible ones, as hidden ones have no visible region.
    return w != this && !isAncestorOf(w) && w->isVisibleTo(window()) && w->isEnabled() &&
           (w->focusPolicy() & Qt::TabFocus) && w->window() == window() &&
           (!w->isVisible() || !w->visibleRegion().isEmpty());
  };
  // The focus chain is a ring, so the walk ends back at the grid when no other control takes Tab,
  // and the focus then stays.
  QWidget* w = this;
  do {
    w = forward ? w->nextInFocusChain() : w->previousInFocusChain();
    // Backwards, the grid's own children come right before the grid in the chain.
  } while (w != this && !takesTab(w));
  if (w != this) w->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

void TDBGrid::cancelEditing() {
  // Closed before Cancel(), so linkDataSetChanged() finds no editor whose text it would restore.
  hideEditor();
  if (link_->Editing()) DataSet()->Cancel();
}

void TDBGrid::deleteRow() {
  TDataSet* ds = DataSet();
  if (!canModify() || ds->IsEmpty()) return;
  if (options_.Contains(dgConfirmDelete) &&
      MessageDlg(QStringLiteral("Excluir registro?"), mtConfirmation, mbOK | mbCancel) != mrOk)
    return;
  hideEditor();
  ds->Delete();
}

// ---- keys --------------------------------------------------------------------------------------

bool TDBGrid::fireKeyDown(int& key, Qt::KeyboardModifiers mods) {
  if (OnKeyDown) {
    // The key goes by reference: a handler may replace it, and gridKey() and editorKey() go on
    // with the new code, or set it to 0 to swallow it.
    OnKeyDown(this, key, mods);
    if (key == 0) return false;
  }
  return true;
}

bool TDBGrid::fireKeyPress(QChar& ch) {
  if (OnKeyPress) {
    OnKeyPress(this, ch);
    if (ch.isNull()) return false;
  }
  return true;
}

bool TDBGrid::tabEvent(QEvent* e) {
  if (e->type() != QEvent::KeyPress || !options_.Contains(dgTabs)) return false;
  auto* k = static_cast<QKeyEvent*>(e);
  // Ctrl+Tab is not taken here; Qt passes it on to the key handler, where leaveGrid() deals with
  // it.
  if ((k->key() != Qt::Key_Tab && k->key() != Qt::Key_Backtab) ||
      (k->modifiers() & (Qt::ControlModifier | Qt::AltModifier)))
    return false;
  k->accept();
  // A frozen grid swallows Tab rather than letting the focus move.
  if (!frozen()) {
    // Shift+Tab can arrive as Key_Backtab or as Key_Tab with Shift; both mean backwards.
    const bool forward = k->key() == Qt::Key_Tab && !(k->modifiers() & Qt::ShiftModifier);
    SafeCall([&] { tabKey(forward); });
  }
  return true;
}

// Tab reaches a widget as a focus move before its key handler sees it.
bool TDBGrid::event(QEvent* e) { return tabEvent(e) || QTableView::event(e); }

bool TDBGrid::viewportEvent(QEvent* e) { return tabEvent(e) || QTableView::viewportEvent(e); }

void TDBGrid::keyPressEvent(QKeyEvent* e) {
  // Accepted even when frozen, so the key does not pass on to the parent.
  e->accept();
  if (frozen()) return;
  SafeCall([&] { gridKey(e); });
}

int TDBGrid::pageRows() const {
  // One row less than fits, so a row stays in sight from page to page: 200 pixels at 20 a row
  // gives 9. A very low viewport still moves by 1.
  return std::max(1, viewport()->height() / std::max(1, verticalHeader()->defaultSectionSize()) - 1);
}

bool TDBGrid::commandKey(int key, Qt::KeyboardModifiers mods) {
  TDataSet* ds = DataSet();
  // True means the key is used up. Without an active dataset this claims every key but Enter,
  // which still goes on to OnKeyPress.
  if (!link_->Active()) return key != Qt::Key_Return && key != Qt::Key_Enter;
  const bool ctrl = mods & Qt::ControlModifier;
  switch (key) {
    case Qt::Key_Escape: cancelEditing(); return true;
    case Qt::Key_Up: moveRows(-1); return true;
    case Qt::Key_Down: moveRows(1); return true;
    case Qt::Key_PageUp: moveToRow(ds->RecNo() - 1 - pageRows()); return true;
    case Qt::Key_PageDown: moveToRow(ds->RecNo() - 1 + pageRows()); return true;
    case Qt::Key_Home:
      if (ctrl) ds->First(); else SetSelectedIndex(0);
      return true;
    case Qt::Key_End:
      if (ctrl) ds->Last(); else SetSelectedIndex(columns_.Count() - 1);
      return true;
    case Qt::Key_Left: moveColumn(-1, false); return true;
    case Qt::Key_Right: moveColumn(1, false); return true;
    case Qt::Key_Insert:
      if (!mods && canModify()) ds->Insert();
      return true;
    case Qt::Key_Delete:
      if (ctrl) deleteRow();
      return true;
    case Qt::Key_F2: showEditor(false); return true;
    default: return false;
  }
}

void TDBGrid::gridKey(QKeyEvent* e) {
  int key = e->key();
  const Qt::KeyboardModifiers mods = e->modifiers();
  // Taken before OnKeyDown, so a handler cannot block the keyboard's way out of the grid.
  if ((key == Qt::Key_Tab || key == Qt::Key_Backtab) && (mods & Qt::ControlModifier)) {
    leaveGrid(key == Qt::Key_Tab && !(mods & Qt::ShiftModifier));
    return;
  }
  if (!fireKeyDown(key, mods)) return;
  if (commandKey(key, mods)) return;
  if (e->matches(QKeySequence::Paste)) {
    pasteTyped(QApplication::clipboard()->text());
    return;
  }
  // Built from the event, not from key, so a handler that replaced the key code has not changed
  // the character.
  QChar ch = typedChar(e);
  if (ch.isNull() || !fireKeyPress(ch)) return;
  typeChar(ch);
}

// A paste goes in as typed: each character through the key filter, then the field's mask.
void TDBGrid::pasteTyped(const QString& text) {
  for (QChar c : text) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) continue;  // line breaks, tabs
    // c is a copy the handler may replace; a control character put in its place is dropped.
    if (!fireKeyPress(c) || c.unicode() < 0x20) continue;
    typeChar(c);
  }
}

void TDBGrid::typeChar(QChar ch) {
  if (!link_->Active()) return;
  // Enter opens the editor without putting the dataset into editing; that waits for the first
  // change.
  if (ch == QLatin1Char('\r')) {
    showEditor(false);
    return;
  }
  if (!canEditModify()) return;  // a refused edit drops the character
  showEditor(true);
  // The flag is raised on a true result, so a character not taken leaves an untouched row
  // untouched.
  if (editor_ && inplaceEdit()->TypeChar(ch)) editorModified_ = true;
}

void TDBGrid::editorKey(Internal::TInplaceEdit* editor, QKeyEvent* e) {
  // Handles the editor's keys: row keys go to the grid's commands, text keys change the editor
  // once canEditModify() agrees, and cursor keys go back to it through BaseKey(). What matches
  // none of these has no effect.
  if (frozen()) return;
  int key = e->key();
  const Qt::KeyboardModifiers mods = e->modifiers();
  const bool ctrl = mods & Qt::ControlModifier;
  if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
    const bool forward = key == Qt::Key_Tab && !(mods & Qt::ShiftModifier);
    if (ctrl)
      leaveGrid(forward);
    else
      tabKey(forward);
    return;
  }
  if (!fireKeyDown(key, mods)) return;
  switch (key) {
    case Qt::Key_Escape:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
      commandKey(key, mods);
      return;
    case Qt::Key_Home:
    case Qt::Key_End:
      if (ctrl) {
        commandKey(key, mods);
        return;
      }
      // Plain Home and End move the cursor within the text, further down, rather than between
      // columns.
      break;
    case Qt::Key_Delete:
      if (ctrl) {
        deleteRow();
      } else if (canEditModify() && editor_ && inplaceEdit()->DeleteKey()) {
        editorModified_ = true;
      }
      return;
    case Qt::Key_F2:
      // If the write raises, hideEditor() is not reached and the editor stays open with its text.
      writeEditor();
      hideEditor();
      return;
    default:
      break;
  }
  QChar ch = typedChar(e);
  if (!ch.isNull()) {
    if (!fireKeyPress(ch)) return;
    if (ch == QLatin1Char('\r')) {
      writeEditor();
      hideEditor();
      return;
    }
    if (canEditModify() && editor_ && inplaceEdit()->TypeChar(ch)) editorModified_ = true;
    return;
  }
  if (e->matches(QKeySequence::Paste)) {
    pasteTyped(QApplication::clipboard()->text());
    return;
  }
  if (e->matches(QKeySequence::Cut)) {
    // The second editor_ test is for what canEditModify() may have changed. The selection is
    // copied before DeleteKey() removes it.
    if (editor_ && editor_->hasSelectedText() && canEditModify() && editor_) {
      QApplication::clipboard()->setText(editor_->selectedText());
      if (inplaceEdit()->DeleteKey()) editorModified_ = true;
    }
    return;
  }
  // Cursor movement, selection and copy change nothing.
  switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Home:
    case Qt::Key_End:
      // The handlers above may have closed or replaced the editor that sent this key, so it goes
      // on only to the one still live.
      if (editor == editor_) editor->BaseKey(e);
      return;
    default:
      if ((e->matches(QKeySequence::Copy) || e->matches(QKeySequence::SelectAll)) && editor == editor_)
        editor->BaseKey(e);
  }
}

// ---- mouse and focus ---------------------------------------------------------------------------

void TDBGrid::mousePressEvent(QMouseEvent* e) {
  e->accept();
  if (frozen() || e->button() != Qt::LeftButton) return;
  const QModelIndex idx = indexAt(e->position().toPoint());
  // The press already moved the focus here, through the form; an exit handler elsewhere may
  // have kept it away.
  if (!focusInside()) return;
  SafeCall([&] {
    if (!idx.isValid()) return;
    // The row goes first: if leaving it raises, the column is not changed either.
    if (idx.row() != shownRow_) moveToRow(idx.row());
    if (idx.column() != selectedIndex_) SetSelectedIndex(idx.column());
  });
}

void TDBGrid::mouseDoubleClickEvent(QMouseEvent* e) {
  e->accept();
  if (frozen() || e->button() != Qt::LeftButton || !focusInside()) return;
  const QModelIndex idx = indexAt(e->position().toPoint());
  // Only the cell already current opens, so a double click whose move was refused edits nothing
  // elsewhere.
  if (idx.isValid() && idx.row() == shownRow_ && idx.column() == selectedIndex_)
    SafeCall([&] { showEditor(false); });
}

// Not passed to the view, which would select cells while dragging.
void TDBGrid::mouseMoveEvent(QMouseEvent* e) { e->accept(); }

void TDBGrid::updateSelection() {
  const QModelIndex cur = currentIndex();
  // Highlight and current cell are separate: without focus and without dgAlwaysShowSelection the
  // highlight goes but the current cell stays.
  if (cur.isValid() && (focusInside() || options_.Contains(dgAlwaysShowSelection))) {
    QItemSelectionModel::SelectionFlags how = QItemSelectionModel::ClearAndSelect;
    if (options_.Contains(dgRowSelect)) how |= QItemSelectionModel::Rows;
    selectionModel()->select(cur, how);
  } else {
    selectionModel()->clearSelection();
  }
  viewport()->update();
}

void TDBGrid::focusInEvent(QFocusEvent* e) {
  // Not the view's own handling: it would pick a current cell by itself.
  QAbstractScrollArea::focusInEvent(e);
  updateSelection();
}

void TDBGrid::focusOutEvent(QFocusEvent* e) {
  QTableView::focusOutEvent(e);
  updateSelection();
}

void TDBGrid::DoEnter() {
  updateSelection();
  TWinControl::DoEnter();
}

void TDBGrid::DoExit() {
  if (link_->Active()) {
    TDataSet* ds = DataSet();
    // A new row counts as untouched only when neither the editor nor the dataset holds a change.
    // Otherwise the text goes to the field, and no post is made here.
    if (options_.Contains(dgCancelOnExit) && ds->State() == dsInsert && !rowModified()) {
      hideEditor();
      ds->Cancel();
    } else {
      writeEditor();  // a refused text keeps the focus here
    }
  }
  hideEditor();
  updateSelection();
  TWinControl::DoExit();
}

// ---- definitions -------------------------------------------------------------------------------

void TDBGrid::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("DataSource")) {
    SetDataSource(FindSiblingAs<TDataSource>(value.toString()));
  } else if (name == QLatin1String("Columns")) {
    columns_.Assign(value.toList());
  } else if (name.startsWith(QLatin1String("TitleFont."))) {
    QFont f = TitleFont();
    TColor color = clDefault;
    // mid(5) drops the word Title, so TitleFont.Size is applied as Font.Size.
    if (!ApplyFontProperty(f, color, name.mid(5), value)) throwUnknownProperty(name);
    SetTitleFont(f);
  } else {
    TWinControl::SetPropertyByName(name, value);
  }
}

void TDBGrid::BindEvent(const QString& event, const std::any& handler) {
  if (event == QLatin1String("OnColEnter"))
    BindHandler(OnColEnter, handler, event);
  else if (event == QLatin1String("OnColExit"))
    BindHandler(OnColExit, handler, event);
  else
    TWinControl::BindEvent(event, handler);
}

void TDBGrid::Loaded() {
  TWinControl::Loaded();
  // Cleared before the layout, because FormLoading() may still be true and LayoutChanged() would
  // then return early.
  layoutOnLoaded_ = false;
  LayoutChanged();
}

KVR_REGISTER_COMPONENT(TDBGrid)

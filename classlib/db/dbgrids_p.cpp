#include "classlib/db/dbgrids_p.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>

#include "classlib/core/forms.h"

namespace Internal {

// ---- cell editor -------------------------------------------------------------------------

TInplaceEdit::TInplaceEdit(QWidget* parent, TDBGrid* grid) : QLineEdit(parent), grid_(grid) {
  setFrame(false);
  // Opaque, so that its repaint at each key does not paint the cell beneath it first.
  setAutoFillBackground(true);
}

// The length limit is set before the text, because QLineEdit cuts text to the limit in force. A
// masked field first lifts a limit left by an earlier plain one, which could cut its literals off.
void TInplaceEdit::Load(const QString& text, const QString& editMask, int maxLength) {
  masked_ = !editMask.isEmpty();
  if (masked_) {
    setMaxLength(32767);
    mask_.SetEditMask(editMask);
    mask_.SetText(text);
    setText(mask_.EditText());
  } else {
    mask_.SetEditMask(QString());
    setMaxLength(maxLength > 0 ? maxLength : 32767);
    setText(text);
  }
}

QString TInplaceEdit::Value() {
  if (!masked_) return text();
  sync();
  return mask_.Text();
}

bool TInplaceEdit::TypeChar(QChar ch) {
  const QString before = text();
  if (masked_) {
    sync();
    if (ch == QLatin1Char('\b'))
      mask_.Backspace();
    else if (!mask_.KeyPress(ch))
      return false;
    // Reached also when the key just moved the cursor past a literal; the text is then the same
    // and the result is false.
    apply();
  } else if (ch == QLatin1Char('\b')) {
    backspace();
  } else {
    insert(QString(ch));
  }
  return text() != before;
}

bool TInplaceEdit::DeleteKey() {
  const QString before = text();
  if (masked_) {
    sync();
    mask_.Delete();
    apply();
  } else {
    del();
  }
  return text() != before;
}

bool TInplaceEdit::event(QEvent* e) {
  // A character typed alone, with Shift or on the keypad is the editor's, as QLineEdit would
  // decide after matching it against every standard shortcut's key bindings first.
  if (e->type() == QEvent::ShortcutOverride) {
    auto* k = static_cast<QKeyEvent*>(e);
    const Qt::KeyboardModifiers mods = k->modifiers();
    if ((mods == Qt::NoModifier || mods == Qt::ShiftModifier || mods == Qt::KeypadModifier) &&
        k->key() < Qt::Key_Escape && !k->text().isEmpty() && k->text().at(0).isPrint()) {
      k->accept();
      return true;
    }
  }
  // Tab belongs to the grid (column moves), not to the focus chain.
  if (e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    if ((k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) &&
        !(k->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
      keyPressEvent(k);
      return true;
    }
  }
  return QLineEdit::event(e);
}

void TInplaceEdit::keyPressEvent(QKeyEvent* e) {
  e->accept();
  QPointer<TDBGrid> grid = grid_;
  SafeCall([&] {
    if (grid) grid->editorKey(this, e);
  });
}

// In the base class, composed text would go into the line without passing through the grid or the
// mask.
void TInplaceEdit::inputMethodEvent(QInputMethodEvent* e) { e->ignore(); }

// The text goes first, because SetEditText drops the selection and clamps the cursor to the new
// content.
void TInplaceEdit::sync() {
  mask_.SetEditText(text());
  if (hasSelectedText())
    mask_.SetSelection(selectionStart(), static_cast<int>(selectedText().size()));
  else
    mask_.SetCursorPosition(cursorPosition());
}

void TInplaceEdit::apply() {
  // setText puts the cursor at the end and drops the selection, so both are restored from mask_
  // afterwards.
  setText(mask_.EditText());
  if (mask_.SelLength() > 0)
    setSelection(mask_.SelStart(), mask_.SelLength());
  else
    setCursorPosition(mask_.CursorPosition());
}

// ---- model ---------------------------------------------------------------------------------

QVariant TDBGridModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  if (role == Qt::DisplayRole) return grid_->CellText(index.row(), index.column());
  if (role == Qt::TextAlignmentRole && index.column() < grid_->Columns().Count())
    return QVariant::fromValue(QtAlignment(grid_->Columns()[index.column()]->Alignment()));
  return {};
}

QVariant TDBGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role == Qt::TextAlignmentRole && orientation == Qt::Horizontal)
    return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
  // The row indicator's column has a fixed width: its size hint need not measure the
  // sections' texts, as Qt's header does (up to 200 of them) after every reset or mark.
  if (role == Qt::SizeHintRole && orientation == Qt::Vertical) {
    const QHeaderView* header = grid_->verticalHeader();
    return QSize(header->maximumWidth(), header->defaultSectionSize());
  }
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Horizontal)
    return section < grid_->Columns().Count() ? grid_->Columns()[section]->Title() : QString();
  if (section != grid_->shownRow_) return QString();
  switch (grid_->shownState_) {
    case dsEdit: return QStringLiteral("I");
    case dsInsert: return QStringLiteral("*");
    default: return QStringLiteral("▶");
  }
}

Qt::ItemFlags TDBGridModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (grid_->canEditColumn(index.column())) f |= Qt::ItemIsEditable;
  return f;
}

void TDBGridModel::Reset(int rows, int cols) {
  beginResetModel();
  rows_ = rows;
  cols_ = cols;
  endResetModel();
}

// Rows come and go at the tail, wherever the dataset changed: from 5 rows to 7 announces 5 to 6 as
// new, from 5 to 3 removes 3 to 4. The dataChanged over all cells then covers contents that
// shifted between rows.
void TDBGridModel::Refresh(int rows) {
  if (rows > rows_) {
    beginInsertRows(QModelIndex(), rows_, rows - 1);
    rows_ = rows;
    endInsertRows();
  } else if (rows < rows_) {
    beginRemoveRows(QModelIndex(), rows, rows_ - 1);
    rows_ = rows;
    endRemoveRows();
  }
  if (rows_ > 0 && cols_ > 0) Q_EMIT dataChanged(index(0, 0), index(rows_ - 1, cols_ - 1));
  IndicatorChanged();
}

void TDBGridModel::RowChanged(int row) {
  if (row >= 0 && row < rows_ && cols_ > 0)
    Q_EMIT dataChanged(index(row, 0), index(row, cols_ - 1));
}

void TDBGridModel::IndicatorChanged() {
  // Only the two rows whose mark changed, and only the header is told: a header change
  // announced by the model lays the whole view out and paints it again.
  const int before = markedRow_;
  markedRow_ = grid_->shownRow_;
  QHeaderView* header = grid_->verticalHeader();
  if (before != markedRow_ && before >= 0 && before < rows_)
    header->headerDataChanged(Qt::Vertical, before, before);
  if (markedRow_ >= 0 && markedRow_ < rows_) header->headerDataChanged(Qt::Vertical, markedRow_, markedRow_);
}

// ---- delegate ------------------------------------------------------------------------------

QWidget* TDBGridDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                       const QModelIndex& index) const {
  auto* e = new TInplaceEdit(parent, grid_);
  e->setFont(grid_->font());
  if (index.column() < grid_->Columns().Count())
    e->setAlignment(QtAlignment(grid_->Columns()[index.column()]->Alignment()));
  // The grid learns of its open editor through these two fields. setEditorData is empty, so the
  // editor has no text until Load.
  grid_->editor_ = e;
  grid_->editorColumn_ = index.column();
  return e;
}

void TDBGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  QStyleOptionViewItem o(option);
  // Selected cells exist only while they are to be seen (see updateSelection): drawn
  // as in an active window.
  if (o.state & QStyle::State_Selected) o.state |= QStyle::State_Active;
  o.state &= ~QStyle::State_HasFocus;
  initStyleOption(&o, index);
  const QWidget* widget = o.widget;
  const QStyle* style = widget ? widget->style() : QApplication::style();
  if (!paintText(painter, o, style)) style->drawControl(QStyle::CE_ItemViewItem, &o, painter, widget);
  const TDBGridOptions opts = grid_->Options();
  if (opts.Contains(dgColLines) || opts.Contains(dgRowLines)) {
    painter->save();
    painter->setPen(option.palette.color(QPalette::Mid));
    const QRect r = option.rect;
    if (opts.Contains(dgColLines)) painter->drawLine(r.topRight(), r.bottomRight());
    if (opts.Contains(dgRowLines)) painter->drawLine(r.bottomLeft(), r.bottomRight());
    painter->restore();
  }
}

// The text where the style puts it: within the cell less its margins, aligned as the cell
// says, its line's height centred by whole pixels, in the pen the style takes.
bool TDBGridDelegate::paintText(QPainter* painter, const QStyleOptionViewItem& o,
                                const QStyle* style) const {
  constexpr auto others = QStyleOptionViewItem::HasCheckIndicator |
                          QStyleOptionViewItem::HasDecoration | QStyleOptionViewItem::WrapText;
  if (!(o.features & QStyleOptionViewItem::HasDisplay) || (o.features & others) || o.text.isEmpty() ||
      o.direction != Qt::LeftToRight || (o.state & QStyle::State_Editing) ||
      (o.displayAlignment & (Qt::AlignJustify | Qt::AlignAbsolute)))
    return false;
  for (const QChar c : o.text)
    if (c.unicode() < 0x20 || c == QChar::LineSeparator || c == QChar::ParagraphSeparator || c.isSpace())
      return false;  // breaks, tabs and spaces: the style's own layout
  if (o.font != textsFont_ || texts_.size() > 4096) {
    texts_.clear();
    textsFont_ = o.font;
  }
  auto it = texts_.find(o.text);
  if (it == texts_.end()) {
    QStaticText t(o.text);
    t.setTextFormat(Qt::PlainText);
    t.prepare(QTransform(), o.font);
    it = texts_.insert(o.text, t);
  }
  const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, o.widget) + 1;
  const QRect r = o.rect.adjusted(margin, 0, -margin, 0);
  const QFontMetricsF fm(o.font);
  const qreal advance = it->size().width();
  const int height = qRound(fm.ascent() + fm.descent());
  if (advance > r.width() || height > r.height()) return false;

  QStyleOptionViewItem panel(o);  // the background and the selection, without the text
  panel.text.clear();
  panel.features &= ~QStyleOptionViewItem::HasDisplay;
  style->drawControl(QStyle::CE_ItemViewItem, &panel, painter, o.widget);

  // In 64ths of a pixel, as the text engine aligns a line.
  const int free64 = r.width() * 64 - qRound(advance * 64);
  int x64 = 0;
  if (o.displayAlignment & Qt::AlignRight)
    x64 = free64;
  else if (o.displayAlignment & Qt::AlignHCenter)
    x64 = free64 / 2;
  int y = r.y();
  if ((o.displayAlignment & Qt::AlignVCenter) == Qt::AlignVCenter)
    y += r.height() / 2 - height / 2;
  else if (o.displayAlignment & Qt::AlignBottom)
    y += r.height() - height;

  QPalette::ColorGroup group = o.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
  if (group == QPalette::Normal && !(o.state & QStyle::State_Active)) group = QPalette::Inactive;
  painter->save();
  painter->setFont(o.font);
  painter->setPen(o.palette.color(group, o.state & QStyle::State_Selected ? QPalette::HighlightedText
                                                                           : QPalette::Text));
  painter->drawStaticText(QPointF(r.x() + x64 / 64.0, y), *it);
  painter->restore();
  return true;
}

}  // namespace Internal

/*
 * Runs a pick list in which the search box keeps the keyboard and the table only follows. The
 * constructor fills the table once, then SetSearchColumn builds folded_, one folded text per table
 * row, which search compares with the typed text. Typing and the row keys move the table's current
 * row; Enter, OK and a double-click end in pick, which stores that row in picked_ and accepts. A
 * caller builds the dialog, may call OpenNextTo before showing it, and reads PickedRow afterwards;
 * -1 means nothing was picked.
 */
#include "suite/qdl/pesquisadialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

TPesquisaDialog::TPesquisaDialog(QWidget* parent, const QString& title,
                                 const QStringList& columns, const QVariantList& rows,
                                 int searchColumn, int current)
    : QDialog(parent), columns_(columns) {
  setWindowTitle(title);
  setObjectName(QStringLiteral("PesquisaDialog"));

  label_ = new QLabel(this);
  search_ = new QLineEdit(this);
  search_->setObjectName(QStringLiteral("Pesquisa"));
  search_->setClearButtonEnabled(true);
  label_->setBuddy(search_);

  table_ = new QTableWidget(int(rows.size()), int(columns.size()), this);
  table_->setObjectName(QStringLiteral("Lista"));
  table_->setAccessibleName(title);
  table_->setHorizontalHeaderLabels(columns);
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setAlternatingRowColors(true);
  table_->setWordWrap(false);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->horizontalHeader()->setSectionsClickable(true);
  // The keys belong to the search box; the table follows it.
  table_->setFocusPolicy(Qt::NoFocus);
  for (int r = 0; r < rows.size(); ++r) {
    const QStringList cells = rows.at(r).toStringList();
    for (int c = 0; c < columns.size(); ++c) {
      // Rows shorter than the header get empty cells and surplus cells are dropped, so every row
      // has an item in each column. The table takes ownership of the items.
      auto* item = new QTableWidgetItem(c < cells.size() ? cells.at(c) : QString());
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
      table_->setItem(r, c, item);
    }
  }
  table_->resizeColumnsToContents();
  for (int c = 0; c < columns.size(); ++c)
    table_->setColumnWidth(c, std::min(table_->columnWidth(c), 320));

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("Cancelar"), QDialogButtonBox::RejectRole);
  ok->setAutoDefault(false);
  for (QAbstractButton* b : buttons->buttons()) b->setFocusPolicy(Qt::NoFocus);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label_);
  layout->addWidget(search_);
  layout->addWidget(table_, 1);
  layout->addWidget(buttons);

  QObject::connect(search_, &QLineEdit::textEdited, this, [this](const QString& t) { search(t); });
  // The keys stay in the search box while the list's current row moves: the box describes
  // that row, which screen readers say when it changes.
  QObject::connect(table_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
                   [this](const QModelIndex& current) {
                     QStringList cells;
                     for (int c = 0; c < columns_.size(); ++c) {
                       const QTableWidgetItem* item = table_->item(current.row(), c);
                       cells << QStringLiteral("%1: %2").arg(columns_.at(c),
                                                             item ? item->text() : QString());
                     }
                     search_->setAccessibleDescription(
                         current.isValid() ? cells.join(QStringLiteral(", ")) : QString());
                   });
  QObject::connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
    setCurrent(row);
    pick();
  });
  QObject::connect(table_->horizontalHeader(), &QHeaderView::sectionClicked, this,
                   [this](int column) {
                     SetSearchColumn(column);
                     search_->setFocus();
                   });
  // OK goes through pick, not accept, so that with no rows it leaves the dialog open.
  QObject::connect(buttons, &QDialogButtonBox::accepted, this, [this] { pick(); });
  QObject::connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  search_->installEventFilter(this);

  // The table and the connections must be in place here: the folded texts are read from the cells,
  // and the first current row is described through currentRowChanged.
  SetSearchColumn(searchColumn);
  // std::clamp needs its low bound not above the high one, hence the separate case for no rows.
  // With 5 rows, 9 becomes 4 and -1 becomes 0.
  setCurrent(rows.isEmpty() ? -1 : std::clamp(current, 0, int(rows.size()) - 1));

  int width = 40;
  for (int c = 0; c < columns.size(); ++c) width += table_->columnWidth(c);
  const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
  const int maxWidth = screen ? screen->availableGeometry().width() * 4 / 5 : 900;
  resize(std::clamp(width, 360, maxWidth), 420);
  search_->setFocus();
}

QPoint TPesquisaDialog::PlaceNextTo(const QRect& anchor, const QSize& frame,
                                    const QRect& available) {
  constexpr int gap = 2;
  const int x = std::clamp(anchor.left(), available.left(),
                           std::max(available.left(), available.right() + 1 - frame.width()));
  // For a field at y 900 to 919 on a 1080-high area and a frame 420 high, below is 922 with 158 of
  // room and above is 478 with 898, so the list goes to 478. The + 1 terms are there because
  // QRect's bottom and right are the last pixel inside.
  const int below = anchor.bottom() + 1 + gap;
  const int above = anchor.top() - gap - frame.height();
  const int roomBelow = available.bottom() + 1 - below;
  const int roomAbove = anchor.top() - gap - available.top();
  int y = below;
  if (roomBelow < frame.height())
    y = roomAbove >= frame.height() || roomAbove > roomBelow ? above : below;
  // When neither side fits, the larger one is chosen and the list is pushed back inside the area;
  // max keeps the upper bound from falling under the top for a frame taller than the area.
  y = std::clamp(y, available.top(),
                 std::max(available.top(), available.bottom() + 1 - frame.height()));
  return {x, y};
}

void TPesquisaDialog::OpenNextTo(const QRect& anchor) {
  if (!anchor.isValid()) return;
  QScreen* screen = QGuiApplication::screenAt(anchor.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  setScreen(screen);
  // The window manager's title bar is not known before the dialog is shown: the style's
  // stands in for it.
  QSize frame = frameGeometry().size();
  if (frame == size())
    frame += QSize(0, style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this));
  // Too tall for either side of the field, the list is made as tall as the larger side
  // allows rather than cover the field.
  const QRect available = screen->availableGeometry();
  // The same room PlaceNextTo computes, with the same gap of 2; the two must change together.
  const int room = std::max(available.bottom() - anchor.bottom() - 2, anchor.top() - 2 - available.top());
  const int margin = frame.height() - height();
  // With 300 of room, a frame 450 high and 30 of title bar, the content shrinks to 270 and the
  // frame to 300. If that is under the minimum size hint, the height stays and the list may cover
  // the field.
  if (frame.height() > room && room - margin >= minimumSizeHint().height()) {
    resize(width(), room - margin);
    frame.setHeight(room);
  }
  move(PlaceNextTo(anchor, frame, available));
}

QString TPesquisaDialog::Fold(const QString& text) {
  // Decomposition splits an accented letter into its base and a combining mark, which the loop
  // drops: "São" becomes "sao".
  const QString d = text.normalized(QString::NormalizationForm_D);
  QString out;
  out.reserve(d.size());
  for (const QChar c : d)
    if (c.category() != QChar::Mark_NonSpacing) out += c.toCaseFolded();
  return out;
}

void TPesquisaDialog::SetSearchColumn(int column) {
  if (column < 0 || column >= columns_.size()) column = 0;
  searchColumn_ = column;
  label_->setText(columns_.isEmpty()
                      ? QStringLiteral("&Pesquisar:")
                      : QStringLiteral("&Pesquisar por %1:").arg(columns_.value(column)));
  // folded_ is matched to the table by row index, so it has to be rebuilt whenever the rows or the
  // search column change.
  folded_.clear();
  for (int r = 0; r < table_->rowCount(); ++r) {
    const QTableWidgetItem* item = table_->item(r, column);
    folded_ << Fold(item ? item->text() : QString());
  }
  if (!search_->text().isEmpty()) search(search_->text());
}

int TPesquisaDialog::CurrentRow() const {
  return table_->rowCount() == 0 ? -1 : table_->currentRow();
}

void TPesquisaDialog::setCurrent(int row) {
  if (row < 0 || row >= table_->rowCount()) return;
  table_->setCurrentCell(row, std::max(0, table_->currentColumn()));
  table_->selectRow(row);
  table_->scrollToItem(table_->item(row, 0), QAbstractItemView::EnsureVisible);
}

void TPesquisaDialog::search(const QString& text) {
  const QString key = Fold(text.trimmed());
  QPalette pal = search_->palette();
  pal.setColor(QPalette::Text, palette().color(QPalette::Text));
  if (!key.isEmpty()) {
    // The scan starts at the top each time. With Ana, Beatriz, Bruno in the column, "b" goes to
    // Beatriz, "br" to Bruno, and "bx" stays on Bruno in red.
    for (int r = 0; r < folded_.size(); ++r) {
      if (folded_.at(r).startsWith(key)) {
        setCurrent(r);
        search_->setPalette(pal);
        return;
      }
    }
    pal.setColor(QPalette::Text, Qt::red);  // nothing starts so: the row stays
  }
  search_->setPalette(pal);
}

void TPesquisaDialog::pick() {
  const int row = CurrentRow();
  if (row < 0) return;
  picked_ = row;
  accept();
}

bool TPesquisaDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == search_ && event->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(event);
    switch (k->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter:
        pick();
        return true;
      case Qt::Key_Up:
      case Qt::Key_Down:
      case Qt::Key_PageUp:
      case Qt::Key_PageDown: {
        // The table has no focus, so it gets a copy of the key and moves its own current row;
        // selectRow then makes the selection match.
        QKeyEvent copy(k->type(), k->key(), k->modifiers(), k->text());
        QApplication::sendEvent(table_, &copy);
        if (table_->currentRow() >= 0) table_->selectRow(table_->currentRow());
        return true;
      }
      case Qt::Key_Home:
      case Qt::Key_End:
        // Without Ctrl these keys move the cursor within the search text.
        if (k->modifiers() & Qt::ControlModifier) {
          setCurrent(k->key() == Qt::Key_Home ? 0 : table_->rowCount() - 1);
          return true;
        }
        break;
      default:
        break;
    }
  }
  return QDialog::eventFilter(watched, event);
}

#pragma once
// The lookup list of TBtnPesquisa: a table of display texts with a search box. Typing in
// the box moves to the first row whose text in the search column starts with what was
// typed (letter case and accents ignored); clicking a column title searches that column.
// Up, Down, Page Up/Down and Ctrl+Home/End move through the rows; Enter or a double-click
// picks the current row; Esc closes without a pick.

#include <QDialog>
#include <QRect>
#include <QStringList>
#include <QVariantList>

class QLabel;
class QLineEdit;
class QTableWidget;

class TPesquisaDialog : public QDialog {
 public:
  TPesquisaDialog(QWidget* parent, const QString& title, const QStringList& columns,
                  const QVariantList& rows, int searchColumn, int current);

  int CurrentRow() const;   // -1 when there are no rows
  int PickedRow() const { return picked_; }  // -1 until a row is picked
  int SearchColumn() const { return searchColumn_; }
  void SetSearchColumn(int column);
  QLineEdit* SearchEdit() const { return search_; }
  QTableWidget* Table() const { return table_; }

  // Folds a text for the search: lower case, accents dropped.
  static QString Fold(const QString& text);

  // Where a list of this frame size opens for a field at `anchor` (global coordinates):
  // below it, or above it when the screen's available area has no room below, and inside
  // that area.
  static QPoint PlaceNextTo(const QRect& anchor, const QSize& frame, const QRect& available);
  // Moves the dialog next to the field at `anchor`, on the field's screen.
  void OpenNextTo(const QRect& anchor);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void search(const QString& text);
  void pick();
  void setCurrent(int row);

  QLabel* label_;
  QLineEdit* search_;
  QTableWidget* table_;
  QStringList columns_;
  QStringList folded_;  // the search column's texts, folded
  int searchColumn_ = 0;
  int picked_ = -1;
};

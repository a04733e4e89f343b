#pragma once
// The grid's private parts: its cell editor, its model, its delegate and its data link.
// Only the grid uses them; they are not exported from the library.

#include <QAbstractTableModel>
#include <QFont>
#include <QHash>
#include <QHeaderView>
#include <QLineEdit>
#include <QStaticText>
#include <QStyledItemDelegate>

#include "classlib/db/dbgrids.h"
#include "classlib/mask/editmask.h"

namespace Internal {

// The in-place editor: a plain line edit (not a control of its own, so the form sees the
// focus staying on the grid), masked by the field's EditMask through TMaskEditor.
class KVR_INTERNAL TInplaceEdit : public QLineEdit {
 public:
  TInplaceEdit(QWidget* parent, TDBGrid* grid);

  void Load(const QString& text, const QString& editMask, int maxLength);
  // The text for the field: without the mask's literals when the mask says so.
  QString Value();
  // One character (Backspace clears the one before the cursor); true when the text changed.
  bool TypeChar(QChar ch);
  bool DeleteKey();
  void BaseKey(QKeyEvent* e) { QLineEdit::keyPressEvent(e); }

 protected:
  bool event(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void inputMethodEvent(QInputMethodEvent* e) override;

 private:
  void sync();
  void apply();

  TDBGrid* grid_;
  TMaskEditor mask_;
  bool masked_ = false;
};

// The rows of the dataset as Qt sees them. The counts change only when the grid says so,
// so a frozen dataset leaves the view exactly as it was.
class KVR_INTERNAL TDBGridModel : public QAbstractTableModel {
 public:
  explicit TDBGridModel(TDBGrid* grid) : QAbstractTableModel(grid), grid_(grid) {}

  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : rows_;
  }
  int columnCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : cols_;
  }
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  void Reset(int rows, int cols);
  // Rows added, removed or changed anywhere: one repaint of everything.
  void Refresh(int rows);
  void RowChanged(int row);
  // The current row's mark moved or changed: the row it left and the row it is on.
  void IndicatorChanged();

 private:
  TDBGrid* grid_;
  int rows_ = 0;
  int cols_ = 0;
  int markedRow_ = -1;
};

class KVR_INTERNAL TDBGridDelegate : public QStyledItemDelegate {
 public:
  explicit TDBGridDelegate(TDBGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&,
                        const QModelIndex& index) const override;
  // The grid loads and commits its editor itself.
  void setEditorData(QWidget*, const QModelIndex&) const override {}
  void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;

 protected:
  // Keys and focus of the editor are the grid's business.
  bool eventFilter(QObject*, QEvent*) override { return false; }

 private:
  // A one-line text that fits its cell, drawn from its laid-out glyphs where the style would
  // lay it out anew three times for every cell painted; false leaves the cell to the style.
  bool paintText(QPainter* painter, const QStyleOptionViewItem& option, const QStyle* style) const;

  TDBGrid* grid_;
  mutable QHash<QString, QStaticText> texts_;
  mutable QFont textsFont_;
};

class KVR_INTERNAL TDBGridDataLink : public TDataLink {
 public:
  explicit TDBGridDataLink(TDBGrid* grid) : grid_(grid) {}
  void ActiveChanged() override { grid_->linkActiveChanged(); }
  void DataSetChanged() override { grid_->linkDataSetChanged(); }
  void DataSetReopened() override { grid_->linkReopened(); }
  void DataSetScrolled(int) override { grid_->linkScrolled(); }
  void RecordChanged(TField* field) override { grid_->linkRecordChanged(field); }
  void EditingChanged() override { grid_->linkEditingChanged(); }
  void UpdateData() override { grid_->linkUpdateData(); }
  bool FocusControl(TField* field) override { return grid_->linkFocusControl(field); }

 private:
  TDBGrid* grid_;
};

}  // namespace Internal

#pragma once
// The data-aware grid: a table view over the rows of a data source's dataset.
//
// The grid follows the dataset's cursor and moves it (through the dataset's navigation,
// which posts or cancels a pending row); it never keeps rows of its own. Cell texts are
// the fields' DisplayText with the shown row made the dataset's current record for the
// read. Typing into a cell starts an edit of the dataset; the cell editor shows the field's
// Text under the field's EditMask and writes it back with the field's Text setter when it
// commits (column change, row change, post, leaving the grid).

#include <QPointer>
#include <QTableView>
#include <memory>
#include <vector>

#include "classlib/core/controls.h"
#include "classlib/data/dataset.h"
#include "classlib/db/enumset.h"

class TDBGrid;
class TDBGridColumns;
class TDBGridModel;
class TDBGridDelegate;
class TDBGridDataLink;
class TInplaceEdit;

enum TDBGridOption {
  dgEditing,
  dgAlwaysShowEditor,
  dgTitles,
  dgIndicator,
  dgColumnResize,
  dgColLines,
  dgRowLines,
  dgTabs,
  dgRowSelect,
  dgAlwaysShowSelection,
  dgConfirmDelete,
  dgCancelOnExit,
  dgMultiSelect
};
constexpr int kDBGridOptionCount = dgMultiSelect + 1;
using TDBGridOptions = TEnumSet<TDBGridOption, kDBGridOptionCount>;
extern const char* const DBGridOptionNames[kDBGridOptionCount];
constexpr TDBGridOptions DefaultDBGridOptions{dgEditing,  dgTitles, dgIndicator,     dgColumnResize,
                                              dgColLines, dgRowLines, dgTabs, dgConfirmDelete,
                                              dgCancelOnExit};

enum TBorderStyle { bsNone, bsSingle };

// A column of a grid: which field it shows and how.
class TColumn {
 public:
  explicit TColumn(TDBGridColumns* collection);
  TColumn(const TColumn&) = delete;
  TColumn& operator=(const TColumn&) = delete;

  QString FieldName() const { return fieldName_; }
  void SetFieldName(const QString& name);
  // The field of that name in the grid's dataset; nullptr when there is none.
  TField* Field() const;
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  // "Title.Caption"; empty means the field's display label.
  QString TitleCaption() const { return titleCaption_; }
  void SetTitleCaption(const QString& caption);
  QString Title() const;  // the title shown
  // Pixels; 0 takes the width from the field's display width and the title.
  int Width() const { return width_; }
  void SetWidth(int width);
  TAlignment Alignment() const;  // numbers right, the rest left, unless set
  void SetAlignment(TAlignment a);
  int Index() const;

  // A collection item of a definition: FieldName, ReadOnly, Width, Title.Caption, ...
  void SetPropertyByName(const QString& name, const QVariant& value);

 private:
  friend class TDBGridColumns;
  void changed();
  TDBGridColumns* collection_;
  QString fieldName_;
  bool readOnly_ = false;
  QString titleCaption_;
  int width_ = 0;
  int alignment_ = -1;
};

// The grid's columns. When none were given (by the definition or by code) the grid shows
// one column per visible field, rebuilt whenever the dataset opens; adding a column
// replaces those defaults.
class TDBGridColumns {
 public:
  explicit TDBGridColumns(TDBGrid* grid) : grid_(grid) {}
  TDBGridColumns(const TDBGridColumns&) = delete;
  TDBGridColumns& operator=(const TDBGridColumns&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  TColumn* Items(int index) const { return items_.at(index).get(); }
  TColumn* operator[](int index) const { return Items(index); }
  TColumn* Add();
  void Clear();  // back to the default columns
  bool Customized() const { return customized_; }
  TDBGrid* Grid() const { return grid_; }
  // From a definition's collection (a list of maps).
  void Assign(const QVariantList& items);

 private:
  friend class TDBGrid;
  friend class TColumn;
  void rebuildDefaults(TDataSet* dataset);
  TDBGrid* grid_;
  std::vector<std::unique_ptr<TColumn>> items_;
  bool customized_ = false;
  bool updating_ = false;
};

class TDBGrid : public QTableView, public TWinControl {
  KVR_COMPONENT(TDBGrid)
 public:
  explicit TDBGrid(TComponent* AOwner = nullptr);
  ~TDBGrid() override;

  TDataSource* DataSource() const;
  void SetDataSource(TDataSource* source);
  TDataSet* DataSet() const;

  TDBGridColumns& Columns() { return columns_; }
  const TDBGridColumns& Columns() const { return columns_; }
  TDBGridOptions Options() const { return options_; }
  void SetOptions(TDBGridOptions options);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  TBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TBorderStyle style);
  QFont TitleFont() const;
  void SetTitleFont(const QFont& font);

  // The column of the selected cell (index into Columns()) and its field. Changing it
  // commits the cell editor, then runs OnColExit (an exception keeps the column and goes
  // back to the caller), then OnColEnter.
  int SelectedIndex() const { return selectedIndex_; }
  void SetSelectedIndex(int index);
  TField* SelectedField() const;
  void SetSelectedField(TField* field);

  // The cell editor of the selected cell: open, close (a close commits nothing).
  bool EditorMode() const;
  void SetEditorMode(bool value);
  QLineEdit* InplaceEditor() const;
  // The text the cell shows (row in the dataset's current order, column into Columns()).
  QString CellText(int row, int column) const;
  // The row shown as current.
  int CurrentRow() const { return shownRow_; }

  TNotifyEvent OnColEnter;
  TNotifyEvent OnColExit;

  void SetColor(TColor c) override;
  void DoEnter() override;
  void DoExit() override;
  void SetPropertyByName(const QString& name, const QVariant& value) override;
  void BindEvent(const QString& event, const std::any& handler) override;
  void Loaded() override;

  // Columns or their settings changed: titles, widths, the fields they show.
  void LayoutChanged();

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  bool event(QEvent* e) override;
  bool viewportEvent(QEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  // The view's own editor handling: nothing is committed behind the grid's back.
  void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
  void commitData(QWidget* editor) override;

 private:
  friend class TDBGridModel;
  friend class TDBGridDelegate;
  friend class TDBGridDataLink;
  friend class TInplaceEdit;

  // Data link hooks.
  void linkActiveChanged();
  void linkDataSetChanged();
  void linkScrolled();
  void linkRecordChanged(TField* field);
  void linkEditingChanged();
  void linkUpdateData();
  bool linkFocusControl(TField* field);

  // Keys (inside SafeCall: exceptions go to the application).
  void gridKey(QKeyEvent* e);
  void editorKey(TInplaceEdit* editor, QKeyEvent* e);
  bool commandKey(int key, Qt::KeyboardModifiers mods);  // true when the key was a command
  bool fireKeyDown(int& key, Qt::KeyboardModifiers mods);  // false: discarded
  bool fireKeyPress(QChar& ch);                            // false: discarded
  void typeChar(QChar ch);  // a character for the selected cell

  // Navigation and editing.
  bool canModify() const;
  bool canEditColumn(int column) const;
  bool canEditModify();  // starts the edit of the row; false when not possible
  bool rowModified() const;
  void moveToRow(int row);
  void moveRows(int distance);
  void moveColumn(int delta, bool wrapRows);
  void tabKey(bool forward);
  void leaveGrid(bool forward);  // Ctrl+Tab, Ctrl+Shift+Tab
  bool tabEvent(QEvent* e);  // Tab with dgTabs: true when taken
  int pageRows() const;
  void cancelEditing();
  void deleteRow();
  void showEditor(bool selectAll);
  void hideEditor();
  void writeEditor();  // the editor's text into the field; raises when refused
  void loadEditor();
  bool frozen() const;

  void syncCurrent();
  void applyOptions();
  void applyWidths();
  void clearCache() const;
  bool focusInside() const;
  // The selected cell is drawn with the focus inside, or always with dgAlwaysShowSelection.
  void updateSelection();

  TDBGridColumns columns_;
  std::unique_ptr<TDBGridDataLink> link_;
  TDBGridModel* model_;        // owned by the view
  TDBGridDelegate* delegate_;  // owned by the view
  QPointer<TInplaceEdit> editor_;
  int editorColumn_ = -1;
  bool editorModified_ = false;
  bool writing_ = false;
  bool syncing_ = false;
  TDBGridOptions options_ = DefaultDBGridOptions;
  bool readOnly_ = false;
  TBorderStyle borderStyle_ = bsSingle;
  int selectedIndex_ = 0;
  int shownRow_ = -1;
  TDataSetState shownState_ = dsInactive;
  mutable std::map<quint64, QString> cache_;  // texts shown, for repaints while frozen
};

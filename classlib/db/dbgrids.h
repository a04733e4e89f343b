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
#include "classlib/data/datasource.h"
#include "classlib/db/dbgridcolumns.h"
#include "classlib/db/enumset.h"

namespace Internal {
class KVR_INTERNAL TInplaceEdit;
class KVR_INTERNAL TDBGridModel;
class KVR_INTERNAL TDBGridDelegate;
class KVR_INTERNAL TDBGridDataLink;
}  // namespace Internal

namespace DBGrids {
Q_NAMESPACE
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
Q_ENUM_NS(TDBGridOption)
enum TBorderStyle { bsNone, bsSingle };
Q_ENUM_NS(TBorderStyle)
}  // namespace DBGrids
using namespace DBGrids;
constexpr int kDBGridOptionCount = dgMultiSelect + 1;
using TDBGridOptions = TEnumSet<TDBGridOption, kDBGridOptionCount>;
constexpr TDBGridOptions DefaultDBGridOptions{dgEditing,  dgTitles, dgIndicator,     dgColumnResize,
                                              dgColLines, dgRowLines, dgTabs, dgConfirmDelete,
                                              dgCancelOnExit};

class TDBGrid : public QTableView, public TWinControl {
  Q_OBJECT
  KVR_COMPONENT(TDBGrid)
  Q_PROPERTY(TDBGridOptions Options READ Options WRITE SetOptions)
  Q_PROPERTY(bool ReadOnly READ ReadOnly WRITE SetReadOnly)
  Q_PROPERTY(TBorderStyle BorderStyle READ BorderStyle WRITE SetBorderStyle)

 public:
  explicit TDBGrid(TComponent* AOwner = nullptr, QWidget* parentWidget = nullptr);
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

  // The open cell editor of the selected cell; nullptr when closed.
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
  friend class Internal::TDBGridModel;
  friend class Internal::TDBGridDelegate;
  friend class Internal::TDBGridDataLink;
  friend class Internal::TInplaceEdit;

  // Data link hooks.
  void linkActiveChanged();
  void linkDataSetChanged();
  void linkReopened();
  void linkScrolled();
  void linkRecordChanged(TField* field);
  void linkEditingChanged();
  void linkUpdateData();
  bool linkFocusControl(TField* field);

  // Keys (inside SafeCall: exceptions go to the application).
  void gridKey(QKeyEvent* e);
  void editorKey(Internal::TInplaceEdit* editor, QKeyEvent* e);
  bool commandKey(int key, Qt::KeyboardModifiers mods);  // true when the key was a command
  bool fireKeyDown(int& key, Qt::KeyboardModifiers mods);  // false: discarded
  bool fireKeyPress(QChar& ch);                            // false: discarded
  void typeChar(QChar ch);  // a character for the selected cell
  void pasteTyped(const QString& text);  // a paste, character by character as typed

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

  // The private parts are reached through their public bases: the library does not export
  // them, so the grid's fields cannot name them.
  Internal::TDBGridModel* gridModel() const;
  Internal::TInplaceEdit* inplaceEdit() const;

  TDBGridColumns columns_;
  bool layoutOnLoaded_ = false;  // read from a definition: laid out once, when it is all read
  std::unique_ptr<TDataLink> link_;
  QPointer<QLineEdit> editor_;
  int editorColumn_ = -1;
  bool editorModified_ = false;
  bool writing_ = false;
  TDBGridOptions options_ = DefaultDBGridOptions;
  bool readOnly_ = false;
  TBorderStyle borderStyle_ = bsSingle;
  int selectedIndex_ = 0;
  int shownRow_ = -1;
  TDataSetState shownState_ = dsInactive;
  mutable std::map<quint64, QString> cache_;  // texts shown, for repaints while frozen
};

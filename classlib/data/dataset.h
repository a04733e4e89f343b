#pragma once
// The dataset: rows in memory with a cursor, states, events, a sort order and a change log.

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "classlib/base/component.h"
#include "classlib/data/fields.h"
#include "classlib/data/variant.h"

class TDataSet;
class TDataSource;

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };
using enum TDataSetState;

using TDataSetNotifyEvent = std::function<void(TDataSet* DataSet)>;

// Rows in memory with a cursor, the classic states and events, a sort order and a change
// log. Rows are addressed by index, never by pointer, so handlers may re-enter freely.
class TDataSet : public TComponent {
  Q_GADGET
  KVR_GADGET
  KVR_COMPONENT(TDataSet)
  Q_PROPERTY(QString IndexFieldNames READ IndexFieldNames WRITE SetIndexFieldNames)
  Q_PROPERTY(bool ReadOnly MEMBER ReadOnly)
  Q_PROPERTY(bool Active READ Active WRITE SetActive)

 public:
  explicit TDataSet(TComponent* AOwner = nullptr);
  ~TDataSet() override;

  // Fields, in order.
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  TField* Fields(int index) const;
  TField* FindField(const QString& name) const;    // case-insensitive; nullptr when absent
  TField* FieldByName(const QString& name) const;  // raises EDatabaseError naming the field

  // Opening and closing. A client dataset opened without data has no rows.
  void Open();
  void Close();
  bool Active() const { return state_ != dsInactive; }
  void SetActive(bool value) { value ? Open() : Close(); }
  TDataSetState State() const { return state_; }

  // Sort order: field names separated by ';'. Empty keeps the order of arrival.
  QString IndexFieldNames() const { return indexFieldNames_; }
  void SetIndexFieldNames(const QString& names);

  // Navigation. Leaving a row in edit or insert state posts it when modified and
  // cancels it otherwise.
  void First();
  void Next();
  void Prior();
  void Last();
  int MoveBy(int distance);
  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  int RecNo() const;  // from 1; 0 when there is no row
  void SetRecNo(int value);
  int RecordCount() const { return static_cast<int>(order_.size()); }
  bool IsEmpty() const { return order_.empty(); }
  // Moves to the first row whose fields (names separated by ';') equal the values (one
  // value, or an array of them); false leaves the cursor where it was.
  bool Locate(const QString& keyFields, const Variant& keyValues);

  // Editing.
  void Edit();
  void Insert();
  void Append();
  void Post();
  void Cancel();
  void Delete();
  void Refresh();         // posts or cancels a pending row and redisplays
  void CheckBrowseMode(); // the same without redisplay
  bool Modified() const { return modified_; }
  bool ReadOnly = false;

  // Freezing the data-aware controls; counted. The last EnableControls sends one
  // DataSetChanged (and the state change missed meanwhile, if any).
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return disableCount_ > 0; }

  // While alive, row `row` (0-based position in the current order) is the current
  // record for field reads; no scroll events fire. Nests; restores the previous record.
  class RecordScope {
   public:
    RecordScope(TDataSet* dataset, int row);
    ~RecordScope();
    RecordScope(const RecordScope&) = delete;
    RecordScope& operator=(const RecordScope&) = delete;

   private:
    TDataSet* dataset_;
    int previous_;
  };
  // The 0-based position of the current record (the cursor, or a RecordScope's row).
  int ActiveRecord() const { return scopeRow_ >= 0 ? scopeRow_ : cur_; }

  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent OnNewRecord;

  void BindEvent(const QString& event, const std::any& handler) override;

  // --- used by fields and data sources --------------------------------------------------
  Variant FieldValue(const TField* field) const;
  // The field's value in the current row as it was read or last posted: none in a new row.
  Variant OldFieldValue(const TField* field) const;
  void SetFieldValue(TField* field, const Variant& value);
  void FocusFieldControl(TField* field);

 protected:
  enum class RowStatus : quint8 { Unchanged, Inserted, Modified, Deleted, Pending, Dead };
  struct Row {
    QList<Variant> values;
    RowStatus status = RowStatus::Unchanged;
  };

  // Replaces every row (the dataset must be open). Rows are in field order.
  void ReplaceRows(std::vector<Row> rows);
  // Closes an open dataset in browse state and opens it again on `rows`, with the same
  // fields. Its handlers hear the close and the open as always; its data sources hear both
  // as one notice (Notice::Reopened), where the open changes the state.
  void ReloadRows(std::vector<Row> rows);
  void ClearRows();
  void ResortAll(int keepId);
  bool inIndexOrder() const;
  bool textKey(int col) const { return col < FieldCount() && fields_[col]->DataType() == FieldType::String; }
  int CurrentId() const { return cur_ >= 0 && cur_ < RecordCount() ? order_[cur_] : -1; }
  QList<Variant> EmptyRecord() const;
  void DataSetChangedEvent();

  std::vector<Row> rows_;             // by row id
  std::vector<int> order_;            // ids of the visible rows, in order
  std::vector<int> log_;              // ids of changed rows, in order of first change
  std::map<int, QList<Variant>> originals_;  // last merged values of changed rows
  bool logChanges_ = true;
  bool dynamicFields_ = false;

  void addField(TField* f);
  void removeField(TField* f);
  std::vector<TField*> fields_;

 protected:
  friend class TField;
  friend class TDataSource;

  void setState(TDataSetState state);
  void fire(const TDataSetNotifyEvent& event) {
    if (event) event(this);
  }
  void checkActive() const;
  void checkEditing(const TField* field) const;
  void moveTo(int position);
  void doPost();
  void beginInsert(bool append);
  void discardPending();
  int keyCompare(int idA, int idB) const;
  bool lessInOrder(int idA, int idB) const;
  void placeRow(int id);
  void updateRecord();
  void logChange(int id, RowStatus newStatus);
  [[noreturn]] void error(const QString& message) const;

  // Notifications to data sources and their links.
  enum class Notice { Active, State, DataSet, Scroll, Record, UpdateData, Reopened };
  void notify(Notice notice, TField* field = nullptr, int distance = 0);
  void noticeReloaded();
  std::vector<TDataSource*> sources_;

  TDataSetState state_ = dsInactive;
  QString indexFieldNames_;
  std::vector<int> indexCols_;
  int cur_ = -1;
  int returnId_ = -1;  // the row current before an insert, for its cancel
  // The row the last delete removed and the row it left current: undoing that delete
  // while the cursor is still there brings the cursor back to the restored row.
  int deletedId_ = -1;
  int afterDeleteId_ = -1;
  int scopeRow_ = -1;
  bool bof_ = true;
  bool eof_ = true;
  bool modified_ = false;
  QList<Variant> buffer_;  // the row in edit or insert state
  int disableCount_ = 0;
  TDataSetState disableState_ = dsInactive;
  bool reloading_ = false;  // ReloadRows holds the notices back
};

#pragma once
// Client datasets, their fields, data sources and the data links of data-aware controls.

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "classlib/base/component.h"
#include "classlib/data/variant.h"

class TDataSet;
class TDataSource;
class TDataLink;
class TField;

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };
using enum TDataSetState;

using TDataSetNotifyEvent = std::function<void(TDataSet* DataSet)>;
using TFieldNotifyEvent = std::function<void(TField* Sender)>;
using TFieldGetTextEvent = std::function<void(TField* Sender, QString& Text, bool DisplayText)>;
using TDataChangeEvent = std::function<void(TObject* Sender, TField* Field)>;

// --- Fields ----------------------------------------------------------------------------

// A column of a dataset. Its value lives in the dataset's current record (the row being
// edited, or the row a RecordScope shows); a field outside an open dataset reads as null.
class TField : public TComponent {
  KVR_COMPONENT(TField)
 public:
  explicit TField(TComponent* AOwner = nullptr);
  ~TField() override;

  virtual FieldType DataType() const = 0;

  QString FieldName;
  QString DisplayLabel() const { return displayLabel_.isEmpty() ? FieldName : displayLabel_; }
  void SetDisplayLabel(const QString& label) { displayLabel_ = label; }
  QString DisplayName() const { return DisplayLabel(); }
  bool Visible = true;
  bool ReadOnly = false;
  QString EditMask;  // used by the controls that edit the field
  int DisplayWidth() const;
  void SetDisplayWidth(int width) { displayWidth_ = width; }
  int Size() const { return size_; }
  virtual void SetSize(int size) { size_ = size; }

  TDataSet* DataSet() const { return dataset_; }
  void SetDataSet(TDataSet* dataset);  // appends the field to the dataset's field list
  int Index() const;                   // position in the dataset; -1 without one
  void SetIndex(int index);            // only while the dataset is closed

  // Reading.
  Variant Value() const;
  bool IsNull() const { return Value().IsNull(); }
  virtual QString AsString() const;
  double AsFloat() const;
  TDateTime AsDateTime() const;
  qint64 AsInteger() const;
  bool AsBoolean() const;
  QString Text() const { return GetText(false); }        // the text to edit
  QString DisplayText() const { return GetText(true); }  // the text to show

  // Writing: only in edit or insert state; every assignment marks the row modified.
  void SetValue(const Variant& value);
  void SetAsString(const QString& value);
  void SetAsFloat(double value) { SetValue(Variant(value)); }
  void SetAsDateTime(TDateTime value) { SetValue(Variant::FromDateTime(value)); }
  void SetAsInteger(qint64 value) { SetValue(Variant(value)); }
  void SetAsBoolean(bool value) { SetValue(Variant(value)); }
  void SetText(const QString& text);  // parses under the regional settings; "" clears
  void Clear() { SetValue(Variant::Null()); }

  // Asks the data-aware controls of the dataset to focus a control showing this field.
  void FocusControl();

  TFieldGetTextEvent OnGetText;
  TFieldNotifyEvent OnChange;    // after a new value is stored
  TFieldNotifyEvent OnValidate;  // before a new value is stored; raising refuses it

  void SetPropertyByName(const QString& name, const QVariant& value) override;
  void BindEvent(const QString& event, const std::any& handler) override;
  void SetParentComponent(TComponent* parent) override;

  // The stored form of a value for this field; raises EConvertError naming the field.
  virtual Variant Convert(const Variant& value) const;

 protected:
  // Default texts, used when OnGetText is not assigned.
  virtual QString FormatText(const Variant& value, bool displayText) const;
  virtual Variant ParseText(const QString& text) const;
  [[noreturn]] void InvalidText(const QString& text, const QString& kind) const;

 private:
  friend class TDataSet;
  QString GetText(bool displayText) const;
  TDataSet* dataset_ = nullptr;
  QString displayLabel_;
  int displayWidth_ = 0;
  int size_ = 0;
};

class TStringField : public TField {
  KVR_COMPONENT(TStringField)
 public:
  explicit TStringField(TComponent* AOwner = nullptr);
  FieldType DataType() const override { return FieldType::String; }
  Variant Convert(const Variant& value) const override;  // refuses a text over Size
};

class TFloatField : public TField {
  KVR_COMPONENT(TFloatField)
 public:
  using TField::TField;
  FieldType DataType() const override { return FieldType::Float; }
  QString DisplayFormat;  // e.g. "#,##0.000", regional separators
  void SetPropertyByName(const QString& name, const QVariant& value) override;
  Variant Convert(const Variant& value) const override;

 protected:
  QString FormatText(const Variant& value, bool displayText) const override;
  Variant ParseText(const QString& text) const override;
};

class TDateTimeField : public TField {
  KVR_COMPONENT(TDateTimeField)
 public:
  using TField::TField;
  FieldType DataType() const override { return FieldType::DateTime; }
  QString DisplayFormat;  // Qt date-time syntax; empty: the regional short date
  void SetPropertyByName(const QString& name, const QVariant& value) override;
  Variant Convert(const Variant& value) const override;

 protected:
  QString FormatText(const Variant& value, bool displayText) const override;
  Variant ParseText(const QString& text) const override;
};

class TIntegerField : public TField {
  KVR_COMPONENT(TIntegerField)
 public:
  using TField::TField;
  FieldType DataType() const override { return FieldType::Integer; }
  Variant Convert(const Variant& value) const override;

 protected:
  Variant ParseText(const QString& text) const override;
};

class TBooleanField : public TField {
  KVR_COMPONENT(TBooleanField)
 public:
  using TField::TField;
  FieldType DataType() const override { return FieldType::Boolean; }
  Variant Convert(const Variant& value) const override;

 protected:
  Variant ParseText(const QString& text) const override;
};

// --- Datasets --------------------------------------------------------------------------

// Rows in memory with a cursor, the classic states and events, a sort order and a change
// log. Rows are addressed by index, never by pointer, so handlers may re-enter freely.
class TDataSet : public TComponent {
  KVR_COMPONENT(TDataSet)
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

  void SetPropertyByName(const QString& name, const QVariant& value) override;
  void BindEvent(const QString& event, const std::any& handler) override;

  // --- used by fields and data sources --------------------------------------------------
  Variant FieldValue(const TField* field) const;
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
  void ClearRows();
  void ResortAll(int keepId);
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
  enum class Notice { Active, State, DataSet, Scroll, Record, UpdateData };
  void notify(Notice notice, TField* field = nullptr, int distance = 0);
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
};

// A dataset whose rows arrive as data packets and whose changes leave as a delta packet.
class TClientDataSet : public TDataSet {
  KVR_COMPONENT(TClientDataSet)
 public:
  using TDataSet::TDataSet;

  // Assigning a packet replaces the rows and opens the dataset (reopening it when open).
  // Persistent fields are matched by name; a packet that lacks one, or holds it with an
  // incompatible type, is refused with EDatabaseError and changes nothing. Without
  // persistent fields the packet's fields are created.
  void SetData(const Variant& packet);
  Variant GetData() const;  // a packet of the rows as they are now
  Variant Data() const { return GetData(); }

  bool LogChanges() const { return logChanges_; }
  void SetLogChanges(bool value) { logChanges_ = value; }
  int ChangeCount() const { return static_cast<int>(log_.size()); }
  Variant Delta() const;  // a delta packet
  void MergeChangeLog();
  void CancelUpdates();

  void SetPropertyByName(const QString& name, const QVariant& value) override;

 private:
  QList<PacketField> packetFields() const;
};

// --- Data sources and links ---------------------------------------------------------------

// Connects data-aware controls (through their data links) to a dataset.
class TDataSource : public TComponent {
  KVR_COMPONENT(TDataSource)
 public:
  explicit TDataSource(TComponent* AOwner = nullptr);
  ~TDataSource() override;

  TDataSet* DataSet() const { return dataset_; }
  void SetDataSet(TDataSet* dataset);
  TDataSetState State() const { return dataset_ && enabled_ ? dataset_->State() : dsInactive; }
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);

  TNotifyEvent OnStateChange;
  TDataChangeEvent OnDataChange;  // Field is null when the whole row or dataset changed

  void SetPropertyByName(const QString& name, const QVariant& value) override;
  void BindEvent(const QString& event, const std::any& handler) override;

 private:
  friend class TDataSet;
  friend class TDataLink;
  void notice(int kind, TField* field, int distance);
  TDataSet* dataset_ = nullptr;
  bool enabled_ = true;
  TDataSetState lastState_ = dsInactive;
  std::vector<TDataLink*> links_;
};

// What a data-aware control implements to follow a data source. The hooks do nothing
// by default; DataSetScrolled calls DataSetChanged.
class TDataLink {
 public:
  TDataLink() = default;
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;
  virtual ~TDataLink();

  TDataSource* DataSource() const { return source_; }
  void SetDataSource(TDataSource* source);
  TDataSet* DataSet() const { return source_ ? source_->DataSet() : nullptr; }
  bool Active() const { return DataSet() && source_->Enabled() && DataSet()->Active(); }
  bool Editing() const {
    return Active() && (DataSet()->State() == dsEdit || DataSet()->State() == dsInsert);
  }

  virtual void ActiveChanged() {}                   // opened or closed
  virtual void DataSetChanged() {}                  // rows replaced, sorted, added or removed
  virtual void DataSetScrolled(int /*distance*/) { DataSetChanged(); }
  virtual void RecordChanged(TField* /*field*/) {}  // a field of the current row (null: all)
  virtual void EditingChanged() {}                  // entered or left edit/insert state
  virtual void UpdateData() {}                      // write pending control text before post
  virtual bool FocusControl(TField* /*field*/) { return false; }  // true when focused

 private:
  friend class TDataSource;
  TDataSource* source_ = nullptr;
};

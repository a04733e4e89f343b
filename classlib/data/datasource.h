#pragma once
// Data sources and the data links through which data-aware controls follow them.

#include <functional>
#include <vector>

#include "classlib/data/dataset.h"

class TDataLink;

using TDataChangeEvent = std::function<void(TObject* Sender, TField* Field)>;

// Connects data-aware controls (through their data links) to a dataset.
class TDataSource : public TComponent {
  Q_GADGET
  KVR_GADGET
  KVR_COMPONENT(TDataSource)
  Q_PROPERTY(bool Enabled READ Enabled WRITE SetEnabled)

 public:
  explicit TDataSource(TComponent* AOwner = nullptr);
  ~TDataSource() override;

  TDataSet* DataSet() const { return dataset_; }
  void SetDataSet(TDataSet* dataset);
  TDataSetState State() const { return dataset_ && enabled_ ? dataset_->State() : dsInactive; }
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);

  TNotifyEvent OnStateChange;  // also once for a reload of an open dataset (a close and an open)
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
  // Closed and opened again with the same fields on other rows, all at once (the dataset's
  // close and open handlers ran meanwhile); by default heard as an open.
  virtual void DataSetReopened() { ActiveChanged(); }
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

#pragma once
// The fields of a dataset: a column each, with its value in the dataset's current record.

#include <functional>

#include "classlib/base/component.h"
#include "classlib/data/variant.h"

class TDataSet;
class TField;

using TFieldNotifyEvent = std::function<void(TField* Sender)>;
using TFieldGetTextEvent = std::function<void(TField* Sender, QString& Text, bool DisplayText)>;

// A column of a dataset. Its value lives in the dataset's current record (the row being
// edited, or the row a RecordScope shows); a field outside an open dataset reads as null.
class TField : public TComponent {
  Q_GADGET
  KVR_GADGET
  KVR_COMPONENT(TField)
  Q_PROPERTY(QString FieldName MEMBER FieldName)
  Q_PROPERTY(QString DisplayLabel MEMBER displayLabel_)
  Q_PROPERTY(bool Visible MEMBER Visible)
  Q_PROPERTY(bool ReadOnly MEMBER ReadOnly)
  Q_PROPERTY(QString EditMask MEMBER EditMask)
  Q_PROPERTY(int DisplayWidth MEMBER displayWidth_)
  Q_PROPERTY(int Size READ Size WRITE SetSize)
  Q_PROPERTY(int Index READ Index WRITE SetIndex)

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
  Variant OldValue() const;  // as the current row was read, before its edit; none when new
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
  Q_GADGET
  KVR_GADGET
  KVR_COMPONENT(TFloatField)
  Q_PROPERTY(QString DisplayFormat MEMBER DisplayFormat)

 public:
  using TField::TField;
  FieldType DataType() const override { return FieldType::Float; }
  QString DisplayFormat;  // e.g. "#,##0.000", regional separators
  Variant Convert(const Variant& value) const override;

 protected:
  QString FormatText(const Variant& value, bool displayText) const override;
  Variant ParseText(const QString& text) const override;
};

class TDateTimeField : public TField {
  Q_GADGET
  KVR_GADGET
  KVR_COMPONENT(TDateTimeField)
  Q_PROPERTY(QString DisplayFormat MEMBER DisplayFormat)

 public:
  using TField::TField;
  FieldType DataType() const override { return FieldType::DateTime; }
  QString DisplayFormat;  // Qt date-time syntax; empty: the regional short date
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

#pragma once
// The suite's multi-dialect query on the shared data module (library ger, suite/ger).
//
// One SQL text per database kind; the kind of dtmDBGeral() in use picks it. SQLite and
// PostgreSQL both run `SQL`; SQL_ORACLE, SQL_MSSQL and SQL_IB are kept with the definition
// but no kind supported here runs them.
//
// Parameters are named in the text (":P_CDFILIAL") and always bound, never spliced: the
// text is rewritten to positional placeholders, so a name used twice is bound twice.
// Texts inside quotes and comments, and PostgreSQL's "::" casts, are no parameters.
//
// The rows land in the dataset Query() (a TClientDataSet, component "Query" of the query,
// named "qryFilial.Query" in a definition's DataSet reference). Its persistent fields are
// the TADOIBStringField components placed inside the query in the definition; the result
// columns are matched to them by name, regardless of letter case.

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

#include "classlib/data/clientdataset.h"

class TdtmDBGeral;

class TADOIBParam {
 public:
  explicit TADOIBParam(const QString& name) : name_(name) {}
  QString Name() const { return name_; }
  Variant Value;  // Empty or Null bind SQL NULL
  QString AsString() const { return Value.AsString(); }
  void SetAsString(const QString& value) { Value = Variant(value); }

 private:
  QString name_;
};

class TADOIBQuery : public TComponent {
  Q_GADGET
  KVR_GADGET
  KVR_COMPONENT(TADOIBQuery)
  Q_PROPERTY(QStringList SQL READ SQL WRITE SetSQL)
  Q_PROPERTY(QStringList SQL_ORACLE MEMBER SQL_ORACLE)
  Q_PROPERTY(QStringList SQL_MSSQL MEMBER SQL_MSSQL)
  Q_PROPERTY(QStringList SQL_IB MEMBER SQL_IB)
  Q_PROPERTY(bool Active MEMBER openOnLoad_)  // opens in Loaded()
  // The data-access settings of the original layer: the query runs forward-only and read-only.
  Q_CLASSINFO("Ignored", "Connection Database Transaction CursorLocation CursorType LockType CacheSize MaxRecords Prepared CachedUpdates ParamCheck AutoCalcFields EnableBCD Params")

 public:
  explicit TADOIBQuery(TComponent* AOwner = nullptr);
  ~TADOIBQuery() override;

  // The texts, as lists of lines. Setting a text that changes the parameter names
  // keeps the values of the names that remain.
  QStringList SQL() const { return sql_; }
  void SetSQL(const QStringList& lines);
  QStringList SQL_ORACLE, SQL_MSSQL, SQL_IB;
  QStringList ActiveSQL() const;  // the text the database in use runs

  // Parameters of SQL, in order of first use. Raises EDatabaseError for an unknown name.
  TADOIBParam& ParamByName(const QString& name);
  int ParamCount() const { return static_cast<int>(params_.size()); }

  // The data module whose connection the query runs on: dtmDBGeral().
  TdtmDBGeral* Database() const;

  // Open runs the text and fills Query() (nothing when already open); raises
  // EDatabaseError with the driver's text on failure, leaving the query closed.
  void Open();
  void Close();
  bool Active() const { return query_->Active(); }
  void SetActive(bool value) { value ? Open() : Close(); }
  bool IsEmpty() const { return query_->IsEmpty(); }  // true while closed
  TClientDataSet& Query() const { return *query_; }

  // The text with its named parameters replaced by "?", and the names in order of use.
  static QString PositionalSQL(const QString& sql, QStringList& names);

  void Loaded() override;

 private:
  QStringList sql_;
  std::vector<std::unique_ptr<TADOIBParam>> params_;
  TClientDataSet* query_;  // owned as a component of this query
  bool openOnLoad_ = false;
};

// A string column of a TADOIBQuery; placed inside the query in a definition.
class TADOIBStringField : public TStringField {
  KVR_COMPONENT(TADOIBStringField)

 public:
  using TStringField::TStringField;
  void SetParentComponent(TComponent* parent) override;
};

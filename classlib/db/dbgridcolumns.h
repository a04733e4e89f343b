#pragma once
// The columns of a data-aware grid: which field each shows and how.

#include <QVariant>
#include <memory>
#include <vector>

#include "classlib/core/controls.h"
#include "classlib/data/dataset.h"

class TDBGrid;
class TDBGridColumns;

// A column of a grid.
class TColumn {
  Q_GADGET
  Q_PROPERTY(QString FieldName READ FieldName WRITE SetFieldName)
  Q_PROPERTY(bool ReadOnly READ ReadOnly WRITE SetReadOnly)
  Q_PROPERTY(int Width READ Width WRITE SetWidth)
  Q_PROPERTY(TAlignment Alignment READ Alignment WRITE SetAlignment)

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

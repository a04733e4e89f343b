/*
 * Keeps a grid's columns: which field each shows, its title and alignment when none are set, and
 * how the list is filled. customized_ tells two modes apart: default columns built from the
 * dataset's visible fields, or a given list that replaces them. Column setters end in a relayout
 * of the grid, which updating_ holds back while a whole list is loaded.
 */
#include "classlib/db/dbgridcolumns.h"

#include <QScopedValueRollback>

#include "classlib/db/dbgrids.h"

namespace {

bool isNumeric(const TField* f) {
  return f && (f->DataType() == FieldType::Float || f->DataType() == FieldType::Integer);
}

}  // namespace

TColumn::TColumn(TDBGridColumns* collection) : collection_(collection) {}

void TColumn::changed() {
  if (!collection_->updating_) collection_->Grid()->LayoutChanged();
}

void TColumn::SetFieldName(const QString& name) {
  fieldName_ = name;
  changed();
}

TField* TColumn::Field() const {
  TDataSet* ds = collection_->Grid()->DataSet();
  return ds && !fieldName_.isEmpty() ? ds->FindField(fieldName_) : nullptr;
}

void TColumn::SetReadOnly(bool value) {
  readOnly_ = value;
  changed();
}

void TColumn::SetTitleCaption(const QString& caption) {
  titleCaption_ = caption;
  changed();
}

QString TColumn::Title() const {
  if (!titleCaption_.isEmpty()) return titleCaption_;
  if (const TField* f = Field()) return f->DisplayLabel();
  return fieldName_;
}

void TColumn::SetWidth(int width) {
  width_ = width;
  changed();
}

TAlignment TColumn::Alignment() const {
  // -1 means not set; the field's type then decides, and a missing field goes left like text.
  if (alignment_ >= 0) return static_cast<TAlignment>(alignment_);
  return isNumeric(Field()) ? taRightJustify : taLeftJustify;
}

void TColumn::SetAlignment(TAlignment a) {
  alignment_ = a;
  changed();
}

int TColumn::Index() const {
  for (int i = 0; i < collection_->Count(); ++i)
    if (collection_->Items(i) == this) return i;
  return -1;
}

void TColumn::SetPropertyByName(const QString& name, const QVariant& value) {
  const QString grid = collection_->Grid()->Name();
  if (name == QLatin1String("Title.Caption")) {
    SetTitleCaption(value.toString());
  } else if (name == QLatin1String("Title") && value.typeId() == QMetaType::QVariantMap) {
    // A nested map is flattened: Title holding Caption comes back into this method as
    // Title.Caption.
    const QVariantMap m = value.toMap();
    for (auto it = m.begin(); it != m.end(); ++it)
      SetPropertyByName(QStringLiteral("Title.") + it.key(), it.value());
  } else if (Internal::WriteDefinitionProperty({&staticMetaObject, this, true}, {}, name, value,
                                               grid, QStringLiteral("Columns.") + name) ==
             Internal::TWriteResult::NotFound) {
    throw EDefinitionError(QStringLiteral("%1: a column has no property '%2'").arg(grid, name));
  }
}

TColumn* TDBGridColumns::Add() {
  // The first added column deletes the defaults, so pointers taken from Items() before it dangle.
  if (!customized_) {
    items_.clear();
    customized_ = true;
  }
  items_.push_back(std::make_unique<TColumn>(this));
  if (!updating_) grid_->LayoutChanged();
  return items_.back().get();
}

void TDBGridColumns::Clear() {
  items_.clear();
  customized_ = false;
  if (!updating_) grid_->LayoutChanged();
}

void TDBGridColumns::Assign(const QVariantList& items) {
  {
    // Holds back a relayout per property. The rollback runs even when a property raises, and the
    // scope ends before LayoutChanged(), which would return early under updating_.
    const QScopedValueRollback<bool> updating(updating_, true);
    items_.clear();
    // An empty list returns to the default columns.
    customized_ = !items.isEmpty();
    for (const QVariant& item : items) {
      items_.push_back(std::make_unique<TColumn>(this));
      const QVariantMap m = item.toMap();
      for (auto it = m.begin(); it != m.end(); ++it) items_.back()->SetPropertyByName(it.key(), it.value());
    }
  }
  grid_->LayoutChanged();
}

void TDBGridColumns::rebuildDefaults(TDataSet* dataset) {
  items_.clear();
  if (!dataset) return;
  for (int i = 0; i < dataset->FieldCount(); ++i) {
    TField* f = dataset->Fields(i);
    if (!f->Visible) continue;
    items_.push_back(std::make_unique<TColumn>(this));
    // Written directly: SetFieldName() would call LayoutChanged(), which calls this method again.
    items_.back()->fieldName_ = f->FieldName;
  }
}

/*
 * Turns data packets into the rows of an open dataset, and the rows and their change log back into
 * packets. Loading first checks and converts the whole packet into new rows; only then does it
 * close the dataset, rebuild the fields if need be and pass the rows to the base class. Reading
 * out, merging and cancelling work on state shared with the base: rows_ by row id, order_ for the
 * visible ids, log_ for the changed ids and originals_ for their values before the change.
 */
#include "classlib/data/clientdataset.h"

KVR_REGISTER_COMPONENT(TClientDataSet)

namespace {
// A packet may bring integers for a Float field, since SetData widens them; the reverse could lose
// a fraction and is refused.
bool compatible(FieldType field, FieldType packet) {
  return field == packet || (field == FieldType::Float && packet == FieldType::Integer);
}

// Judges single values, as a packet's cell may differ from its column's declared type. A Float
// passes for a DateTime column and an Integer for a Float column because SetData converts both; an
// Integer in a DateTime column is refused.
bool valueFits(FieldType type, const Variant& v) {
  switch (v.type()) {
    case Variant::Type::Empty:
    case Variant::Type::Null: return true;
    case Variant::Type::Text: return type == FieldType::String;
    case Variant::Type::DateTime: return type == FieldType::DateTime;
    case Variant::Type::Float: return type == FieldType::Float || type == FieldType::DateTime;
    case Variant::Type::Integer: return type == FieldType::Integer || type == FieldType::Float;
    case Variant::Type::Boolean: return type == FieldType::Boolean;
    default: return false;
  }
}

TField* createField(FieldType type, TComponent* owner) {
  switch (type) {
    case FieldType::String: return new TStringField(owner);
    case FieldType::DateTime: return new TDateTimeField(owner);
    case FieldType::Float: return new TFloatField(owner);
    case FieldType::Integer: return new TIntegerField(owner);
    case FieldType::Boolean: return new TBooleanField(owner);
  }
  return nullptr;
}
}  // namespace

void TClientDataSet::SetData(const Variant& packet) {
  if (packet.IsNull()) {
    Close();
    return;
  }
  if (!packet.IsPacket()) error(QStringLiteral("o valor atribuído não é um pacote de dados"));
  const DataPacket& p = packet.AsPacket();
  if (p.isDelta) error(QStringLiteral("um pacote delta não pode ser atribuído como dados"));

  // Everything is checked and built before the dataset changes.
  const bool dynamic = fields_.empty() || dynamicFields_;
  // map[c] is the packet column that feeds dataset column c, and types[c] the type its values must
  // end up with. Fields B, A on a packet with A, B give map {1, 0}.
  std::vector<int> map;
  std::vector<FieldType> types;
  if (dynamic) {
    for (int i = 0; i < p.fields.size(); ++i) {
      map.push_back(i);
      types.push_back(p.fields[i].type);
    }
  } else {
    for (const TField* f : fields_) {
      const int i = p.FieldIndex(f->FieldName);
      if (i < 0) error(QStringLiteral("o pacote de dados não tem o campo '%1'").arg(f->FieldName));
      if (!compatible(f->DataType(), p.fields[i].type))
        error(QStringLiteral("o campo '%1' é do tipo %2 e o pacote de dados o traz como %3")
                  .arg(f->FieldName, FieldTypeName(f->DataType()), FieldTypeName(p.fields[i].type)));
      map.push_back(i);
      types.push_back(f->DataType());
    }
  }
  // When every column is already in its place, a row can take the packet's list as it is and share
  // its storage instead of copying value by value.
  bool identity = static_cast<qsizetype>(map.size()) == p.fields.size();
  for (size_t i = 0; identity && i < map.size(); ++i) identity = map[i] == static_cast<int>(i);
  std::vector<Row> rows;
  rows.reserve(p.rows.size());
  int n = 0;
  for (const QList<Variant>& src : p.rows) {
    if (src.size() != p.fields.size())
      error(QStringLiteral("a linha %1 do pacote de dados tem %2 valores, esperados %3")
                .arg(n)
                .arg(src.size())
                .arg(p.fields.size()));
    Row r;
    if (identity) {
      r.values = src;
    } else {
      r.values.reserve(static_cast<qsizetype>(map.size()));
      for (const int i : map) r.values.append(src.at(i));
    }
    // Read through a const view: the rows stay shared with the packet unless a value
    // must change its type.
    for (size_t c = 0; c < map.size(); ++c) {
      const qsizetype k = static_cast<qsizetype>(c);
      const Variant& v = std::as_const(r.values).at(k);
      if (!valueFits(types[c], v))
        error(QStringLiteral("a linha %1 do pacote de dados traz um valor de tipo errado no campo '%2'")
                  .arg(n)
                  .arg(p.fields[map[c]].name));
      // Stored values must have the field's own type: an integer 3 in a Float column becomes 3.0,
      // a float in a DateTime column becomes a date-time. Only this write detaches the row from
      // the packet.
      if (v.type() == Variant::Type::Integer && types[c] == FieldType::Float)
        r.values[k] = Variant(v.AsFloat());
      else if (v.type() == Variant::Type::Float && types[c] == FieldType::DateTime)
        r.values[k] = Variant::FromDateTime(v.AsFloat());
    }
    rows.push_back(std::move(r));
    ++n;
  }
  // The sort must name fields that exist before anything is replaced.
  for (const QString& name : IndexFieldNames().split(';', Qt::SkipEmptyParts)) {
    // Dynamic fields do not exist yet, so their names are looked up in the packet; FieldByName
    // throws for a missing persistent one.
    if (!dynamic) FieldByName(name.trimmed());
    else if (p.FieldIndex(name.trimmed()) < 0)
      error(QStringLiteral("o pacote de dados não tem o campo '%1' da ordenação").arg(name.trimmed()));
  }

  // The same fields on other rows: the controls are told once, not of a close and an open.
  if (!dynamic && state_ == dsBrowse) {
    ReloadRows(std::move(rows));
    return;
  }
  Close();
  // A handler run by the close may have opened the dataset again; that open stands and the packet
  // is not loaded.
  if (Active()) return;
  if (dynamic) {
    // Close has deleted the dynamic fields of an open dataset, but it returns early on a closed
    // one. Fields can remain from an earlier load that stopped short, for instance when BeforeOpen
    // threw.
    const auto old = fields_;
    for (TField* f : old) delete f;
    for (const PacketField& pf : p.fields) {
      TField* f = createField(pf.type, this);
      f->FieldName = pf.name;
      if (pf.type == FieldType::String) f->SetSize(pf.size);
      f->SetDataSet(this);
    }
    // Tells Close to delete these fields, and the next SetData to take its columns from the packet
    // again.
    dynamicFields_ = true;
  }
  fire(BeforeOpen);
  if (Active()) return;
  ReplaceRows(std::move(rows));
}

QList<PacketField> TClientDataSet::packetFields() const {
  QList<PacketField> out;
  for (const TField* f : fields_)
    out.append(PacketField{f->FieldName, f->DataType(), f->DataType() == FieldType::String ? f->Size() : 0});
  return out;
}

// Rows come out in their visible order, so sorted if there is a sort. A row still being inserted
// is left out, and a row being edited gives its stored values, not those in the edit buffer.
Variant TClientDataSet::GetData() const {
  DataPacket p;
  p.fields = packetFields();
  p.rows.reserve(RecordCount());
  for (const int id : order_)
    if (rows_[id].status != RowStatus::Pending) p.rows.append(rows_[id].values);
  return Variant(p);
}

// Each changed row appears once, in the order of first change: an inserted row with its values, a
// modified one with original and current values, a deleted one with its original only.
Variant TClientDataSet::Delta() const {
  DataPacket p;
  p.fields = packetFields();
  p.isDelta = true;
  for (const int id : log_) {
    const Row& r = rows_[id];
    DeltaRow d;
    switch (r.status) {
      case RowStatus::Inserted:
        d.state = DeltaRow::State::Inserted;
        d.values = r.values;
        break;
      case RowStatus::Modified:
        d.state = DeltaRow::State::Modified;
        d.original = originals_.at(id);
        d.values = r.values;
        break;
      case RowStatus::Deleted:
        d.state = DeltaRow::State::Deleted;
        d.original = originals_.at(id);
        break;
      default: continue;
    }
    p.deltaRows.append(std::move(d));
  }
  return Variant(p);
}

void TClientDataSet::MergeChangeLog() {
  for (const int id : log_) {
    Row& r = rows_[id];
    if (r.status == RowStatus::Deleted) {
      // The emptied row keeps its slot, because ids are positions in rows_ and removing one would
      // shift all that follow.
      r.status = RowStatus::Dead;
      r.values.clear();
    } else if (r.status == RowStatus::Inserted || r.status == RowStatus::Modified) {
      r.status = RowStatus::Unchanged;
    }
  }
  log_.clear();
  originals_.clear();
}

void TClientDataSet::CancelUpdates() {
  if (!Active()) return;
  const bool wasEditing = state_ == dsEdit || state_ == dsInsert;
  // The row being inserted is not in the log yet, so the loop below would not take it out.
  if (wasEditing) discardPending();
  // If the cursor still stands where the last delete left it, it returns to the restored row. With
  // ids 0, 1, 2, deleting 1 leaves the cursor on 2; cancelling puts it back on 1. The status test
  // rules out a delete that was merged since.
  const bool undoesLastDelete = deletedId_ >= 0 && CurrentId() == afterDeleteId_ &&
                                rows_[deletedId_].status == RowStatus::Deleted;
  const int keepId = undoesLastDelete ? deletedId_ : CurrentId();
  const int keepPos = cur_;
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    const int id = *it;
    Row& r = rows_[id];
    switch (r.status) {
      case RowStatus::Inserted:
        std::erase(order_, id);
        r.status = RowStatus::Dead;
        r.values.clear();
        break;
      case RowStatus::Modified:
        r.values = originals_.at(id);
        r.status = RowStatus::Unchanged;
        break;
      case RowStatus::Deleted: {
        r.values = originals_.at(id);
        r.status = RowStatus::Unchanged;
        // Back where it was in the order of arrival; the sort, if any, places it below.
        const auto pos = std::find_if(order_.begin(), order_.end(), [id](int x) { return x > id; });
        order_.insert(pos, id);
        break;
      }
      default: break;
    }
  }
  log_.clear();
  originals_.clear();
  // The old position counts only if the row to keep is gone, as when it was an insert now undone;
  // ResortAll then brings it within range.
  cur_ = keepPos;
  ResortAll(keepId);
  bof_ = eof_ = order_.empty();
  setState(dsBrowse);
  notify(Notice::DataSet);
}


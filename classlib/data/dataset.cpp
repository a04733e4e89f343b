/*
 * Holds a table in memory with a cursor, an edit buffer, a change log and a sort, and tells the
 * attached data sources what changed. A row's id is its position in rows_, which keeps its slots
 * while the dataset is open; order_ lists the visible ids in display order, and cur_ is a position
 * in order_, not an id. An edit starts with Edit or Insert, collects values in buffer_ through
 * SetFieldValue, and ends in Post or Cancel. Event handlers may close the dataset or change its
 * state, so many methods test the state again after firing one.
 */
#include "classlib/data/dataset.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "classlib/data/datasource.h"

namespace {
template <class T>
bool contains(const std::vector<T*>& v, const T* x) {
  return std::ranges::find(v, x) != v.end();
}

// Order of two stored values of one column: null first, then by value.
int compareValues(const Variant& a, const Variant& b) {
  const bool an = a.IsNull(), bn = b.IsNull();
  if (an || bn) return an == bn ? 0 : (an ? -1 : 1);
  if (a.type() == Variant::Type::Text && b.type() == Variant::Type::Text) {
    const int c = a.TextRef().compare(b.TextRef());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (a.type() == Variant::Type::Boolean || b.type() == Variant::Type::Boolean)
    return int(a.AsBoolean()) - int(b.AsBoolean());
  // Compared as integers, since a double cannot tell apart neighbours beyond 2^53. Mixed number
  // types fall through to the comparison as doubles below.
  if (a.type() == Variant::Type::Integer && b.type() == Variant::Type::Integer) {
    const qint64 x = a.AsInteger(), y = b.AsInteger();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const double x = a.AsFloat(), y = b.AsFloat();
  return x < y ? -1 : (x > y ? 1 : 0);
}
// A key of a column that is not text, as the sort orders it: null first, a boolean as 0 or 1.
double sortNumber(const Variant& v) {
  // Minus infinity puts nulls before every finite number, so the sort needs no separate null flag.
  return v.IsNull() ? -std::numeric_limits<double>::infinity()
         : v.type() == Variant::Type::Boolean ? double(v.AsBoolean())
                                              : v.AsFloat();
}
}  // namespace

// --- fields and lifetime ---------------------------------------------------------------

TDataSet::TDataSet(TComponent* AOwner) : TComponent(AOwner) {}

// Fields and sources are unlinked before the sources are told, so that none of them reaches back
// into a dataset being destroyed. No close events are fired here. The loop runs over a copy, as
// sources_ itself is emptied first.
TDataSet::~TDataSet() {
  for (TField* f : fields_) f->dataset_ = nullptr;
  fields_.clear();
  const auto sources = sources_;
  sources_.clear();
  state_ = dsInactive;
  for (TDataSource* s : sources) {
    s->dataset_ = nullptr;
    s->notice(int(Notice::Active), nullptr, 0);
  }
}

TField* TDataSet::Fields(int index) const {
  if (index < 0 || index >= FieldCount())
    error(QStringLiteral("índice de campo %1 fora dos limites").arg(index));
  return fields_[index];
}

// Names compare without regard to case, and the first match wins. A missing name gives nullptr
// here and an exception in FieldByName.
TField* TDataSet::FindField(const QString& name) const {
  for (TField* f : fields_)
    if (f->FieldName.compare(name, Qt::CaseInsensitive) == 0) return f;
  return nullptr;
}

TField* TDataSet::FieldByName(const QString& name) const {
  if (TField* f = FindField(name)) return f;
  error(QStringLiteral("campo '%1' não encontrado").arg(name));
}

void TDataSet::addField(TField* f) {
  fields_.push_back(f);
  f->dataset_ = this;
}

// A field's position in fields_ is also its column in every row, so both must shrink together.
// Removing B from A, B, C turns a row {1, 2, 3} into {1, 3}, and C now reads column 1.
void TDataSet::removeField(TField* f) {
  const auto it = std::find(fields_.begin(), fields_.end(), f);
  if (it == fields_.end()) return;
  const int col = static_cast<int>(it - fields_.begin());
  fields_.erase(it);
  f->dataset_ = nullptr;
  if (state_ == dsInactive) return;
  // A field taken away from an open dataset takes its column with it.
  for (Row& r : rows_)
    if (col < r.values.size()) r.values.removeAt(col);
  for (auto& [id, values] : originals_)
    if (col < values.size()) values.removeAt(col);
  if (col < buffer_.size()) buffer_.removeAt(col);
  // Columns after the removed one have shifted, so the sort columns are looked up again by name; a
  // name that is gone drops out of the sort. The rows are not sorted again here.
  indexCols_.clear();
  for (const QString& n : indexFieldNames_.split(';', Qt::SkipEmptyParts))
    if (const TField* k = FindField(n.trimmed())) indexCols_.push_back(k->Index());
}

// Always throws, so callers need no return after it. The message is prefixed with the component's
// name when it has one.
void TDataSet::error(const QString& message) const {
  throw EDatabaseError(Name().isEmpty() ? message : Name() + QStringLiteral(": ") + message);
}

void TDataSet::checkActive() const {
  if (state_ == dsInactive) error(QStringLiteral("operação não permitida com o conjunto de dados fechado"));
}

void TDataSet::checkEditing(const TField* field) const {
  if (state_ != dsEdit && state_ != dsInsert)
    error(QStringLiteral("o conjunto de dados não está em edição ou inclusão (campo '%1')").arg(field->DisplayName()));
  // While a RecordScope points at another row, a write would land in the current row's buffer, so
  // it is refused.
  if (scopeRow_ >= 0 && scopeRow_ != cur_)
    error(QStringLiteral("o campo '%1' só pode ser alterado no registro corrente").arg(field->DisplayName()));
}

QList<Variant> TDataSet::EmptyRecord() const { return QList<Variant>(FieldCount(), Variant::Null()); }

// --- values ------------------------------------------------------------------------------

Variant TDataSet::FieldValue(const TField* field) const {
  if (state_ == dsInactive) return Variant::Null();
  const int row = ActiveRecord();
  if (row < 0 || row >= RecordCount()) return Variant::Null();
  const int col = field->Index();
  if (col < 0) return Variant::Null();
  // During an edit or insert the current row reads from the buffer; the other rows, and all rows
  // while browsing, read their stored values.
  const QList<Variant>& values =
      row == cur_ && (state_ == dsEdit || state_ == dsInsert) ? buffer_ : rows_[order_[row]].values;
  // A row can be shorter than the field list if a field was added after the rows were loaded; the
  // absent column reads as null.
  return col < values.size() ? values.at(col) : Variant::Null();
}

// Reads the stored row past the edit buffer, so during an edit it gives the value from before the
// edit, and during an insert null. It follows the cursor and ignores any RecordScope.
Variant TDataSet::OldFieldValue(const TField* field) const {
  if (state_ == dsInactive || cur_ < 0 || cur_ >= RecordCount()) return Variant::Null();
  const int col = field->Index();
  if (col < 0) return Variant::Null();
  const QList<Variant>& values = rows_[order_[cur_]].values;
  return col < values.size() ? values.at(col) : Variant::Null();
}

void TDataSet::SetFieldValue(TField* field, const Variant& value) {
  checkEditing(field);
  const int col = field->Index();
  if (field->OnValidate) {
    const Variant old = buffer_.at(col);
    // The new value goes in before OnValidate runs, so that the handler sees it when it reads the
    // field. If the handler throws, the old value returns.
    buffer_[col] = value;
    try {
      field->OnValidate(field);
    } catch (...) {
      // The handler may have ended the edit before throwing; the buffer then no longer belongs to
      // it and is left alone.
      if ((state_ == dsEdit || state_ == dsInsert) && col < buffer_.size()) buffer_[col] = old;
      throw;
    }
  } else {
    buffer_[col] = value;
  }
  // Set before OnChange, so a handler that leaves the record finds it modified and CheckBrowseMode
  // posts it instead of cancelling.
  modified_ = true;
  if (field->OnChange) field->OnChange(field);
  notify(Notice::Record, field);
}

void TDataSet::FocusFieldControl(TField* field) {
  const auto sources = sources_;
  // The first link that takes the focus ends the search. Focusing can run code that detaches
  // sources or links, hence the copies and the test that each is still attached.
  for (TDataSource* s : sources) {
    if (!contains(sources_, s) || !s->enabled_) continue;
    const auto links = s->links_;
    for (TDataLink* l : links)
      if (contains(s->links_, l) && l->FocusControl(field)) return;
  }
}

// --- state and notifications -------------------------------------------------------------

void TDataSet::setState(TDataSetState state) {
  if (state == state_) return;
  // Crossing between closed and open is announced as Active; a change among the open states, such
  // as dsBrowse to dsEdit, only as State.
  const bool activeChanged = (state == dsInactive) != (state_ == dsInactive);
  state_ = state;
  notify(activeChanged ? Notice::Active : Notice::State);
}

void TDataSet::notify(Notice notice, TField* field, int distance) {
  // Notices are dropped here, not queued. EnableControls and noticeReloaded make up for them
  // afterwards with a summary.
  if (disableCount_ > 0 || reloading_) return;
  const auto sources = sources_;
  for (TDataSource* s : sources)
    if (contains(sources_, s)) s->notice(int(notice), field, distance);
}

void TDataSet::DataSetChangedEvent() { notify(Notice::DataSet); }

void TDataSet::DisableControls() {
  // Only the outermost call records the state, so nested pairs compare with the state from before
  // the first one.
  if (disableCount_ == 0) disableState_ = state_;
  ++disableCount_;
}

void TDataSet::EnableControls() {
  if (disableCount_ == 0) return;
  if (--disableCount_ > 0) return;
  // Only the net change is reported. Disabled while browsing and closed meanwhile gives Active;
  // closed and reopened to browse gives no state notice, just the DataSet notice that follows in
  // either case.
  if (disableState_ != state_)
    notify((disableState_ == dsInactive) != (state_ == dsInactive) ? Notice::Active : Notice::State);
  notify(Notice::DataSet);
}

// The previous row is kept so that scopes can nest; the destructor puts it back even when an
// exception leaves the scope.
TDataSet::RecordScope::RecordScope(TDataSet* dataset, int row) : dataset_(dataset), previous_(dataset->scopeRow_) {
  dataset_->scopeRow_ = row;
}

TDataSet::RecordScope::~RecordScope() { dataset_->scopeRow_ = previous_; }

// --- opening and closing -----------------------------------------------------------------

void TDataSet::Open() {
  if (Active()) return;
  fire(BeforeOpen);
  // A BeforeOpen handler may have opened the dataset with rows of its own, which must not be
  // replaced by an empty set.
  if (Active()) return;
  ReplaceRows({});
}

void TDataSet::ReplaceRows(std::vector<Row> rows) {
  // Resolve the sort before touching anything, so that a bad index refuses the open.
  std::vector<int> cols;
  for (const QString& n : indexFieldNames_.split(';', Qt::SkipEmptyParts)) cols.push_back(FieldByName(n.trimmed())->Index());
  rows_ = std::move(rows);
  // Ids restart at 0 with the new rows, so whatever holds an old id (the last delete, the log, the
  // originals) must be reset with them.
  deletedId_ = afterDeleteId_ = -1;
  order_.resize(rows_.size());
  std::iota(order_.begin(), order_.end(), 0);
  log_.clear();
  originals_.clear();
  buffer_.clear();
  modified_ = false;
  indexCols_ = std::move(cols);
  cur_ = order_.empty() ? -1 : 0;
  ResortAll(-1);
  cur_ = order_.empty() ? -1 : 0;
  // The cursor starts on the first row with bof_ set, so Prior does nothing until the cursor has
  // moved forward.
  bof_ = true;
  eof_ = order_.empty();
  if (reloading_) {  // where the open is heard, as one notice for the close as well
    // The flag must drop before notify, which is silent while it is set. state_ is assigned
    // directly because setState would send Active instead of the single Reopened.
    reloading_ = false;
    state_ = dsBrowse;
    notify(Notice::Reopened);
  } else {
    setState(dsBrowse);
  }
  fire(AfterOpen);
  if (Active() && !IsEmpty()) fire(AfterScroll);
}

// Runs the full sequence of close and open events, but keeps the data sources from hearing of the
// closed state in between. ReplaceRows ends the silence with one Reopened notice.
void TDataSet::ReloadRows(std::vector<Row> rows) {
  fire(BeforeClose);
  if (!Active()) {  // a handler closed it, and was heard: opened as from closed
    fire(BeforeOpen);
    if (!Active()) ReplaceRows(std::move(rows));
    return;
  }
  // Held from the close until the open's change of state, or until a handler cut it short.
  reloading_ = true;
  try {
    ClearRows();
    setState(dsInactive);
    fire(AfterClose);
    // Either handler may open the dataset itself; its rows then stay and those passed in are
    // dropped.
    if (!Active()) {
      fire(BeforeOpen);
      if (!Active()) ReplaceRows(std::move(rows));
    }
  } catch (...) {
    // Without this, an exception from a handler would leave reloading_ set and the data sources
    // would hear nothing more.
    noticeReloaded();
    throw;
  }
  noticeReloaded();
}

// What the data sources missed, if the reload did not come to its open: closed, or opened
// by a handler (and in another state if the handler left it so).
void TDataSet::noticeReloaded() {
  if (!reloading_) return;
  reloading_ = false;
  if (!Active()) {
    notify(Notice::Active);
    return;
  }
  notify(Notice::Reopened);
  if (state_ != dsBrowse) notify(Notice::State);
}

void TDataSet::ClearRows() {
  rows_.clear();
  deletedId_ = afterDeleteId_ = -1;
  order_.clear();
  log_.clear();
  originals_.clear();
  buffer_.clear();
  modified_ = false;
  cur_ = -1;
  bof_ = eof_ = true;
}

// An edit in progress is dropped, not posted. Rows go before the state changes, so a source that
// reacts to the notice finds none.
void TDataSet::Close() {
  if (!Active()) return;
  fire(BeforeClose);
  if (!Active()) return;
  ClearRows();
  setState(dsInactive);
  // Dynamic fields go only after the sources have heard of the close. The flag is cleared first,
  // and the loop uses a copy because deleting fields can alter fields_.
  if (dynamicFields_) {
    dynamicFields_ = false;
    const auto fields = fields_;
    for (TField* f : fields) delete f;
  }
  fire(AfterClose);
}

// --- sort order --------------------------------------------------------------------------

void TDataSet::SetIndexFieldNames(const QString& names) {
  // While closed the names are only stored, since the fields may not exist yet; ReplaceRows
  // resolves them at the open.
  if (!Active()) {
    indexFieldNames_ = names;
    return;
  }
  // An unknown name throws here, before the current edit is settled or the old sort touched.
  std::vector<int> cols;
  for (const QString& n : names.split(';', Qt::SkipEmptyParts)) cols.push_back(FieldByName(n.trimmed())->Index());
  CheckBrowseMode();
  indexFieldNames_ = names;
  indexCols_ = std::move(cols);
  // The cursor stays on its row, not on its position. Without any names the rows keep the order
  // they have, as ResortAll then does not sort.
  ResortAll(CurrentId());
  notify(Notice::DataSet);
}

int TDataSet::keyCompare(int idA, int idB) const {
  const QList<Variant>& a = rows_[idA].values;
  const QList<Variant>& b = rows_[idB].values;
  for (const int col : indexCols_)
    if (const int c = compareValues(a.at(col), b.at(col))) return c;
  return 0;
}

// Equal keys fall back on the id, the order of arrival, so two different rows never tie.
// placeRow's search depends on this agreeing with the order ResortAll makes.
bool TDataSet::lessInOrder(int idA, int idB) const {
  const int c = keyCompare(idA, idB);
  return c != 0 ? c < 0 : idA < idB;
}

// Rows mostly come in their order: checked on the rows themselves, in the order the sort
// below makes (nulls first, texts as texts, anything else as a number, then arrival).
bool TDataSet::inIndexOrder() const {
  std::vector<bool> text(indexCols_.size());
  for (size_t k = 0; k < indexCols_.size(); ++k) text[k] = textKey(indexCols_[k]);
  for (size_t i = 1; i < order_.size(); ++i) {
    const int a = order_[i - 1], b = order_[i];
    int c = 0;
    for (size_t k = 0; k < indexCols_.size() && c == 0; ++k) {
      const Variant& x = rows_[a].values.at(indexCols_[k]);
      const Variant& y = rows_[b].values.at(indexCols_[k]);
      if (text[k]) {
        // Gives -1 when only x is null, 1 when only y is, and 0 when both are, so nulls come
        // first.
        if (x.IsNull() || y.IsNull())
          c = int(y.IsNull()) - int(x.IsNull());
        else
          c = x.TextRef().compare(y.TextRef());
      } else {
        const double p = sortNumber(x), q = sortNumber(y);
        c = p < q ? -1 : (q < p ? 1 : 0);
      }
    }
    if (c > 0 || (c == 0 && b < a)) return false;
  }
  return true;
}

// Sorts only if there is a sort and the rows are out of order, then puts the cursor on keepId.
// With -1, or an id that is no longer visible, cur_ keeps its position and is only brought into
// range.
void TDataSet::ResortAll(int keepId) {
  if (!indexCols_.empty() && order_.size() > 1 && !inIndexOrder()) {
    // Keys are taken out of the rows once, so that the sort compares plain numbers and
    // strings instead of variants.
    struct Column {
      bool text = false;
      std::vector<double> nums;
      std::vector<const QString*> strs;
    };
    std::vector<Column> keys(indexCols_.size());
    for (size_t k = 0; k < indexCols_.size(); ++k) {
      const int col = indexCols_[k];
      Column& c = keys[k];
      c.text = textKey(col);
      (c.text ? c.strs.resize(rows_.size()) : c.nums.resize(rows_.size()));
      // Keys are stored by row id, not by position, since order_ is what the sort rearranges.
      // Slots of rows that are not visible stay unused.
      for (const int id : order_) {
        const Variant& v = rows_[id].values.at(col);
        // Points at the text inside the row instead of copying it; rows_ must not change until the
        // sort is done.
        if (c.text)
          c.strs[id] = v.IsNull() ? nullptr : &v.TextRef();
        else
          c.nums[id] = sortNumber(v);
      }
    }
    const auto less = [&keys](int a, int b) {
      for (const Column& c : keys) {
        if (c.text) {
          const QString* x = c.strs[a];
          const QString* y = c.strs[b];
          // Equal pointers cover the case of two nulls, so in the next line at most one is null
          // and that one goes first.
          if (x == y) continue;
          if (!x || !y) return !x;
          if (const int r = x->compare(*y)) return r < 0;
        } else {
          const double x = c.nums[a], y = c.nums[b];
          if (x != y) return x < y;
        }
      }
      return a < b;
    };
    std::sort(order_.begin(), order_.end(), less);
  }
  if (keepId >= 0) {
    const auto it = std::find(order_.begin(), order_.end(), keepId);
    if (it != order_.end()) cur_ = static_cast<int>(it - order_.begin());
  }
  // An empty order_ ends with cur_ at -1; otherwise the cursor lands on an existing row.
  if (cur_ >= RecordCount()) cur_ = RecordCount() - 1;
  if (cur_ < 0 && !order_.empty()) cur_ = 0;
}

void TDataSet::placeRow(int id) {
  if (indexCols_.empty()) return;
  // A row whose key still sorts between its neighbours (most edits) stays where it is.
  const int n = RecordCount();
  if (cur_ >= 0 && cur_ < n && order_[cur_] == id && (cur_ == 0 || lessInOrder(order_[cur_ - 1], id)) &&
      (cur_ + 1 == n || lessInOrder(id, order_[cur_ + 1])))
    return;
  // The row is taken out first because lower_bound needs the rest in order, and its changed key
  // may break that. With keys A, C, E, changing C to F leaves A, E and puts the row last, with
  // cur_ at 2.
  std::erase(order_, id);
  const auto it = std::lower_bound(order_.begin(), order_.end(), id,
                                   [this](int a, int b) { return lessInOrder(a, b); });
  cur_ = static_cast<int>(order_.insert(it, id) - order_.begin());
}

// --- navigation --------------------------------------------------------------------------

void TDataSet::CheckBrowseMode() {
  checkActive();
  if (state_ != dsEdit && state_ != dsInsert) return;
  // Asks the controls to hand over what they still hold. This may set modified_ or even end the
  // edit, so it comes before both tests.
  updateRecord();
  if (state_ != dsEdit && state_ != dsInsert) return;
  // An edit or new row that nobody changed is cancelled, so moving off an untouched insert leaves
  // no empty row behind.
  if (modified_)
    Post();
  else
    Cancel();
}

void TDataSet::updateRecord() { notify(Notice::UpdateData); }

void TDataSet::First() {
  CheckBrowseMode();
  fire(BeforeScroll);
  cur_ = order_.empty() ? -1 : 0;
  bof_ = true;
  eof_ = order_.empty();
  notify(Notice::Scroll);
  fire(AfterScroll);
}

void TDataSet::Last() {
  CheckBrowseMode();
  fire(BeforeScroll);
  cur_ = RecordCount() - 1;
  eof_ = true;
  bof_ = order_.empty();
  notify(Notice::Scroll);
  fire(AfterScroll);
}

void TDataSet::Next() { MoveBy(1); }
void TDataSet::Prior() { MoveBy(-1); }

// Returns the rows actually moved, which can be fewer than asked. With 5 rows and cur_ 3,
// MoveBy(3) aims at 6, stops at 4, sets eof_ and returns 1. With cur_ 1, MoveBy(-3) stops at 0,
// sets bof_ and returns -1.
int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  if (distance == 0) return 0;
  fire(BeforeScroll);
  if (!Active() || (distance > 0 && eof_) || (distance < 0 && bof_)) return 0;
  const int count = RecordCount();
  int target = cur_ + distance;
  if (distance > 0) {
    bof_ = false;
    // eof_ is set by trying to pass the last row, not by reaching it, so a loop of Next until eof_
    // also visits the last row.
    eof_ = target > count - 1;
    if (eof_) target = count - 1;
  } else {
    eof_ = false;
    bof_ = target < 0;
    if (bof_) target = count > 0 ? 0 : -1;
  }
  const int moved = target - cur_;
  cur_ = target;
  // A step that only sets bof_ or eof_ moves nothing and sends no notice, but AfterScroll still
  // fires.
  if (moved != 0) notify(Notice::Scroll, nullptr, moved);
  fire(AfterScroll);
  return moved;
}

// Counts from 1; 0 means there is no current row.
int TDataSet::RecNo() const { return cur_ >= 0 && cur_ < RecordCount() ? cur_ + 1 : 0; }

void TDataSet::SetRecNo(int value) {
  checkActive();
  // A number out of range is ignored without an error.
  if (value < 1 || value > RecordCount()) return;
  MoveBy(value - RecNo());
}

// Searches the visible rows from the top, wherever the cursor is, and moves to the first match.
// Without a match it returns false and the cursor stays, though an edit in progress has by then
// been posted or cancelled.
bool TDataSet::Locate(const QString& keyFields, const Variant& keyValues) {
  CheckBrowseMode();
  std::vector<TField*> keys;
  for (const QString& n : keyFields.split(';', Qt::SkipEmptyParts)) keys.push_back(FieldByName(n.trimmed()));
  if (keys.empty()) return false;
  QList<Variant> wanted;
  // A single key takes the value itself; several keys need an array with one value for each, in
  // the same order.
  if (keys.size() == 1) {
    wanted = {keyValues};
  } else {
    wanted = keyValues.AsArray();
    if (wanted.size() != static_cast<qsizetype>(keys.size()))
      error(QStringLiteral("Locate: %1 campos e %2 valores").arg(keys.size()).arg(wanted.size()));
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    try {
      // Wanted values get the field's type before comparing. One that cannot be converted cannot
      // be in the column, so the answer is false, not an exception.
      wanted[i] = keys[i]->Convert(wanted[i]);
    } catch (const Exception&) {
      return false;
    }
  }
  for (int pos = 0; pos < RecordCount(); ++pos) {
    const QList<Variant>& values = rows_[order_[pos]].values;
    bool match = true;
    for (size_t i = 0; i < keys.size() && match; ++i) {
      const Variant& v = values.at(keys[i]->Index());
      // Null matches only null, and texts must be equal including their case.
      match = v.IsNull() == wanted[i].IsNull() && compareValues(v, wanted[i]) == 0;
    }
    if (!match) continue;
    if (pos != cur_) {
      fire(BeforeScroll);
      const int moved = pos - cur_;
      cur_ = pos;
      bof_ = eof_ = false;
      notify(Notice::Scroll, nullptr, moved);
      fire(AfterScroll);
    }
    return true;
  }
  return false;
}

// --- editing -----------------------------------------------------------------------------

void TDataSet::Edit() {
  checkActive();
  if (state_ == dsEdit || state_ == dsInsert) return;
  if (IsEmpty()) {
    Insert();
    return;
  }
  if (ReadOnly) error(QStringLiteral("o conjunto de dados é somente leitura"));
  fire(BeforeEdit);
  // The handler may have closed the dataset, started an edit itself or emptied the rows.
  if (state_ != dsBrowse || IsEmpty()) return;
  // The edit works on a copy, so Cancel only has to drop the buffer and OldFieldValue can still
  // read the stored row.
  buffer_ = rows_[CurrentId()].values;
  modified_ = false;
  setState(dsEdit);
  fire(AfterEdit);
}

void TDataSet::Insert() { beginInsert(false); }

void TDataSet::Append() { beginInsert(true); }

void TDataSet::beginInsert(bool append) {
  checkActive();
  if (ReadOnly) error(QStringLiteral("o conjunto de dados é somente leitura"));
  CheckBrowseMode();
  fire(BeforeInsert);
  fire(BeforeScroll);
  if (state_ != dsBrowse) return;
  // Remembers the row to go back to if the insert is cancelled.
  returnId_ = CurrentId();
  const int id = static_cast<int>(rows_.size());
  // The new row takes an id and a visible place at once, but as Pending it is neither in the log
  // nor in GetData's packet until posted.
  rows_.push_back(Row{EmptyRecord(), RowStatus::Pending});
  // Insert goes before the current row, Append to the end. With order_ {0, 1, 2} and cur_ 1, the
  // new id 3 gives {0, 3, 1, 2} or {0, 1, 2, 3}.
  const int pos = append || cur_ < 0 ? RecordCount() : cur_;
  order_.insert(order_.begin() + pos, id);
  cur_ = pos;
  bof_ = false;
  eof_ = append;
  buffer_ = EmptyRecord();
  modified_ = false;
  setState(dsInsert);
  try {
    fire(OnNewRecord);
  } catch (...) {
    // If the handler threw while the insert was still open, the pending row is removed again
    // before the exception goes on.
    if (state_ == dsInsert) {
      discardPending();
      setState(dsBrowse);
      notify(Notice::DataSet);
    }
    throw;
  }
  // Values set by OnNewRecord do not count as changes, so a new row left untouched is cancelled,
  // not posted.
  modified_ = false;
  notify(Notice::DataSet);
  fire(AfterInsert);
  fire(AfterScroll);
}

// Drops the edit buffer and, during an insert, the pending row with it. It relies on state_ still
// being dsInsert and does not change it, so callers set dsBrowse afterwards.
void TDataSet::discardPending() {
  if (state_ == dsInsert) {
    const int id = CurrentId();
    if (id >= 0 && rows_[id].status == RowStatus::Pending) {
      std::erase(order_, id);
      // Marked dead instead of erased, since erasing the slot could shift the ids of other rows.
      rows_[id].status = RowStatus::Dead;
      rows_[id].values.clear();
      const auto it = std::find(order_.begin(), order_.end(), returnId_);
      if (it != order_.end())
        cur_ = static_cast<int>(it - order_.begin());
      else if (cur_ >= RecordCount())
        cur_ = RecordCount() - 1;
    }
    bof_ = order_.empty();
    eof_ = order_.empty();
  }
  buffer_.clear();
  modified_ = false;
}

void TDataSet::Post() {
  checkActive();
  if (state_ != dsEdit && state_ != dsInsert) return;
  // Controls hand over their last input first, so that BeforePost sees the record as it will be
  // stored.
  updateRecord();
  if (state_ != dsEdit && state_ != dsInsert) return;
  fire(BeforePost);
  if (state_ != dsEdit && state_ != dsInsert) return;
  doPost();
  setState(dsBrowse);
  notify(Notice::DataSet);
  fire(AfterPost);
}

// Must run before the row's values are overwritten, because it saves them as the original. A row
// is logged once and keeps its first original: two edits give one Modified entry, and an inserted
// row that is edited stays Inserted.
void TDataSet::logChange(int id, RowStatus newStatus) {
  Row& r = rows_[id];
  if (!logChanges_) {
    if (r.status == RowStatus::Pending) r.status = RowStatus::Unchanged;
    return;
  }
  if (r.status == RowStatus::Pending || r.status == RowStatus::Unchanged) log_.push_back(id);
  if (r.status == RowStatus::Unchanged) originals_[id] = r.values;
  if (r.status == RowStatus::Pending) r.status = RowStatus::Inserted;
  else if (r.status == RowStatus::Unchanged) r.status = newStatus;
}

void TDataSet::doPost() {
  const int id = CurrentId();
  logChange(id, RowStatus::Modified);
  rows_[id].values = std::move(buffer_);
  buffer_.clear();
  modified_ = false;
  // Placed only after the new values are stored, as the sort reads its keys from the row.
  placeRow(id);
  // A row that its key moved is no longer at the end it was at.
  bof_ = bof_ && cur_ == 0;
  eof_ = eof_ && cur_ == RecordCount() - 1;
}

void TDataSet::Cancel() {
  if (state_ != dsEdit && state_ != dsInsert) return;
  fire(BeforeCancel);
  if (state_ != dsEdit && state_ != dsInsert) return;
  const bool wasInsert = state_ == dsInsert;
  if (wasInsert) fire(BeforeScroll);
  if (state_ != dsEdit && state_ != dsInsert) return;
  // Comes before the state change, because discardPending takes the pending row out only in
  // dsInsert.
  discardPending();
  setState(dsBrowse);
  notify(Notice::DataSet);
  fire(AfterCancel);
  if (wasInsert) fire(AfterScroll);
}

void TDataSet::Delete() {
  checkActive();
  // A row not posted yet is deleted by cancelling its insert, with the events of a cancel and not
  // those of a delete.
  if (state_ == dsInsert) {
    Cancel();
    return;
  }
  if (IsEmpty()) error(QStringLiteral("não há registro para excluir"));
  if (ReadOnly) error(QStringLiteral("o conjunto de dados é somente leitura"));
  fire(BeforeDelete);
  if (!Active() || IsEmpty() || state_ == dsInsert) return;
  fire(BeforeScroll);
  if (!Active() || IsEmpty() || state_ == dsInsert) return;
  const int id = CurrentId();
  Row& r = rows_[id];
  // An inserted row that was never merged, or any row while changes are not logged, leaves no
  // trace for Delta.
  if (r.status == RowStatus::Inserted || !logChanges_) {
    // A row never merged vanishes from the log along with the data.
    std::erase(log_, id);
    originals_.erase(id);
    r.status = RowStatus::Dead;
    r.values.clear();
  } else {
    logChange(id, RowStatus::Deleted);
    // logChange leaves the status of a Modified row as it is, so Deleted is set here; its first
    // original stays in originals_.
    r.status = RowStatus::Deleted;
  }
  const bool wasLast = cur_ == RecordCount() - 1;
  order_.erase(order_.begin() + cur_);
  // The next row slides into the cursor's place: deleting at 1 in {0, 1, 2} leaves {0, 2} with the
  // cursor on 2. After the last row the cursor steps back and eof_ is set.
  if (cur_ >= RecordCount()) cur_ = RecordCount() - 1;
  // Both ids let CancelUpdates return to the deleted row if the cursor has not left this place
  // since.
  deletedId_ = r.status == RowStatus::Deleted ? id : -1;
  afterDeleteId_ = CurrentId();
  bof_ = order_.empty();
  eof_ = order_.empty() || wasLast;
  buffer_.clear();
  modified_ = false;
  setState(dsBrowse);
  notify(Notice::DataSet);
  fire(AfterDelete);
  fire(AfterScroll);
}

// Settles any edit and has the sources read the rows again; the rows themselves are not reloaded.
void TDataSet::Refresh() {
  CheckBrowseMode();
  notify(Notice::DataSet);
}

// --- form definitions --------------------------------------------------------------------

void TDataSet::BindEvent(const QString& event, const std::any& handler) {
  // Maps event names to the members holding their handlers, built once for all datasets. Names not
  // listed here go to TComponent.
  static const std::map<QString, TDataSetNotifyEvent TDataSet::*> events = {
      {"BeforeOpen", &TDataSet::BeforeOpen},     {"AfterOpen", &TDataSet::AfterOpen},
      {"BeforeClose", &TDataSet::BeforeClose},   {"AfterClose", &TDataSet::AfterClose},
      {"BeforeInsert", &TDataSet::BeforeInsert}, {"AfterInsert", &TDataSet::AfterInsert},
      {"BeforeEdit", &TDataSet::BeforeEdit},     {"AfterEdit", &TDataSet::AfterEdit},
      {"BeforePost", &TDataSet::BeforePost},     {"AfterPost", &TDataSet::AfterPost},
      {"BeforeCancel", &TDataSet::BeforeCancel}, {"AfterCancel", &TDataSet::AfterCancel},
      {"BeforeDelete", &TDataSet::BeforeDelete}, {"AfterDelete", &TDataSet::AfterDelete},
      {"BeforeScroll", &TDataSet::BeforeScroll}, {"AfterScroll", &TDataSet::AfterScroll},
      {"OnNewRecord", &TDataSet::OnNewRecord}};
  const auto it = events.find(event);
  if (it == events.end()) return TComponent::BindEvent(event, handler);
  BindHandler(this->*(it->second), handler, event);
}

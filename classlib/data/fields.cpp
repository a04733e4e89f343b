/*
 * Converts values and text on their way between controls and a dataset's rows, with one class per
 * column type. A field holds no value itself: reads ask the dataset for the current record, and
 * FormatText turns the result into text. Writes go the other way: text passes through ParseText,
 * then SetValue runs Convert and hands the result to the dataset. Through SetDataSet and SetIndex,
 * a field can join a dataset or change its position only while that dataset is closed.
 */
#include "classlib/data/fields.h"

#include <QDateTime>
#include <QRegularExpression>
#include <cmath>

#include "classlib/data/dataset.h"

// Only the concrete types are registered; TField is abstract, since DataType has no body there.
KVR_REGISTER_COMPONENT(TStringField)
KVR_REGISTER_COMPONENT(TFloatField)
KVR_REGISTER_COMPONENT(TDateTimeField)
KVR_REGISTER_COMPONENT(TIntegerField)
KVR_REGISTER_COMPONENT(TBooleanField)

TField::TField(TComponent* AOwner) : TComponent(AOwner) {}

TField::~TField() {
  if (dataset_) dataset_->removeField(this);
}

int TField::DisplayWidth() const {
  // An explicit width wins. Otherwise a string field is as wide as its Size, so Size 40 gives 40,
  // and 20 when it has no size; the other types have fixed widths.
  if (displayWidth_ > 0) return displayWidth_;
  switch (DataType()) {
    case FieldType::String: return size_ > 0 ? size_ : 20;
    case FieldType::DateTime: return 10;
    case FieldType::Float: return 10;
    case FieldType::Integer: return 11;
    case FieldType::Boolean: return 5;
  }
  return 10;
}

void TField::SetDataSet(TDataSet* dataset) {
  if (dataset == dataset_) return;
  // Checked before the field leaves its present dataset, so a refused move changes nothing. A null
  // dataset skips the check and just detaches the field.
  if (dataset && dataset->Active())
    throw EDatabaseError(QStringLiteral("Não é possível incluir o campo '%1' em %2 aberto")
                             .arg(FieldName, dataset->Name()));
  if (dataset_) dataset_->removeField(this);
  if (dataset) dataset->addField(this);
}

int TField::Index() const {
  if (!dataset_) return -1;
  const auto& f = dataset_->fields_;
  for (size_t i = 0; i < f.size(); ++i)
    if (f[i] == this) return static_cast<int>(i);
  return -1;
}

void TField::SetIndex(int index) {
  if (!dataset_) return;
  if (dataset_->Active())
    throw EDatabaseError(
        QStringLiteral("Não é possível mudar a posição do campo '%1' com %2 aberto").arg(FieldName, dataset_->Name()));
  auto& f = dataset_->fields_;
  const int from = Index();
  // The index is the final position, because the field is taken out before it is put back: with
  // fields A, B, C, moving A to 2 leaves B, C and inserts at the end, giving B, C, A. Clamping
  // sends a negative index to the front and one too large to the end.
  index = std::clamp(index, 0, static_cast<int>(f.size()) - 1);
  f.erase(f.begin() + from);
  f.insert(f.begin() + index, this);
}

Variant TField::Value() const { return dataset_ ? dataset_->FieldValue(this) : Variant::Null(); }
Variant TField::OldValue() const {
  return dataset_ ? dataset_->OldFieldValue(this) : Variant::Null();
}

// Goes straight to FormatText with displayText false, so neither OnGetText nor a DisplayFormat
// affects it, unlike Text and DisplayText.
QString TField::AsString() const { return FormatText(Value(), false); }
double TField::AsFloat() const { return Value().AsFloat(); }
TDateTime TField::AsDateTime() const { return Value().AsDateTime(); }
qint64 TField::AsInteger() const { return Value().AsInteger(); }
bool TField::AsBoolean() const { return Value().AsBoolean(); }

void TField::SetValue(const Variant& value) {
  if (!dataset_)
    throw EDatabaseError(QStringLiteral("O campo '%1' não pertence a um conjunto de dados").arg(FieldName));
  // Convert runs first, so a value it refuses never reaches the row.
  dataset_->SetFieldValue(this, Convert(value));
}

void TField::SetAsString(const QString& value) {
  // A string field takes the text as it is. SetText would pass it through ParseText, which turns
  // "" into null.
  if (DataType() == FieldType::String)
    SetValue(Variant(value));
  else
    SetText(value);
}

void TField::SetText(const QString& text) { SetValue(ParseText(text)); }

QString TField::GetText(bool displayText) const {
  if (OnGetText) {
    QString text;
    // An assigned handler replaces the default text entirely: if it leaves Text alone the result
    // is empty, with no fallback to FormatText.
    OnGetText(const_cast<TField*>(this), text, displayText);
    return text;
  }
  return FormatText(Value(), displayText);
}

QString TField::FormatText(const Variant& value, bool) const { return value.AsString(); }

Variant TField::ParseText(const QString& text) const {
  if (text.isEmpty()) return Variant::Null();
  return Variant(text);
}

void TField::InvalidText(const QString& text, const QString& kind) const {
  throw EConvertError(QStringLiteral("'%1' não é %2 para o campo '%3'").arg(text, kind, DisplayName()));
}

Variant TField::Convert(const Variant& value) const {
  if (value.IsNull()) return Variant::Null();
  return value;
}

void TField::FocusControl() {
  if (dataset_) dataset_->FocusFieldControl(this);
}

void TField::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("DataSet")) SetDataSet(FindSiblingAs<TDataSet>(value.toString()));
  else TComponent::SetPropertyByName(name, value);
}

void TField::BindEvent(const QString& event, const std::any& handler) {
  if (event == QLatin1String("OnGetText")) BindHandler(OnGetText, handler, event);
  else if (event == QLatin1String("OnChange")) BindHandler(OnChange, handler, event);
  else if (event == QLatin1String("OnValidate")) BindHandler(OnValidate, handler, event);
  else TComponent::BindEvent(event, handler);
}

void TField::SetParentComponent(TComponent* parent) {
  // A dataset as parent means membership in its field list, so the base class is not called, and
  // SetDataSet's refusal of an open dataset applies here too.
  if (auto* ds = dynamic_cast<TDataSet*>(parent)) {
    SetDataSet(ds);
    return;
  }
  TComponent::SetParentComponent(parent);
}

// --- string ------------------------------------------------------------------------------

TStringField::TStringField(TComponent* AOwner) : TField(AOwner) { SetSize(20); }

// Values of other types become text first, so the length limit covers them as well. A text that is
// too long is refused, not cut; Size 0 or less means no limit.
Variant TStringField::Convert(const Variant& value) const {
  if (value.IsNull()) return Variant::Null();
  Variant v = value.type() == Variant::Type::Text ? value : Variant(value.AsString());
  if (Size() > 0 && v.TextRef().size() > Size())
    throw EDatabaseError(QStringLiteral("O texto para o campo '%1' tem %2 caracteres; o máximo é %3")
                             .arg(DisplayName())
                             .arg(v.TextRef().size())
                             .arg(Size()));
  return v;
}

// --- float -------------------------------------------------------------------------------

Variant TFloatField::Convert(const Variant& value) const {
  if (value.IsNull()) return Variant::Null();
  try {
    // Text is also left to AsFloat here, not to ParseText. A conversion error is caught and raised
    // again through InvalidText, whose message names the field.
    return Variant(value.AsFloat());
  } catch (const EConvertError&) {
    InvalidText(value.AsString(), QStringLiteral("um número válido"));
  }
}

QString TFloatField::FormatText(const Variant& value, bool displayText) const {
  if (value.IsNull()) return {};
  // DisplayFormat shapes only the text to show; the text to edit is the plain number.
  if (displayText && !DisplayFormat.isEmpty()) return FormatFloat(DisplayFormat, value.AsFloat());
  return FloatToStr(value.AsFloat());
}

Variant TFloatField::ParseText(const QString& text) const {
  if (text.trimmed().isEmpty()) return Variant::Null();
  double v = 0;
  // The finite test refuses infinities and NaN even if the parser accepts them.
  if (!TryStrToFloat(text, v) || !std::isfinite(v)) InvalidText(text, QStringLiteral("um número válido"));
  return Variant(v);
}

// --- date-time ---------------------------------------------------------------------------

Variant TDateTimeField::Convert(const Variant& value) const {
  if (value.IsNull()) return Variant::Null();
  if (value.type() == Variant::Type::Text) return ParseText(value.TextRef());
  try {
    return Variant::FromDateTime(value.AsDateTime());
  } catch (const EConvertError&) {
    InvalidText(value.AsString(), QStringLiteral("uma data válida"));
  }
}

QString TDateTimeField::FormatText(const Variant& value, bool displayText) const {
  if (value.IsNull()) return {};
  const TDateTime d = value.AsDateTime();
  if (displayText && !DisplayFormat.isEmpty()) return QtFromDateTime(d).toString(DisplayFormat);
  QString s = DateToStr(d);
  // The whole part of a TDateTime counts days and the fraction is the time of day, so a value
  // ending in .75 gets " 18:00:00" appended. A value at exactly midnight shows the date alone.
  if (d != std::floor(d)) s += QLatin1Char(' ') + QtFromDateTime(d).time().toString(QStringLiteral("HH:mm:ss"));
  return s;
}

Variant TDateTimeField::ParseText(const QString& text) const {
  // A date mask left blank ("  /  /    ") is no date.
  bool anyDigit = false;
  for (const QChar c : text) anyDigit |= c.isDigit();
  if (!anyDigit) {
    // Without digits, blanks and mask characters alone mean null, so "__/__/____" clears the
    // field, while "abc" holds another character and is refused.
    if (text.trimmed().isEmpty() || !text.contains(QRegularExpression(QStringLiteral("[^\\s_/.\\-:]"))))
      return Variant::Null();
    InvalidText(text, QStringLiteral("uma data válida"));
  }
  const QString t = text.trimmed();
  TDateTime d = 0;
  // The whole text is tried as a date first; only if that fails is it split at the first space
  // into date and time.
  if (TryStrToDate(t, d)) return Variant::FromDateTime(d);
  // A date followed by a time of day.
  const qsizetype space = t.indexOf(QLatin1Char(' '));
  if (space > 0 && TryStrToDate(t.left(space), d)) {
    const QTime time = QTime::fromString(t.mid(space + 1).trimmed(), QStringLiteral("H:mm:ss"));
    // Seconds are optional: "18:00" fails the first pattern and matches this one.
    const QTime shortTime = time.isValid() ? time : QTime::fromString(t.mid(space + 1).trimmed(), QStringLiteral("H:mm"));
    // Milliseconds since midnight over those in a day give the fraction: 18:00 is 64800000 /
    // 86400000 = 0.75, added to the whole days in d.
    if (shortTime.isValid()) return Variant::FromDateTime(d + shortTime.msecsSinceStartOfDay() / 86400000.0);
  }
  InvalidText(text, QStringLiteral("uma data válida"));
}

// --- integer and boolean -----------------------------------------------------------------

Variant TIntegerField::Convert(const Variant& value) const {
  if (value.IsNull()) return Variant::Null();
  // Text takes the same route as typed input, so blanks become null and thousand separators are
  // accepted.
  if (value.type() == Variant::Type::Text) return ParseText(value.TextRef());
  try {
    return Variant(value.AsInteger());
  } catch (const EConvertError&) {
    InvalidText(value.AsString(), QStringLiteral("um número inteiro válido"));
  }
}

Variant TIntegerField::ParseText(const QString& text) const {
  if (text.trimmed().isEmpty()) return Variant::Null();
  bool ok = false;
  QString t = text.trimmed();
  // toLongLong does not accept the regional separator, so it is removed first: where it is '.',
  // "1.234" becomes 1234. Text out of the 64-bit range makes ok false and is refused like any
  // other bad number.
  t.remove(FormatSettings().ThousandSeparator);
  const qint64 v = t.toLongLong(&ok);
  if (!ok) InvalidText(text, QStringLiteral("um número inteiro válido"));
  return Variant(v);
}

Variant TBooleanField::Convert(const Variant& value) const {
  if (value.IsNull()) return Variant::Null();
  if (value.type() == Variant::Type::Text) return ParseText(value.TextRef());
  return Variant(value.AsBoolean());
}

// Accepts a fixed set of English and Portuguese words, their initials and 1 or 0, ignoring case
// and outer blanks. Blank text is null, and anything else, such as "yes", is refused instead of
// being read as false.
Variant TBooleanField::ParseText(const QString& text) const {
  const QString t = text.trimmed();
  if (t.isEmpty()) return Variant::Null();
  for (const char* yes : {"true", "t", "sim", "s", "1"})
    if (t.compare(QLatin1String(yes), Qt::CaseInsensitive) == 0) return Variant(true);
  // Read as UTF-8 because of the "ã" in "não"; as Latin-1 its two bytes would become two
  // characters and never match.
  for (const char* no : {"false", "f", "não", "nao", "n", "0"})
    if (t.compare(QString::fromUtf8(no), Qt::CaseInsensitive) == 0) return Variant(false);
  InvalidText(text, QStringLiteral("um valor lógico válido"));
}

/*
 * Holds one value of varying type, and tables of such values, and carries both to and from JSON.
 * Texts, arrays and packets live in reference-counted heap blocks that copies share, while
 * numbers, dates and booleans sit in the value itself. Encoding goes from VariantToJson through
 * PacketToJson down to rows and cells, each cell being checked against its field's type. Decoding
 * goes the other way, from VariantFromJson through PacketFromJson, which must finish the field
 * list before RowDecoder can read a row. Dates are day counts with a fraction for the time, and
 * travel as ISO text. A value that does not fit ends in EConvertError.
 */
#include "classlib/data/variant.h"

#include <QCborArray>
#include <QCborValue>
#include <QDate>
#include <QHash>
#include <QJsonArray>
#include <QStringList>
#include <atomic>
#include <cmath>
#include <limits>
#include <unordered_set>

// Base of the shared blocks. The count starts at 1 for the Variant that creates the block, so the
// constructors do not add a reference. The destructor is virtual because release() deletes through
// this base type.
struct Variant::Heap {
  std::atomic<int> ref{1};
  virtual ~Heap() = default;
};

namespace {
struct TextHeap final : Variant::Heap {
  explicit TextHeap(const QString& s) : text(s) {}
  QString text;
};
struct ArrayHeap final : Variant::Heap {
  explicit ArrayHeap(const QList<Variant>& v) : items(v) {}
  QList<Variant> items;
};
struct PacketHeap final : Variant::Heap {
  explicit PacketHeap(const DataPacket& p) : packet(p) {}
  DataPacket packet;
};

// Tells whether h_ is the active member. Copying and release() rely on it to decide if there is a
// count to touch, so a new heap-backed type has to be listed here too.
bool isHeapType(Variant::Type t) {
  return t == Variant::Type::Text || t == Variant::Type::Array || t == Variant::Type::Packet;
}

// A static object, so that TextRef() has something lasting to refer to when the value holds no
// text.
const QString& nullString() {
  static const QString s;
  return s;
}

QString typeText(Variant::Type t) {
  switch (t) {
    case Variant::Type::Empty: return QStringLiteral("vazio");
    case Variant::Type::Null: return QStringLiteral("nulo");
    case Variant::Type::Text: return QStringLiteral("texto");
    case Variant::Type::DateTime: return QStringLiteral("data");
    case Variant::Type::Float: return QStringLiteral("número");
    case Variant::Type::Integer: return QStringLiteral("inteiro");
    case Variant::Type::Boolean: return QStringLiteral("lógico");
    case Variant::Type::Array: return QStringLiteral("vetor");
    case Variant::Type::Packet: return QStringLiteral("pacote de dados");
  }
  return {};
}

// Never returns, which is why the conversion methods can end with this call and have no return
// value after it.
[[noreturn]] void cannotConvert(Variant::Type from, const QString& to) {
  throw EConvertError(
      QStringLiteral("Não é possível converter um valor do tipo %1 em %2").arg(typeText(from), to));
}
}  // namespace

// --- construction and lifetime -------------------------------------------------------

Variant::Variant() : i_(0) {}
Variant Variant::Null() {
  Variant v;
  v.type_ = Type::Null;
  return v;
}
// The new block already counts one reference, and this Variant owns it.
Variant::Variant(const QString& text) : type_(Type::Text), h_(new TextHeap(text)) {}
Variant::Variant(const char* text) : Variant(QString::fromUtf8(text)) {}
Variant::Variant(double value) : type_(Type::Float), f_(value) {}
Variant::Variant(int value) : type_(Type::Integer), i_(value) {}
Variant::Variant(qint64 value) : type_(Type::Integer), i_(value) {}
// Clears the whole of i_ before setting b_, because copies and moves carry the content through i_.
Variant::Variant(bool value) : type_(Type::Boolean), i_(0) { b_ = value; }
// Builds a Float and changes only its tag: both types keep their number in f_, so nothing needs
// converting.
Variant Variant::FromDateTime(TDateTime value) {
  Variant v(value);
  v.type_ = Type::DateTime;
  return v;
}
Variant::Variant(const QList<Variant>& items) : type_(Type::Array), h_(new ArrayHeap(items)) {}
Variant::Variant(const DataPacket& packet) : type_(Type::Packet), h_(new PacketHeap(packet)) {}

// Copying i_ carries whichever member is in use, the heap pointer included. Relaxed order is
// enough for the increment, since `other` already holds a reference and the count cannot reach
// zero meanwhile.
Variant::Variant(const Variant& other) : type_(other.type_), i_(other.i_) {
  if (isHeapType(type_)) h_->ref.fetch_add(1, std::memory_order_relaxed);
}
// Takes over the reference without touching the count. The source must be left Empty, or its
// destructor would give up a reference it no longer owns.
Variant::Variant(Variant&& other) noexcept : type_(other.type_), i_(other.i_) {
  other.type_ = Type::Empty;
  other.i_ = 0;
}
Variant& Variant::operator=(const Variant& other) {
  if (this == &other) return *this;
  if (isHeapType(other.type_)) other.h_->ref.fetch_add(1, std::memory_order_relaxed);
  release();
  type_ = other.type_;
  i_ = other.i_;
  return *this;
}
Variant& Variant::operator=(Variant&& other) noexcept {
  // Without this test a self-move would release the value and then copy back the emptied state.
  if (this == &other) return *this;
  release();
  type_ = other.type_;
  i_ = other.i_;
  other.type_ = Type::Empty;
  other.i_ = 0;
  return *this;
}
Variant::~Variant() { release(); }

// fetch_sub returns the count before the subtraction, so 1 means this was the last reference. The
// acquire-release order makes the other threads' use of the block finish before the delete.
// Resetting to Empty makes a second call harmless.
void Variant::release() noexcept {
  if (isHeapType(type_) && h_->ref.fetch_sub(1, std::memory_order_acq_rel) == 1) delete h_;
  type_ = Type::Empty;
  i_ = 0;
}

// --- inspection and conversion -------------------------------------------------------


const QString& Variant::TextRef() const {
  // Does not convert: any type other than Text gives the empty string, numbers and dates included.
  // The reference into a block lasts only as long as some Variant holds that block.
  return type_ == Type::Text ? static_cast<const TextHeap*>(h_)->text : nullString();
}

QString Variant::AsString() const {
  switch (type_) {
    case Type::Empty:
    case Type::Null: return {};
    case Type::Text: return static_cast<const TextHeap*>(h_)->text;
    case Type::DateTime: {
      QString s = DateToStr(f_);
      // The fraction is the time of day, so a whole number shows the date alone; 45000.5 gets "
      // 12:00:00" after its date.
      if (f_ != std::floor(f_)) s += QLatin1Char(' ') + QtFromDateTime(f_).time().toString(QStringLiteral("HH:mm:ss"));
      return s;
    }
    case Type::Float: return FloatToStr(f_);
    case Type::Integer: return QString::number(i_);
    case Type::Boolean: return b_ ? QStringLiteral("True") : QStringLiteral("False");
    case Type::Array:
    case Type::Packet: break;
  }
  cannotConvert(type_, QStringLiteral("texto"));
}

double Variant::AsFloat() const {
  switch (type_) {
    case Type::Empty:
    case Type::Null: return 0;
    // Text goes through StrToFloat, so how a number may be written is decided there and not here.
    case Type::Text: return StrToFloat(static_cast<const TextHeap*>(h_)->text);
    case Type::DateTime:
    case Type::Float: return f_;
    case Type::Integer: return static_cast<double>(i_);
    case Type::Boolean: return b_ ? 1 : 0;
    case Type::Array:
    case Type::Packet: break;
  }
  cannotConvert(type_, QStringLiteral("número"));
}

TDateTime Variant::AsDateTime() const {
  switch (type_) {
    case Type::Empty:
    case Type::Null: return 0;
    case Type::Text: return StrToDate(static_cast<const TextHeap*>(h_)->text);
    case Type::DateTime:
    case Type::Float: return f_;
    case Type::Integer: return static_cast<double>(i_);
    // Unlike AsFloat(), a boolean is refused here: it has no meaning as a day count.
    case Type::Boolean:
    case Type::Array:
    case Type::Packet: break;
  }
  cannotConvert(type_, QStringLiteral("data"));
}

qint64 Variant::AsInteger() const {
  switch (type_) {
    case Type::Empty:
    case Type::Null: return 0;
    case Type::Text: {
      bool ok = false;
      // Blanks around the number are accepted, but the rest must be a whole number: " 42 " gives
      // 42, while "12.5" and an empty text throw.
      const qint64 v = static_cast<const TextHeap*>(h_)->text.trimmed().toLongLong(&ok);
      if (!ok)
        throw EConvertError(QStringLiteral("'%1' não é um número inteiro válido")
                                .arg(static_cast<const TextHeap*>(h_)->text));
      return v;
    }
    case Type::DateTime:
    case Type::Float:
      // llround has no defined result outside the range of qint64, so the limit lies just below
      // its maximum of about 9.22e18. NaN and infinities fail isfinite and end in cannotConvert.
      if (!std::isfinite(f_) || std::fabs(f_) > 9.2e18) break;
      // Rounds to the nearest integer with halves away from zero: 2.5 gives 3 and -2.5 gives -3.
      return std::llround(f_);
    case Type::Integer: return i_;
    case Type::Boolean: return b_ ? 1 : 0;
    case Type::Array:
    case Type::Packet: break;
  }
  cannotConvert(type_, QStringLiteral("inteiro"));
}

bool Variant::AsBoolean() const {
  switch (type_) {
    case Type::Empty:
    case Type::Null: return false;
    case Type::Text: {
      // Accepts just these two words, in any case, which covers the "True" and "False" that
      // AsString() writes. Blanks are not trimmed, and "1" or an empty text throws.
      const QString& t = static_cast<const TextHeap*>(h_)->text;
      if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return true;
      if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) return false;
      throw EConvertError(QStringLiteral("'%1' não é um valor lógico válido").arg(t));
    }
    case Type::DateTime:
    case Type::Float: return f_ != 0;
    case Type::Integer: return i_ != 0;
    case Type::Boolean: return b_;
    case Type::Array:
    case Type::Packet: break;
  }
  cannotConvert(type_, QStringLiteral("lógico"));
}

// Gives a reference into the shared block, not a copy, so it must not outlive the last Variant
// that holds the block. There is no conversion: even Empty and Null throw.
const QList<Variant>& Variant::AsArray() const {
  if (type_ != Type::Array) cannotConvert(type_, QStringLiteral("vetor"));
  return static_cast<const ArrayHeap*>(h_)->items;
}

const DataPacket& Variant::AsPacket() const {
  if (type_ != Type::Packet) cannotConvert(type_, QStringLiteral("pacote de dados"));
  return static_cast<const PacketHeap*>(h_)->packet;
}

// Throws for anything that is not an array, through AsArray().
int Variant::ArrayLength() const { return static_cast<int>(AsArray().size()); }

const Variant& Variant::operator[](int index) const {
  const QList<Variant>& items = AsArray();
  // Tested before items.at(), which treats a bad index as a programming error and not as something
  // to report.
  if (index < 0 || index >= items.size())
    throw EConvertError(QStringLiteral("Índice %1 fora dos limites do vetor (0..%2)")
                            .arg(index)
                            .arg(items.size() - 1));
  return items.at(index);
}

// The types must match first, so Integer 1 differs from Float 1.0 and Empty differs from Null. For
// heap types the pointers are compared before the contents, which spares a deep comparison when
// both sides share a block.
bool Variant::operator==(const Variant& other) const {
  if (type_ != other.type_) return false;
  switch (type_) {
    case Type::Empty:
    case Type::Null: return true;
    case Type::Text:
      return h_ == other.h_ || static_cast<const TextHeap*>(h_)->text ==
                                   static_cast<const TextHeap*>(other.h_)->text;
    case Type::DateTime:
    // Ordinary floating-point comparison: a NaN is not equal even to itself.
    case Type::Float: return f_ == other.f_;
    case Type::Integer: return i_ == other.i_;
    case Type::Boolean: return b_ == other.b_;
    case Type::Array:
      return h_ == other.h_ || static_cast<const ArrayHeap*>(h_)->items ==
                                   static_cast<const ArrayHeap*>(other.h_)->items;
    case Type::Packet:
      return h_ == other.h_ || static_cast<const PacketHeap*>(h_)->packet ==
                                   static_cast<const PacketHeap*>(other.h_)->packet;
  }
  return false;
}

// These names are the wire form of the field types as well as part of the error texts.
// PacketFromJson compares against the same words, so a change here must be made there too.
QString FieldTypeName(FieldType type) {
  switch (type) {
    case FieldType::String: return QStringLiteral("string");
    case FieldType::DateTime: return QStringLiteral("datetime");
    case FieldType::Float: return QStringLiteral("float");
    case FieldType::Integer: return QStringLiteral("integer");
    case FieldType::Boolean: return QStringLiteral("boolean");
  }
  return {};
}

// Linear search without regard to case; the first match wins and -1 means the name is absent.
int DataPacket::FieldIndex(const QString& name) const {
  for (int i = 0; i < fields.size(); ++i)
    if (fields.at(i).name.compare(name, Qt::CaseInsensitive) == 0) return i;
  return -1;
}

// --- dates ---------------------------------------------------------------------------

namespace {
// Day 0 of a TDateTime in both directions: 1 is 1899-12-31, and 45000 is 2023-03-15.
const QDate kEpoch(1899, 12, 30);
constexpr qint64 kMsPerDay = 86400000;

// Writes exactly `digits` characters, filling from the right so that zeros pad the left, then
// moves p past them: 7 with two digits gives "07". Digits that do not fit are dropped, so the
// caller must pass a value in range.
void put(QChar*& p, int value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    p[i] = QChar(u'0' + value % 10);
    value /= 10;
  }
  p += digits;
}
}  // namespace

QString DateTimeToIso(TDateTime value) {
  // A coarse limit that keeps the cast to an integer day and addDays() within range, and also
  // stops NaN and infinities. It still lets some days after the year 9999 through, which the year
  // test below catches.
  if (!std::isfinite(value) || std::fabs(value) > 3.0e6)
    throw EConvertError(QStringLiteral("Data fora dos limites: %1").arg(value));
  // floor, not truncation, keeps the time part positive before the epoch: -0.25 becomes day -1
  // plus 0.75, that is 1899-12-29T18:00:00.
  double day = std::floor(value);
  qint64 ms = std::llround((value - day) * static_cast<double>(kMsPerDay));
  // Rounding can reach a full day: a fraction of 0.999999999 gives 86399999.9 ms, rounded to
  // 86400000. Without the carry the hour would be written as 24.
  if (ms >= kMsPerDay) {
    day += 1;
    ms -= kMsPerDay;
  }
  const QDate d = kEpoch.addDays(static_cast<qint64>(day));
  if (d.year() < 1 || d.year() > 9999)
    throw EConvertError(QStringLiteral("Data fora dos limites: %1").arg(value));
  const int msOfSecond = static_cast<int>(ms % 1000);
  // The length must match the characters written below, since the buffer starts uninitialized: 19
  // up to the seconds, plus a dot and three digits when there are milliseconds.
  QString out(msOfSecond ? 23 : 19, Qt::Uninitialized);
  QChar* p = out.data();
  put(p, d.year(), 4);
  *p++ = u'-';
  put(p, d.month(), 2);
  *p++ = u'-';
  put(p, d.day(), 2);
  *p++ = u'T';
  put(p, static_cast<int>(ms / 3600000), 2);
  *p++ = u':';
  put(p, static_cast<int>(ms / 60000 % 60), 2);
  *p++ = u':';
  put(p, static_cast<int>(ms / 1000 % 60), 2);
  // A zero millisecond part is left out, so 45000.5 gives "2023-03-15T12:00:00".
  if (msOfSecond) {
    *p++ = u'.';
    put(p, msOfSecond, 3);
  }
  return out;
}

namespace {
// Parses YYYY-MM-DDThh:mm:ss[.f...]; false when the text is not of that form.
bool parseIso(QStringView t, TDateTime& value) {
  const qsizetype n = t.size();
  // The fixed positions read below reach index 18, so this test has to come first.
  if (n < 19) return false;
  // Reads exactly `count` ASCII digits. Signs, blanks and the digits of other scripts fail, which
  // a general number parser might let through.
  auto digits = [&](qsizetype from, int count, int& out) {
    int v = 0;
    for (int i = 0; i < count; ++i) {
      const char16_t c = t[from + i].unicode();
      if (c < u'0' || c > u'9') return false;
      v = v * 10 + (c - u'0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!digits(0, 4, y) || t[4] != u'-' || !digits(5, 2, mo) || t[7] != u'-' ||
      !digits(8, 2, d) || t[10] != u'T' || !digits(11, 2, h) || t[13] != u':' ||
      !digits(14, 2, mi) || t[16] != u':' || !digits(17, 2, s))
    return false;
  // Second 60 is refused, so a leap second does not parse.
  if (h > 23 || mi > 59 || s > 59) return false;
  // Integer arithmetic: digits beyond the millisecond are dropped, so a fraction can never
  // carry into the next second or day.
  int ms = 0;
  if (n > 19) {
    // A fraction needs its dot and at least one digit; anything else after the seconds, such as a
    // zone suffix, makes the text invalid.
    if (t[19] != u'.' || n == 20) return false;
    int scale = 100;
    for (qsizetype i = 20; i < n; ++i) {
      const char16_t c = t[i].unicode();
      if (c < u'0' || c > u'9') return false;
      // The scale runs 100, 10, 1 and then 0: ".5" gives 500 ms and ".1239" gives 123. Later
      // digits add nothing but are still checked to be digits.
      ms += (c - u'0') * scale;
      scale /= 10;
    }
  }
  const QDate date(y, mo, d);
  // Catches what the digit checks cannot, such as month 13 or 30 February.
  if (!date.isValid()) return false;
  const qint64 wholeMs = (h * 3600 + mi * 60 + s) * 1000LL + ms;
  // Whole days plus the fraction of a day: 12:00:00 is 43200000 ms, or 0.5. Before the epoch the
  // days are negative and the fraction is still added, which mirrors the floor in DateTimeToIso:
  // day -1 at 18:00 gives -0.25.
  value = static_cast<double>(kEpoch.daysTo(date)) + static_cast<double>(wholeMs) / static_cast<double>(kMsPerDay);
  return true;
}
}  // namespace

bool ParseDateTimeIso(QStringView text, TDateTime& value) { return parseIso(text, value); }

// The throwing form of ParseDateTimeIso, for callers that have no other way to go on when the text
// is bad.
TDateTime DateTimeFromIso(const QString& text) {
  TDateTime v = 0;
  if (!parseIso(text, v))
    throw EConvertError(QStringLiteral("Data inválida: '%1' (esperado AAAA-MM-DDThh:mm:ss)").arg(text));
  return v;
}

// --- JSON ----------------------------------------------------------------------------

QJsonValue VariantToJson(const Variant& value) {
  switch (value.type()) {
    case Variant::Type::Empty:
    case Variant::Type::Null: return QJsonValue(QJsonValue::Null);
    case Variant::Type::Text: return value.TextRef();
    case Variant::Type::DateTime:
      return QJsonObject{{QStringLiteral("date"), DateTimeToIso(value.AsDateTime())}};
    case Variant::Type::Float: {
      const double f = value.AsFloat();
      // JSON has no form for NaN or infinity, so they are refused here, before the document is
      // built.
      if (!std::isfinite(f)) throw EConvertError(QStringLiteral("Número não finito não pode ser enviado"));
      return f;
    }
    case Variant::Type::Integer: return value.AsInteger();
    case Variant::Type::Boolean: return value.AsBoolean();
    case Variant::Type::Array: {
      QJsonArray a;
      for (const Variant& v : value.AsArray()) a.append(VariantToJson(v));
      return a;
    }
    case Variant::Type::Packet:
      return QJsonObject{{QStringLiteral("packet"), PacketToJson(value.AsPacket())}};
  }
  return {};
}

// Inverse of VariantToJson, recursive through arrays. JSON has no date or packet type, so both
// travel as an object whose single key says which it is; any other object is an error.
Variant VariantFromJson(const QJsonValue& json) {
  switch (json.type()) {
    case QJsonValue::Null: return Variant::Null();
    case QJsonValue::Bool: return Variant(json.toBool());
    case QJsonValue::Double: return Variant(json.toDouble());
    case QJsonValue::String: return Variant(json.toString());
    case QJsonValue::Array: {
      const QJsonArray a = json.toArray();
      QList<Variant> items;
      items.reserve(a.size());
      for (const QJsonValue v : a) items.append(VariantFromJson(v));
      return Variant(items);
    }
    case QJsonValue::Object: {
      const QJsonObject o = json.toObject();
      // The size test makes an object with further keys fall through to the error below, which
      // lists its keys, so that the extras are not silently lost.
      if (o.size() == 1 && o.contains(QLatin1String("date"))) {
        const QJsonValue d = o.value(QLatin1String("date"));
        if (!d.isString()) throw EConvertError(QStringLiteral("Data inválida: o valor de \"date\" não é um texto"));
        return Variant::FromDateTime(DateTimeFromIso(d.toString()));
      }
      if (o.size() == 1 && o.contains(QLatin1String("packet"))) {
        const QJsonValue p = o.value(QLatin1String("packet"));
        if (!p.isObject()) throw EConvertError(QStringLiteral("Pacote de dados inválido: o valor de \"packet\" não é um objeto"));
        return Variant(PacketFromJson(p.toObject()));
      }
      throw EConvertError(QStringLiteral("Valor inválido: objeto com as chaves [%1]; esperado \"date\" ou \"packet\"")
                              .arg(o.keys().join(QStringLiteral(", "))));
    }
    case QJsonValue::Undefined: break;
  }
  throw EConvertError(QStringLiteral("Valor inválido: indefinido"));
}

namespace {
QString fieldFault(const PacketField& f, const QString& what) {
  return QStringLiteral("campo %1 (%2): %3").arg(f.name, FieldTypeName(f.type), what);
}

// Writes a cell only when its value suits the declared type. Two widenings are allowed, a Float in
// a DateTime field and an Integer in a Float field; the rest throws, so a number never goes out as
// text or the reverse.
QJsonValue cellToJson(const PacketField& f, const Variant& v) {
  if (v.IsNull()) return QJsonValue(QJsonValue::Null);
  const Variant::Type t = v.type();
  switch (f.type) {
    case FieldType::String:
      if (t == Variant::Type::Text) return v.TextRef();
      break;
    case FieldType::DateTime:
      if (t == Variant::Type::DateTime || t == Variant::Type::Float) return DateTimeToIso(v.AsDateTime());
      break;
    case FieldType::Float:
      if (t == Variant::Type::Float || t == Variant::Type::Integer) {
        const double d = v.AsFloat();
        if (!std::isfinite(d)) throw EConvertError(QStringLiteral("Pacote de dados inválido: ") + fieldFault(f, QStringLiteral("número não finito")));
        return d;
      }
      break;
    case FieldType::Integer:
      if (t == Variant::Type::Integer) return v.AsInteger();
      break;
    case FieldType::Boolean:
      if (t == Variant::Type::Boolean) return v.AsBoolean();
      break;
  }
  throw EConvertError(QStringLiteral("Pacote de dados inválido: ") +
                      fieldFault(f, QStringLiteral("valor do tipo %1").arg(typeText(t))));
}

QJsonArray rowToJson(const QList<PacketField>& fields, const QList<Variant>& row, const QString& where) {
  // Cells are matched to fields by position, so the counts must agree before fields.at(i) is used.
  if (row.size() != fields.size())
    throw EConvertError(QStringLiteral("Pacote de dados inválido: %1 tem %2 valores, esperados %3")
                            .arg(where)
                            .arg(row.size())
                            .arg(fields.size()));
  QJsonArray a;
  for (int i = 0; i < row.size(); ++i) a.append(cellToJson(fields.at(i), row.at(i)));
  return a;
}

// Decodes rows column by column; equal texts of a column share one value, which keeps a
// packet of repeated codes small.
class RowDecoder {
 public:
  // Keeps a reference to the field list and sizes one Column per field. The list must therefore be
  // complete before the decoder is built, must not change afterwards and must outlive it.
  explicit RowDecoder(const QList<PacketField>& fields) : fields_(fields), cols_(fields.size()) {}

  // Rows are read through the CBOR form that QJsonDocument keeps inside: it compares a
  // text with the previous row's without copying it out.
  QList<Variant> decode(const QCborValue& json, int rowNo) {
    // A lambda, so the row's name is built only when there is an error to report.
    const auto where = [rowNo] { return QStringLiteral("linha %1").arg(rowNo); };
    if (!json.isArray())
      throw EConvertError(QStringLiteral("Pacote de dados inválido: %1 não é uma lista de valores").arg(where()));
    const QCborArray a = json.toArray();
    if (a.size() != fields_.size())
      throw EConvertError(QStringLiteral("Pacote de dados inválido: %1 tem %2 valores, esperados %3")
                              .arg(where())
                              .arg(a.size())
                              .arg(fields_.size()));
    QList<Variant> row;
    row.reserve(a.size());
    const qsizetype n = a.size();
    for (qsizetype i = 0; i < n; ++i) row.append(cell(static_cast<int>(i), a.at(i), rowNo));
    return row;
  }
  // For the delta rows, which come as QJsonValue; it converts one row and then shares the code and
  // the column memory above.
  QList<Variant> decode(const QJsonValue& json, int rowNo) { return decode(QCborValue::fromJsonValue(json), rowNo); }

 private:
  // What one column remembers between rows: the last raw value with its decoded form, and, for
  // texts, the distinct ones met so far.
  struct Column {
    QCborValue lastJson;
    Variant last;
    QHash<QString, Variant> seen;
  };

  Variant cell(int i, const QCborValue& v, int rowNo) {
    const auto where = [rowNo] { return QStringLiteral("linha %1").arg(rowNo); };
    const PacketField& f = fields_.at(i);
    const QCborValue::Type t = v.type();
    // Null is accepted for every field type, so it is settled before the type switch.
    if (t == QCborValue::Null) return Variant::Null();
    switch (f.type) {
      case FieldType::String:
        if (t == QCborValue::String) return text(cols_[i], v);
        break;
      case FieldType::DateTime:
        if (t == QCborValue::String) {
          Column& c = cols_[i];
          // A date equal to the previous row's is not parsed again. Only that one date is
          // remembered; `seen` serves texts alone.
          if (c.last.type() == Variant::Type::DateTime && v == c.lastJson) return c.last;
          TDateTime d = 0;
          if (!parseIso(v.toString(), d))
            throw EConvertError(QStringLiteral("Pacote de dados inválido: %1, %2")
                                    .arg(where(), fieldFault(f, QStringLiteral("data inválida '%1'").arg(v.toString()))));
          // Stored only after the parse succeeded, so that lastJson and last describe the same
          // date.
          c.lastJson = v;
          c.last = Variant::FromDateTime(d);
          return c.last;
        }
        break;
      case FieldType::Float:
        // A number may arrive in either CBOR form, as a double or as an integer, so both numeric
        // field types accept both.
        if (t == QCborValue::Double) return Variant(v.toDouble());
        if (t == QCborValue::Integer) return Variant(static_cast<double>(v.toInteger()));
        break;
      case FieldType::Integer:
        if (t == QCborValue::Integer) return Variant(v.toInteger());
        if (t == QCborValue::Double) {
          const double d = v.toDouble();
          // 5.0 passes as 5, while 5.5 is refused. The limit is 2^53: beyond it a double no longer
          // tells neighbouring integers apart, so the number sent may already have been altered.
          // Values held as integers skip this test.
          if (d != std::floor(d) || std::fabs(d) > 9.007199254740992e15)
            throw EConvertError(QStringLiteral("Pacote de dados inválido: %1, %2")
                                    .arg(where(), fieldFault(f, QStringLiteral("%1 não é inteiro").arg(d))));
          return Variant(static_cast<qint64>(d));
        }
        break;
      case FieldType::Boolean:
        if (t == QCborValue::True || t == QCborValue::False) return Variant(t == QCborValue::True);
        break;
    }
    throw EConvertError(QStringLiteral("Pacote de dados inválido: %1, %2").arg(where(), fieldFault(f, QStringLiteral("valor JSON de tipo errado"))));
  }

  // Tries the previous row, then the table of known texts, and only then makes a new block. For
  // "A", "A", "B", "A" the second is found in last and the fourth in `seen`, so the three "A"
  // cells share one block.
  static Variant text(Column& c, const QCborValue& v) {
    if (c.last.type() == Variant::Type::Text && v == c.lastJson) return c.last;
    c.lastJson = v;
    const QString s = v.toString();
    auto it = c.seen.constFind(s);
    if (it != c.seen.constEnd()) {
      c.last = it.value();
      return c.last;
    }
    c.last = Variant(s);
    // The cap bounds the table when a column has mostly distinct texts. Later new texts still
    // decode correctly, but are shared only with a directly following equal row.
    if (c.seen.size() < 4096) c.seen.insert(s, c.last);
    return c.last;
  }

  const QList<PacketField>& fields_;
  std::vector<Column> cols_;
};

const QString kRows = QStringLiteral("rows");

// Hashes the text as given. The case folding is done by PacketFromJson before it inserts, and
// would have to be done by any other user of a set with this hash.
struct FoldedHash {
  size_t operator()(const QString& s) const noexcept { return qHash(s); }
};
}  // namespace

QJsonObject PacketToJson(const DataPacket& packet) {
  QJsonArray fields;
  for (const PacketField& f : packet.fields) {
    QJsonObject o{{QStringLiteral("name"), f.name}, {QStringLiteral("type"), FieldTypeName(f.type)}};
    // The size goes out for string fields only.
    if (f.type == FieldType::String) o.insert(QStringLiteral("size"), f.size);
    fields.append(o);
  }
  QJsonArray rows;
  if (packet.isDelta) {
    int n = 0;
    for (const DeltaRow& r : packet.deltaRows) {
      // Rows are numbered from 0 in the error texts, here and when decoding.
      const QString where = QStringLiteral("linha %1").arg(n++);
      QJsonObject o;
      switch (r.state) {
        // Each state carries just the rows that have meaning for it: new values, both, or the
        // original. PacketFromJson refuses any other combination, so the two must be changed
        // together.
        case DeltaRow::State::Inserted:
          o.insert(QStringLiteral("state"), QStringLiteral("inserted"));
          o.insert(QStringLiteral("values"), rowToJson(packet.fields, r.values, where));
          break;
        case DeltaRow::State::Modified:
          o.insert(QStringLiteral("state"), QStringLiteral("modified"));
          o.insert(QStringLiteral("original"), rowToJson(packet.fields, r.original, where));
          o.insert(QStringLiteral("values"), rowToJson(packet.fields, r.values, where));
          break;
        case DeltaRow::State::Deleted:
          o.insert(QStringLiteral("state"), QStringLiteral("deleted"));
          o.insert(QStringLiteral("original"), rowToJson(packet.fields, r.original, where));
          break;
      }
      rows.append(o);
    }
  } else {
    int n = 0;
    for (const QList<Variant>& r : packet.rows)
      rows.append(rowToJson(packet.fields, r, QStringLiteral("linha %1").arg(n++)));
  }
  QJsonObject out{{QStringLiteral("fields"), fields}, {kRows, rows}};
  // The flag is what marks a delta without rows, since the shape of the first row can then tell
  // nothing.
  if (packet.isDelta) out.insert(QStringLiteral("delta"), true);
  return out;
}

DataPacket PacketFromJson(const QJsonObject& json) {
  const QString bad = QStringLiteral("Pacote de dados inválido: ");
  // Unknown keys are refused, so a misspelt "delta" is reported and not taken as absent.
  for (auto it = json.begin(); it != json.end(); ++it)
    if (it.key() != QLatin1String("fields") && it.key() != kRows && it.key() != QLatin1String("delta"))
      throw EConvertError(bad + QStringLiteral("chave desconhecida \"%1\"").arg(it.key()));
  DataPacket p;
  std::unordered_set<QString, FoldedHash> names;
  const QJsonValue fieldsJson = json.value(QLatin1String("fields"));
  // A missing key gives an undefined value, which fails this test like a wrong type does.
  if (!fieldsJson.isArray()) throw EConvertError(bad + QStringLiteral("falta a lista \"fields\""));
  int n = 0;
  for (const QJsonValue fv : fieldsJson.toArray()) {
    if (!fv.isObject()) throw EConvertError(bad + QStringLiteral("o campo %1 não é um objeto").arg(n));
    const QJsonObject fo = fv.toObject();
    PacketField f;
    const QJsonValue name = fo.value(QLatin1String("name"));
    if (!name.isString() || name.toString().isEmpty())
      throw EConvertError(bad + QStringLiteral("o campo %1 não tem nome").arg(n));
    f.name = name.toString();
    // A missing or non-text type becomes an empty string and ends in the unknown type error.
    const QString type = fo.value(QLatin1String("type")).toString();
    if (type == QLatin1String("string")) f.type = FieldType::String;
    else if (type == QLatin1String("datetime")) f.type = FieldType::DateTime;
    else if (type == QLatin1String("float")) f.type = FieldType::Float;
    else if (type == QLatin1String("integer")) f.type = FieldType::Integer;
    else if (type == QLatin1String("boolean")) f.type = FieldType::Boolean;
    else
      throw EConvertError(bad + QStringLiteral("campo %1: tipo desconhecido \"%2\"").arg(f.name, type));
    if (fo.contains(QLatin1String("size"))) {
      const QJsonValue size = fo.value(QLatin1String("size"));
      // The -1 default makes a value that is not a number fail as well. The upper limit keeps the
      // cast to int defined; 10.0 is accepted and 10.5 is not.
      const double sz = size.toDouble(-1);
      if (!size.isDouble() || sz < 0 || sz != std::floor(sz) || sz > std::numeric_limits<int>::max())
        throw EConvertError(bad + QStringLiteral("campo %1: tamanho inválido").arg(f.name));
      f.size = static_cast<int>(sz);
    }
    // Names compare without case; a set keeps the check linear in the number of fields.
    if (!names.insert(f.name.toCaseFolded()).second) throw EConvertError(bad + QStringLiteral("campo %1 repetido").arg(f.name));
    p.fields.append(f);
    ++n;
  }
  const QJsonValue deltaJson = json.value(QLatin1String("delta"));
  // The key may be absent, but an explicit null is refused.
  if (!deltaJson.isUndefined() && !deltaJson.isBool())
    throw EConvertError(bad + QStringLiteral("\"delta\" não é lógico"));
  const QJsonValue rowsJson = json.value(kRows);
  if (!rowsJson.isArray()) throw EConvertError(bad + QStringLiteral("falta a lista \"rows\""));
  const QJsonArray rows = rowsJson.toArray();
  // Rows that are objects mark a delta even when the flag is absent or false; a delta with no rows
  // is recognised by the flag alone.
  p.isDelta = deltaJson.toBool(false) || (!rows.isEmpty() && rows.first().isObject());
  // Built only now because it refers to p.fields and takes its number of columns from it.
  // Originals and values of a delta go through the same decoder, so an unchanged text is shared
  // between them.
  RowDecoder decoder(p.fields);
  n = 0;
  if (p.isDelta) {
    p.deltaRows.reserve(rows.size());
    for (auto rit = rows.constBegin(); rit != rows.constEnd(); ++rit) {
      const QJsonValueConstRef rv = *rit;
      const QString where = QStringLiteral("linha %1").arg(n++);
      if (!rv.isObject()) throw EConvertError(bad + QStringLiteral("%1 do delta não é um objeto").arg(where));
      const QJsonObject ro = rv.toObject();
      const QString state = ro.value(QLatin1String("state")).toString();
      DeltaRow r;
      // Which lists the state requires. Each is both demanded and allowed by the same flag: a
      // "deleted" row must have "original" and must not have "values".
      bool wantOriginal = true, wantValues = true;
      if (state == QLatin1String("inserted")) {
        r.state = DeltaRow::State::Inserted;
        wantOriginal = false;
      } else if (state == QLatin1String("modified")) {
        r.state = DeltaRow::State::Modified;
      } else if (state == QLatin1String("deleted")) {
        r.state = DeltaRow::State::Deleted;
        wantValues = false;
      } else {
        throw EConvertError(bad + QStringLiteral("%1: estado desconhecido \"%2\"").arg(where, state));
      }
      // Checked before the lists are decoded, so a key that does not belong to the state is
      // reported before any fault in the cells.
      for (auto it = ro.begin(); it != ro.end(); ++it) {
        const QString k = it.key();
        const bool ok = k == QLatin1String("state") || (k == QLatin1String("original") && wantOriginal) ||
                        (k == QLatin1String("values") && wantValues);
        if (!ok) throw EConvertError(bad + QStringLiteral("%1 (%2): chave inesperada \"%3\"").arg(where, state, k));
      }
      if (wantOriginal) {
        if (!ro.contains(QLatin1String("original")))
          throw EConvertError(bad + QStringLiteral("%1 (%2): falta \"original\"").arg(where, state));
        // n was already advanced when `where` was built, so n - 1 is this row's number and the
        // cell errors name the same row.
        r.original = decoder.decode(ro.value(QLatin1String("original")), n - 1);
      }
      if (wantValues) {
        if (!ro.contains(QLatin1String("values")))
          throw EConvertError(bad + QStringLiteral("%1 (%2): falta \"values\"").arg(where, state));
        r.values = decoder.decode(ro.value(QLatin1String("values")), n - 1);
      }
      p.deltaRows.append(std::move(r));
    }
  } else {
    p.rows.reserve(rows.size());
    // The whole list is converted once, so the decoder can compare each cell with the one above
    // without a conversion for every row.
    const QCborArray cbor = QCborArray::fromJsonArray(rows);
    for (const QCborValue& rv : cbor) p.rows.append(decoder.decode(rv, n++));
  }
  return p;
}

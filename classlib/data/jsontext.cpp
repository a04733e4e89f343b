/*
 * Reads packets and values of the wire encoding from UTF-8 bytes into DataPacket and Variant.
 * JsonCursor moves one pointer through the text, PacketAt and ValueAt drive it by recursive
 * descent, and a step that fails ends the whole read with false or nullopt. A packet's cells need
 * its field types, so rows that come ahead of the fields are kept as a span and read by a second
 * cursor. Views into the text are held while reading, so its bytes must stay unchanged until the
 * call returns. Field lists are remembered per thread. FindJsonTextFault works apart, with a scan
 * of its own.
 */
#include "classlib/data/jsontext.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// Bounds the recursion in Skip, so that a deeply nested value fails instead of using up the stack.
// Level 512 passes and level 513 fails.
constexpr int kMaxDepth = 512;

// Well-formed UTF-8 without surrogates or overlong forms.
bool ValidUtf8(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // `n` is the number of continuation bytes the lead byte announces and `cp` gathers the payload
    // bits. For C3 A9, n is 1 and cp starts as 3, then becomes (3 << 6) | 0x29 = 0xE9.
    int n = 0;
    char32_t cp = 0;
    if ((c & 0xe0) == 0xc0) n = 1, cp = c & 0x1f;
    else if ((c & 0xf0) == 0xe0) n = 2, cp = c & 0x0f;
    else if ((c & 0xf8) == 0xf0) n = 3, cp = c & 0x07;
    else return false;
    // The sequence takes n + 1 bytes, so having just n left already means that the last one is
    // missing.
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Each length has a least code point. C0 80 decodes to 0 in two bytes and is refused as
    // overlong; ED A0 80 decodes to D800 and is refused as a surrogate.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    p += n + 1;
  }
  return true;
}

// Bytes that a string holds as they are: ASCII from the space on, but the quote and the
// backslash.
constexpr auto kPlain = [] {
  // Bytes from 0x80 on stay false as well, so RawString stops at them and learns that a UTF-8
  // check is needed.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[size_t(c)] = c != '"' && c != '\\';
  return plain;
}();

// Takes either case and gives -1 for any other character, which callers must test before they add
// the result to a sum.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Moves past the string and gives a view between its quotes, escapes still unresolved. `inner` is
// set only once the closing quote is found, and `escaped` tells the caller whether the view has to
// go through Unescape.
bool JsonCursor::RawString(QByteArrayView& inner, bool& escaped) {
  if (!Eat('"')) return false;
  const char* start = p_;
  escaped = false;
  bool ascii = true;
  while (p_ < end_) {
    while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ >= end_) break;
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      inner = QByteArrayView(start, p_ - start);
      ++p_;
      // Pure ASCII is valid UTF-8 already, so the slower check runs only when a byte from 0x80 on
      // was met.
      return ascii || ValidUtf8(reinterpret_cast<const unsigned char*>(start), reinterpret_cast<const unsigned char*>(inner.end()));
    }
    if (c < 0x20) return false;
    if (c >= 0x80) ascii = false;
    // The byte after a backslash is stepped over whatever it is, so an escaped quote does not end
    // the string. Whether the escape exists at all is decided later by Unescape.
    if (c == '\\') {
      escaped = true;
      if (++p_ >= end_) return false;
    }
    ++p_;
  }
  return false;
}

namespace {

// Resolves the escapes of a string's inner bytes into `out`; only checks them when `out`
// is null.
bool Unescape(QByteArrayView inner, QString* out) {
  QString s;
  // No character or escape gives more UTF-16 units than it has bytes, so one reservation is
  // enough.
  if (out) s.reserve(inner.size());
  const char* p = inner.data();
  const char* const end = p + inner.size();
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '\\') ++p;
    // Cutting at a backslash cannot split a character, since the bytes of a multi-byte UTF-8
    // sequence are all 0x80 or above.
    if (out && p > run) s += QString::fromUtf8(run, p - run);
    if (p >= end) break;
    ++p;  // the backslash
    if (p >= end) return false;
    const char e = *p++;
    switch (e) {
      case '"': if (out) s += QLatin1Char('"'); break;
      case '\\': if (out) s += QLatin1Char('\\'); break;
      case '/': if (out) s += QLatin1Char('/'); break;
      case 'b': if (out) s += QLatin1Char('\b'); break;
      case 'f': if (out) s += QLatin1Char('\f'); break;
      case 'n': if (out) s += QLatin1Char('\n'); break;
      case 'r': if (out) s += QLatin1Char('\r'); break;
      case 't': if (out) s += QLatin1Char('\t'); break;
      case 'u': {
        // Reads four hex digits and moves `p` past them only when all four are valid. For 00e9,
        // `v` goes 0, 0, 14, 233.
        const auto unit = [&](char16_t& u) {
          if (end - p < 4) return false;
          int v = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = Hex(p[i]);
            if (h < 0) return false;
            v = v * 16 + h;
          }
          p += 4;
          u = static_cast<char16_t>(v);
          return true;
        };
        char16_t u = 0;
        if (!unit(u)) return false;
        // A high surrogate counts only with a second escape right behind it that holds a low one:
        // D83D followed by DE00 appends two units, which make one character.
        if (u >= 0xd800 && u <= 0xdbff) {
          char16_t low = 0;
          if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
          p += 2;
          if (!unit(low) || low < 0xdc00 || low > 0xdfff) return false;
          if (out) s.append(QChar(u)).append(QChar(low));
        } else if ((u >= 0xdc00 && u <= 0xdfff) || u == 0) {
          return false;  // a NUL no PostgreSQL text holds
        } else if (out) {
          s += QChar(u);
        }
        break;
      }
      default: return false;
    }
  }
  // Assigned only after the whole string has passed, so a failure leaves the caller's text as it
  // was.
  if (out) *out = std::move(s);
  return true;
}

}  // namespace

// `escaped` must be what RawString reported for these bytes: with false the bytes are converted as
// they stand, and a backslash would stay in the text.
bool JsonUnescape(QByteArrayView inner, bool escaped, QString& out) {
  if (!escaped) {
    out = QString::fromUtf8(inner);
    return true;
  }
  return Unescape(inner, &out);
}

bool JsonCursor::String(QString& out) {
  QByteArrayView inner;
  bool escaped = false;
  return RawString(inner, escaped) && JsonUnescape(inner, escaped, out);
}

// The view points into the text or, when the string has escapes, into `buffer`. The next call with
// the same buffer can invalidate it, so callers compare a key before they read another string.
bool JsonCursor::Name(QByteArrayView& name, QByteArray& buffer) {
  bool escaped = false;
  if (!RawString(name, escaped)) return false;
  if (!escaped) return true;
  QString s;
  if (!Unescape(name, &s)) return false;
  buffer = s.toUtf8();
  name = buffer;
  return true;
}

// Checks the JSON grammar with `q` and moves `p_` past the number only on success. The check is
// needed because from_chars also takes forms that JSON lacks, such as "1." or "inf".
bool JsonCursor::Number(double& value, bool& integral, qint64& integer, bool exact) {
  Peek();
  const char* start = p_;
  const char* q = p_;
  const bool negative = q < end_ && *q == '-';
  if (negative) ++q;
  if (q >= end_) return false;
  const char* digits0 = q;
  // A zero ends the integer part: 012 is read as 0, and the cursor is left at the 1, where no
  // comma or bracket follows.
  if (*q == '0') {
    ++q;
  } else if (*q >= '1' && *q <= '9') {
    while (q < end_ && *q >= '0' && *q <= '9') ++q;
  } else {
    return false;
  }
  integral = true;
  if (q < end_ && *q == '.') {
    integral = false;
    ++q;
    const char* digits = q;
    while (q < end_ && *q >= '0' && *q <= '9') ++q;
    if (q == digits) return false;
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    integral = false;
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    const char* digits = q;
    while (q < end_ && *q >= '0' && *q <= '9') ++q;
    if (q == digits) return false;
  }
  // The sign is not counted, as `digits0` lies after it. Fifteen digits stay below 10^15 and so
  // under 2^53, and the sum in `v` cannot overflow.
  if (integral && q - digits0 <= 15) {
    // Exact as a double too: no conversion needed ("-0" stays a negative zero).
    qint64 v = 0;
    for (const char* d = digits0; d < q; ++d) v = v * 10 + (*d - '0');
    integer = negative ? -v : v;
    value = negative ? -double(v) : double(v);
    p_ = q;
    return true;
  }
  if (integral) {
    // An integer no double holds exactly would be stored rounded without notice.
    const auto r = std::from_chars(start, q, integer);
    // The error code is tested first, because from_chars leaves `integer` unset when the digits
    // exceed a qint64. 9007199254740993 does fit a qint64 but passes the limit: it fails with
    // `exact`, and otherwise goes on as the double 9007199254740992.
    if (r.ec != std::errc() || r.ptr != q || integer > kMaxExactInteger || integer < -kMaxExactInteger) {
      if (exact) return false;
      integral = false;  // read as a double
    }
  }
  // Out of range (1e400, 1e-400) leaves `value` as it was; the tree path refuses such a
  // number too, naming it.
  const auto r = std::from_chars(start, q, value);
  if (r.ptr != q || r.ec != std::errc()) return false;
  if (!std::isfinite(value)) return false;
  p_ = q;
  return true;
}

// A mismatch moves the cursor past blanks at most, so a caller can try "true" and then "false".
// What follows the word is not looked at: "nullx" passes here and fails at the caller's next step.
bool JsonCursor::Literal(const char* word) {
  Peek();
  const std::string_view w(word);
  if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
  p_ += w.size();
  return true;
}

// Checks a value without building it and calls itself for members and items. `depth_` counts the
// open containers and is lowered only when one closes properly, so after a false the cursor should
// be given up.
bool JsonCursor::Skip() {
  switch (Peek()) {
    case '"': {
      QByteArrayView inner;
      bool escaped = false;
      return RawString(inner, escaped) && (!escaped || Unescape(inner, nullptr));
    }
    case '{': {
      if (++depth_ > kMaxDepth) return false;
      ++p_;
      if (!Eat('}')) {
        do {
          // A member name is itself a string value, so Skip reads it too, once Peek has made sure
          // of the quote.
          if (Peek() != '"' || !Skip() || !Eat(':') || !Skip()) return false;
        } while (Eat(','));
        if (!Eat('}')) return false;
      }
      --depth_;
      return true;
    }
    case '[': {
      if (++depth_ > kMaxDepth) return false;
      ++p_;
      if (!Eat(']')) {
        do {
          if (!Skip()) return false;
        } while (Eat(','));
        if (!Eat(']')) return false;
      }
      --depth_;
      return true;
    }
    case 't': return Literal("true");
    case 'f': return Literal("false");
    case 'n': return Literal("null");
    default: {
      double d;
      bool integral;
      qint64 i;
      // Without `exact` a long integer passes here; a span's rows are read again with the strict
      // rule in RowsAt. The end of the text also lands here and fails, as there is no digit.
      return Number(d, integral, i, false);
    }
  }
}

bool JsonCursor::Span(QByteArrayView& span) {
  // Steps over blanks first, so that the span begins at the value's own first character.
  Peek();
  const char* start = p_;
  if (!Skip()) return false;
  span = QByteArrayView(start, p_ - start);
  return true;
}

namespace {

// A date-time's ISO text from its bytes; false when it is none.
bool IsoText(QByteArrayView bytes, TDateTime& value) {
  char16_t text[32];
  // A text of up to 32 bytes is parsed from the stack without a QString. A longer one goes to the
  // parser that throws, and its exception becomes false here.
  if (bytes.size() > qsizetype(std::size(text))) {
    try {
      value = DateTimeFromIso(QString::fromLatin1(bytes));
      return true;
    } catch (const EConvertError&) {
      return false;
    }
  }
  // The cast keeps a byte from 0x80 on from widening as a negative char, so each byte becomes the
  // same unit that fromLatin1 would give.
  for (qsizetype i = 0; i < bytes.size(); ++i) text[i] = static_cast<unsigned char>(bytes[i]);
  return ParseDateTimeIso(QStringView(text, bytes.size()), value);
}

// Rows column by column; equal texts of a column share one value, as in the tree decoder.
class TextRows {
 public:
  // Keeps a reference, so the list must outlive this object and must not change its length:
  // `cols_` has one entry for each field.
  explicit TextRows(const QList<PacketField>& fields) : fields_(fields), cols_(size_t(fields.size())) {}

  // A row needs exactly one cell for each field. A short row fails at the missing comma, a long
  // one at the closing bracket.
  bool Row(JsonCursor& c, QList<Variant>& row) {
    if (!c.Eat('[')) return false;
    row.reserve(fields_.size());
    for (qsizetype i = 0; i < fields_.size(); ++i) {
      if (i > 0 && !c.Eat(',')) return false;
      Variant v;
      if (!cell(c, cols_[size_t(i)], fields_.at(i).type, v)) return false;
      row.append(std::move(v));
    }
    return c.Eat(']');
  }

 private:
  // The keys are views of the raw bytes in the text, not copies, so a column must not outlive that
  // text.
  struct Column {
    std::string_view last;
    Variant lastValue;
    bool lastSeen = false;  // `last` is in `seen` already
    // Filled only once a column has a second text: a packet of one row builds no map.
    std::unordered_map<std::string_view, Variant> seen;
  };

  static bool cell(JsonCursor& c, Column& col, FieldType type, Variant& v) {
    const char next = c.Peek();
    // A null returns before the column's state is touched, so in "a", null, "a" the third cell
    // still shares the first one's value.
    if (next == 'n') {
      if (!c.Literal("null")) return false;
      v = Variant::Null();
      return true;
    }
    switch (type) {
      case FieldType::String:
      case FieldType::DateTime: {
        QByteArrayView inner;
        bool escaped = false;
        if (next != '"' || !c.RawString(inner, escaped)) return false;
        const std::string_view key(inner.data(), size_t(inner.size()));
        // `lastValue` is Empty until the column has its first text. Raw bytes are compared, as
        // equal bytes resolve to equal text, and a repeat costs neither decoding nor date parsing.
        if (!col.lastValue.IsEmpty() && key == col.last) {
          v = col.lastValue;
          return true;
        }
        bool seen = false;
        if (type == FieldType::DateTime) {
          TDateTime t = 0;
          if (escaped || !IsoText(inner, t)) return false;
          v = Variant::FromDateTime(t);
        } else {
          // The previous text enters the map only when a different one follows. With a, b, a: at b
          // the map receives a; at the second a it receives b, and a is found and shared. Once
          // 4096 texts are stored no more are added, and a text not found is built anew.
          if (!col.lastValue.IsEmpty() && !col.lastSeen && col.seen.size() < 4096) col.seen.emplace(col.last, col.lastValue);
          const auto it = col.seen.find(key);
          if (it != col.seen.end()) {
            v = it->second;
            seen = true;
          } else {
            QString s;
            if (!JsonUnescape(inner, escaped, s)) return false;
            v = Variant(s);
          }
        }
        col.last = key;
        col.lastValue = v;
        // Marks a value that came out of the map, so the next cell does not try to insert it
        // again.
        col.lastSeen = seen;
        return true;
      }
      case FieldType::Float:
      case FieldType::Integer: {
        double d = 0;
        bool integral = false;
        qint64 i = 0;
        if (!c.Number(d, integral, i)) return false;
        if (type == FieldType::Float) {
          v = Variant(d);
          return true;
        }
        if (integral) {
          v = Variant(i);
          return true;
        }
        // An integer column takes 5.0 and 1e3 but not 5.5. The bound of 2^53 is tested before the
        // cast, so the value fits a qint64.
        if (d != std::floor(d) || std::fabs(d) > 9.007199254740992e15) return false;
        v = Variant(static_cast<qint64>(d));
        return true;
      }
      case FieldType::Boolean:
        if (c.Literal("true")) v = Variant(true);
        else if (c.Literal("false")) v = Variant(false);
        else return false;
        return true;
    }
    return false;
  }

  const QList<PacketField>& fields_;
  std::vector<Column> cols_;
};

// Names compare without case, as the tree decoder folds them.
bool DistinctNames(const QList<PacketField>& fields) {
  // Up to 64 names cost at most 64 * 63 / 2 = 2016 comparisons and need no set. A longer list or a
  // name outside ASCII takes the set of folded names below.
  bool ascii = fields.size() <= 64;
  for (qsizetype i = 0; ascii && i < fields.size(); ++i)
    for (const QChar ch : fields.at(i).name) ascii = ascii && ch.unicode() < 0x80;
  if (ascii) {
    // Folding leaves ASCII as its lower case; a short list is compared pair by pair.
    for (qsizetype i = 1; i < fields.size(); ++i)
      for (qsizetype j = 0; j < i; ++j)
        if (fields.at(i).name.compare(fields.at(j).name, Qt::CaseInsensitive) == 0) return false;
    return true;
  }
  std::unordered_set<QString, std::hash<QString>> names;
  for (const PacketField& f : fields)
    if (!names.insert(f.name.toCaseFolded()).second) return false;
  return true;
}

// Appends to `fields`, which must come in empty. A field needs a name and a type, the size is
// optional, members may come in any order, and an unknown one is skipped after a syntax check. A
// repeated name, type or size fails.
bool ParseFields(JsonCursor& c, QList<PacketField>& fields) {
  if (!c.Eat('[')) return false;
  if (c.Eat(']')) return true;
  QByteArray buffer;
  do {
    if (!c.Eat('{')) return false;
    PacketField f;
    bool hasName = false, hasType = false, hasSize = false;
    if (!c.Eat('}')) {
      do {
        QByteArrayView key;
        if (!c.Name(key, buffer) || !c.Eat(':')) return false;
        if (key == "name") {
          if (hasName || !c.String(f.name) || f.name.isEmpty()) return false;
          hasName = true;
        } else if (key == "type") {
          QByteArrayView t;
          if (hasType || !c.Name(t, buffer)) return false;
          hasType = true;
          if (t == "string") f.type = FieldType::String;
          else if (t == "datetime") f.type = FieldType::DateTime;
          else if (t == "float") f.type = FieldType::Float;
          else if (t == "integer") f.type = FieldType::Integer;
          else if (t == "boolean") f.type = FieldType::Boolean;
          else return false;
        } else if (key == "size") {
          double d = 0;
          bool integral = false;
          qint64 i = 0;
          // The range is tested before the cast to int: 10 and 10.0 pass, 10.5 and 2147483648 do
          // not.
          if (hasSize || !c.Number(d, integral, i) || d < 0 || d != std::floor(d) || d > 2147483647.0) return false;
          f.size = static_cast<int>(d);
          hasSize = true;
        } else if (!c.Skip()) {
          return false;
        }
      } while (c.Eat(','));
      if (!c.Eat('}')) return false;
    }
    if (!hasName || !hasType) return false;
    fields.append(std::move(f));
  } while (c.Eat(','));
  return c.Eat(']') && DistinctNames(fields);
}

// The field lists read last on this thread with their bytes: a peer sends the same list
// with every packet of a kind, and comparing the bytes costs less than reading them.
struct FieldsMemo {
  QByteArray text;
  QList<PacketField> fields;
};
constexpr int kMemos = 4;
constexpr qsizetype kMemoBytes = 4096;
// One set of slots for each thread, so no lock is needed.
thread_local FieldsMemo memos[kMemos];
thread_local int nextMemo = 0;

bool Fields(JsonCursor& c, QList<PacketField>& fields) {
  // Moves past blanks, so that `rest` starts at the opening bracket as the stored texts do.
  c.Peek();
  const QByteArrayView rest = c.Rest();
  // A slot not yet filled is passed over, because every text starts with the empty one. A hit also
  // skips the check for distinct names, which the stored list has passed already.
  for (const FieldsMemo& m : memos) {
    // A whole list ends at its closing bracket: what follows cannot change it.
    if (!m.text.isEmpty() && rest.startsWith(m.text)) {
      fields = m.fields;
      c.Advance(m.text.size());
      return true;
    }
  }
  const char* start = c.Position();
  if (!ParseFields(c, fields)) return false;
  const qsizetype n = c.Position() - start;
  // Longer lists are not kept, which limits a thread to 4 * 4096 = 16384 bytes of remembered text.
  // The slots are refilled in turn, so a fifth list replaces the first.
  if (n <= kMemoBytes) {
    FieldsMemo& m = memos[nextMemo];
    nextMemo = (nextMemo + 1) % kMemos;
    // Copies the bytes, since the memo outlives the text being read.
    m.text = QByteArray(start, n);
    m.fields = fields;
  }
  return true;
}

// The state may come after the row lists, so what it requires is compared only at the end. An
// unknown or repeated member fails.
bool DeltaRowText(JsonCursor& c, TextRows& rows, DeltaRow& r, QByteArray& buffer) {
  if (!c.Eat('{')) return false;
  bool hasState = false, hasOriginal = false, hasValues = false;
  bool wantOriginal = true, wantValues = true;
  if (!c.Eat('}')) {
    do {
      QByteArrayView key;
      if (!c.Name(key, buffer) || !c.Eat(':')) return false;
      if (key == "state" && !hasState) {
        QByteArrayView state;
        if (!c.Name(state, buffer)) return false;
        if (state == "inserted") r.state = DeltaRow::State::Inserted, wantOriginal = false;
        else if (state == "modified") r.state = DeltaRow::State::Modified;
        else if (state == "deleted") r.state = DeltaRow::State::Deleted, wantValues = false;
        else return false;
        hasState = true;
      } else if (key == "original" && !hasOriginal) {
        if (!rows.Row(c, r.original)) return false;
        hasOriginal = true;
      } else if (key == "values" && !hasValues) {
        if (!rows.Row(c, r.values)) return false;
        hasValues = true;
      } else {
        return false;
      }
    } while (c.Eat(','));
    if (!c.Eat('}')) return false;
  }
  // One list too many fails just like one missing: a deleted row must have its original and no
  // values.
  return hasState && hasOriginal == wantOriginal && hasValues == wantValues;
}

bool RowsAt(JsonCursor& r, DataPacket& p, bool delta) {
  if (!r.Eat('[')) return false;
  const bool empty = r.Peek() == ']';
  // A first row that opens with a brace makes the packet a delta even if no flag came before. The
  // later rows must have the same form, as the choice is made once.
  p.isDelta = delta || r.Peek() == '{';
  // One object serves all rows, so the original and the new values of delta rows share the same
  // column values too.
  TextRows rows(p.fields);
  QByteArray buffer;
  if (!empty) {
    do {
      if (p.isDelta) {
        DeltaRow d;
        if (!DeltaRowText(r, rows, d, buffer)) return false;
        p.deltaRows.append(std::move(d));
      } else {
        QList<Variant> row;
        if (!rows.Row(r, row)) return false;
        p.rows.append(std::move(row));
      }
    } while (r.Eat(','));
  }
  return r.Eat(']');
}

// A packet's object; its rows are read in place once the fields are known.
std::optional<DataPacket> PacketAt(JsonCursor& c) {
  if (!c.Eat('{')) return std::nullopt;
  DataPacket p;
  QByteArrayView rowsSpan;
  QByteArray buffer;
  bool hasFields = false, hasRows = false, hasDelta = false, delta = false, rowsRead = false;
  if (!c.Eat('}')) {
    do {
      QByteArrayView key;
      if (!c.Name(key, buffer) || !c.Eat(':')) return std::nullopt;
      if (key == "fields" && !hasFields) {
        if (!Fields(c, p.fields)) return std::nullopt;
        hasFields = true;
      } else if (key == "rows" && !hasRows) {
        // A "delta" after the rows is checked against them below.
        if (hasFields) {
          // The path for a text with its fields first, as jsonwriter's Packet writes it: the rows
          // are read in one pass. Otherwise they are skipped over and only their span is kept.
          if (!RowsAt(c, p, delta)) return std::nullopt;
          rowsRead = true;
        } else if (!c.Span(rowsSpan)) {
          return std::nullopt;
        }
        hasRows = true;
      } else if (key == "delta" && !hasDelta) {
        if (c.Literal("true")) delta = true;
        else if (!c.Literal("false")) return std::nullopt;
        hasDelta = true;
      } else {
        return std::nullopt;
      }
    } while (c.Eat(','));
    if (!c.Eat('}')) return std::nullopt;
  }
  if (!hasFields || !hasRows) return std::nullopt;
  // Reached when "delta":true follows the rows. An empty list then becomes an empty delta.
  if (rowsRead && delta && !p.isDelta) {
    if (!p.rows.isEmpty()) return std::nullopt;  // rows of a data packet in a delta: the tree path names it
    p.isDelta = true;
  }
  if (!rowsRead) {
    // The first cursor has moved on, so a second one reads the span. Skip has checked its syntax;
    // the cell types are checked only now.
    JsonCursor r(rowsSpan);
    if (!RowsAt(r, p, delta) || !r.AtEnd()) return std::nullopt;
  }
  return p;
}

// Chooses by the first character. An object stands only for a date or a packet and must have that
// single member; any other object gives nullopt.
std::optional<Variant> ValueAt(JsonCursor& c) {
  switch (c.Peek()) {
    case 'n':
      if (c.Literal("null")) return Variant::Null();
      return std::nullopt;
    case 't':
      if (c.Literal("true")) return Variant(true);
      return std::nullopt;
    case 'f':
      if (c.Literal("false")) return Variant(false);
      return std::nullopt;
    case '"': {
      QString s;
      if (c.String(s)) return Variant(s);
      return std::nullopt;
    }
    case '[': {
      c.Eat('[');
      QList<Variant> items;
      if (!c.Eat(']')) {
        do {
          std::optional<Variant> item = ValueAt(c);
          if (!item) return std::nullopt;
          items.append(std::move(*item));
        } while (c.Eat(','));
        if (!c.Eat(']')) return std::nullopt;
      }
      return Variant(items);
    }
    case '{': {
      c.Eat('{');
      QByteArrayView key;
      QByteArray buffer;
      if (!c.Name(key, buffer) || !c.Eat(':')) return std::nullopt;
      std::optional<Variant> v;
      if (key == "date") {
        QByteArrayView iso;
        TDateTime t = 0;
        if (!c.Name(iso, buffer) || !IsoText(iso, t)) return std::nullopt;
        v = Variant::FromDateTime(t);
      } else if (key == "packet") {
        std::optional<DataPacket> p = PacketAt(c);
        if (!p) return std::nullopt;
        v = Variant(*p);
      } else {
        return std::nullopt;
      }
      if (!c.Eat('}')) return std::nullopt;
      return v;
    }
    default: {
      double d = 0;
      bool integral = false;
      qint64 i = 0;
      // A number outside a packet becomes a float even when it is integral: 5 gives Variant(5.0).
      // Only a typed column keeps integers as such.
      if (c.Number(d, integral, i)) return Variant(d);
      return std::nullopt;
    }
  }
}

}  // namespace

std::optional<DataPacket> PacketFromJsonText(QByteArrayView text) {
  JsonCursor c(text);
  std::optional<DataPacket> p = PacketAt(c);
  // The object must be the whole text: anything but blanks after it gives nullopt.
  if (p && !c.AtEnd()) return std::nullopt;
  return p;
}

std::optional<Variant> VariantFromJsonText(QByteArrayView text) {
  JsonCursor c(text);
  std::optional<Variant> v = ValueAt(c);
  if (v && !c.AtEnd()) return std::nullopt;
  return v;
}

// Leaves out the check for the end of the text, so the caller can go on reading behind the value
// with the same cursor.
std::optional<Variant> VariantAt(JsonCursor& c) { return ValueAt(c); }

std::optional<JsonTextFault> FindJsonTextFault(QByteArrayView text, bool outerIntegers) {
  // One pass that follows only nesting, strings and numbers and returns the first fault it meets,
  // with its offset in bytes. It is no parser, so a nullopt does not mean that the text is
  // well-formed JSON.
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const auto fault = [begin](const char* at, const char* reason) {
    return JsonTextFault{at - begin, QString::fromUtf8(reason)};
  };
  const auto unit = [end](const char* at, int& u) {  // the four digits of "\\uXXXX" at `at`
    if (end - at < 6 || at[0] != '\\' || at[1] != 'u') return false;
    u = 0;
    for (int i = 2; i < 6; ++i) {
      const int h = Hex(at[i]);
      if (h < 0) return false;
      u = u * 16 + h;
    }
    return true;
  };
  // Counts brackets outside strings. At 1 the scan is directly inside the outermost container:
  // with `outerIntegers` a long integer passes there, but not in an array nested within it.
  int depth = 0;
  for (const char* p = begin; p < end;) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c == '"') {
      for (++p; p < end && *p != '"'; ++p) {
        const unsigned char s = static_cast<unsigned char>(*p);
        if (s < 0x20) return fault(p, "caractere de controle sem escape dentro de um texto");
        if (s != '\\') continue;
        int u = 0;
        // Stepping over the escaped byte matters for a quote, which would otherwise end the string
        // here and let the rest be scanned as if it lay outside.
        if (!unit(p, u)) {
          ++p;  // any other escape: QJsonDocument judges it
          continue;
        }
        if (u == 0) return fault(p, "caractere nulo (\\u0000) dentro de um texto, que o banco de dados não guarda");
        if (u >= 0xdc00 && u <= 0xdfff) return fault(p, "escape de surrogate baixo sem o alto antes dele");
        if (u >= 0xd800 && u <= 0xdbff) {
          int low = 0;
          if (!unit(p + 6, low) || low < 0xdc00 || low > 0xdfff) return fault(p, "escape de surrogate alto sem o baixo depois dele");
          p += 6;
        }
        // Five bytes here and one from the loop's own step pass the six bytes of an escape. A
        // surrogate pair has moved six more before, twelve in all.
        p += 5;
      }
      ++p;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const char* start = p;
      const char* digits = c == '-' ? p + 1 : p;
      p = digits;
      while (p < end && *p >= '0' && *p <= '9') ++p;
      const bool integral = p == end || (*p != '.' && *p != 'e' && *p != 'E');
      // Leading zeros are dropped so that the length alone tells the size of the number.
      std::string_view number(digits, size_t(p - digits));
      while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
      // Texts of equal length compare like numbers: at 16 digits 9007199254740993 is a fault and
      // 9007199254740992 is not. More than 16 digits are always beyond the limit.
      if (integral && !(outerIntegers && depth == 1) && (number.size() > 16 || (number.size() == 16 && number > "9007199254740992")))
        return fault(start, "número inteiro além de 2^53 (9007199254740992), que não se lê exatamente");
      while (p < end && ((*p >= '0' && *p <= '9') || *p == '.' || *p == 'e' || *p == 'E' || *p == '+' || *p == '-')) ++p;
      continue;
    }
    ++p;
  }
  return std::nullopt;
}

/*
 * Appends variants, packets, strings and numbers as compact JSON to a byte array that the caller
 * owns, without building a tree. Value chooses the form by the variant's type and calls itself for
 * array items; a packet goes through Packet, Row and Cell, where the field's declared type
 * decides. A value that does not fit throws EConvertError, and what was appended before stays in
 * the buffer, so the output is of no use after a throw. Members are written in alphabetical order,
 * which puts the fields ahead of the rows that depend on them.
 */
#include "classlib/data/jsonwriter.h"

#include <cmath>

namespace jsonwriter {
namespace {

char Hex(unsigned v) { return static_cast<char>(v < 10 ? '0' + v : 'a' + v - 10); }

// Latin-1 text appended without a converted copy.
void Latin1(QByteArray& out, QStringView text) {
  // Cuts each unit to its low eight bits and escapes nothing. That suits ISO dates and type names;
  // free text has to go through String.
  const qsizetype at = out.size();
  out.resize(at + text.size());
  char* o = out.data() + at;
  for (const QChar c : text) *o++ = static_cast<char>(c.unicode());
}

void Iso(QByteArray& out, TDateTime value) {
  out += '"';
  Latin1(out, DateTimeToIso(value));
  out += '"';
}

QString FieldFault(const PacketField& f, const QString& what) {
  return QStringLiteral("Pacote de dados inválido: campo %1 (%2): %3").arg(f.name, FieldTypeName(f.type), what);
}

void Cell(QByteArray& out, const PacketField& f, const Variant& v) {
  if (v.IsNull()) {
    out += "null";
    return;
  }
  // A variant of the wrong type leaves its case by `break` and reaches the throw at the end. Two
  // mixes are allowed: a Float in a date column and an Integer in a float column.
  const Variant::Type t = v.type();
  switch (f.type) {
    case FieldType::String:
      if (t == Variant::Type::Text) return String(out, v.TextRef());
      break;
    case FieldType::DateTime:
      if (t == Variant::Type::DateTime || t == Variant::Type::Float) return Iso(out, v.AsDateTime());
      break;
    case FieldType::Float:
      if (t == Variant::Type::Float || t == Variant::Type::Integer) {
        const double d = v.AsFloat();
        // JSON has no form for infinity or NaN. Number tests this as well, but the message from
        // here names the field.
        if (!std::isfinite(d)) throw EConvertError(FieldFault(f, QStringLiteral("número não finito")));
        return Number(out, d);
      }
      break;
    case FieldType::Integer:
      if (t == Variant::Type::Integer) {
        out += QByteArray::number(v.AsInteger());
        return;
      }
      break;
    case FieldType::Boolean:
      if (t == Variant::Type::Boolean) {
        out += v.AsBoolean() ? "true" : "false";
        return;
      }
      break;
  }
  throw EConvertError(FieldFault(f, QStringLiteral("valor de outro tipo")));
}

void Row(QByteArray& out, const QList<PacketField>& fields, const QList<Variant>& row, int n) {
  // Checked before the loop, which uses one index for both lists. `n` counts from zero and serves
  // only the message.
  if (row.size() != fields.size())
    throw EConvertError(QStringLiteral("Pacote de dados inválido: linha %1 tem %2 valores, esperados %3")
                            .arg(n)
                            .arg(row.size())
                            .arg(fields.size()));
  out += '[';
  for (qsizetype i = 0; i < row.size(); ++i) {
    if (i) out += ',';
    Cell(out, fields.at(i), row.at(i));
  }
  out += ']';
}

void Packet(QByteArray& out, const DataPacket& p) {
  out += "{\"packet\":{";
  // Written only for a delta; a plain packet has no such member, and PacketAt does not require it.
  if (p.isDelta) out += "\"delta\":true,";
  out += "\"fields\":[";
  for (qsizetype i = 0; i < p.fields.size(); ++i) {
    const PacketField& f = p.fields.at(i);
    if (i) out += ',';
    out += "{\"name\":";
    String(out, f.name);
    // Other types have no size member, and ParseFields accepts a field without one.
    if (f.type == FieldType::String) {
      out += ",\"size\":";
      out += QByteArray::number(f.size);
    }
    out += ",\"type\":\"";
    Latin1(out, FieldTypeName(f.type));
    out += "\"}";
  }
  out += "],\"rows\":[";
  int n = 0;
  if (p.isDelta) {
    for (const DeltaRow& r : p.deltaRows) {
      if (n) out += ',';
      // Each state writes just the lists that DeltaRowText demands for it: an inserted row has no
      // original, a deleted one no values.
      switch (r.state) {
        case DeltaRow::State::Inserted:
          out += "{\"state\":\"inserted\",\"values\":";
          Row(out, p.fields, r.values, n);
          break;
        case DeltaRow::State::Modified:
          out += "{\"original\":";
          Row(out, p.fields, r.original, n);
          out += ",\"state\":\"modified\",\"values\":";
          Row(out, p.fields, r.values, n);
          break;
        case DeltaRow::State::Deleted:
          out += "{\"original\":";
          Row(out, p.fields, r.original, n);
          out += ",\"state\":\"deleted\"";
          break;
      }
      out += '}';
      ++n;
    }
  } else {
    for (const QList<Variant>& r : p.rows) {
      if (n) out += ',';
      // Row gets the index before the increment, and the new count makes the next row start with a
      // comma.
      Row(out, p.fields, r, n++);
    }
  }
  out += "]}}";
}

}  // namespace

void String(QByteArray& out, QStringView text) {
  // Written in place: room for the worst case (six bytes a unit), cut to size at the end.
  const qsizetype at = out.size();
  out.resize(at + 6 * text.size() + 2);
  char* o = out.data() + at;
  // Writes the six bytes of the worst case: unit 0x1F becomes a backslash, u and 001f. `o` is
  // captured by reference, so the caller's position moves along.
  const auto escape16 = [&o](char16_t u) {
    *o++ = '\\';
    *o++ = 'u';
    *o++ = Hex((u >> 12) & 0xf);
    *o++ = Hex((u >> 8) & 0xf);
    *o++ = Hex((u >> 4) & 0xf);
    *o++ = Hex(u & 0xf);
  };
  *o++ = '"';
  const char16_t* p = text.utf16();
  const char16_t* const end = p + text.size();
  while (p != end) {
    const char16_t u = *p++;
    if (u < 0x80) {
      if (u >= 0x20 && u != '"' && u != '\\') {
        *o++ = static_cast<char>(u);
        continue;
      }
      // Only the quote, the backslash and control characters come here; those without a short
      // escape take the six-byte form.
      switch (u) {
        case '"': *o++ = '\\'; *o++ = '"'; break;
        case '\\': *o++ = '\\'; *o++ = '\\'; break;
        case '\b': *o++ = '\\'; *o++ = 'b'; break;
        case '\f': *o++ = '\\'; *o++ = 'f'; break;
        case '\n': *o++ = '\\'; *o++ = 'n'; break;
        case '\r': *o++ = '\\'; *o++ = 'r'; break;
        case '\t': *o++ = '\\'; *o++ = 't'; break;
        default: escape16(u);
      }
    } else if (u < 0x800) {
      *o++ = static_cast<char>(0xc0 | (u >> 6));
      *o++ = static_cast<char>(0x80 | (u & 0x3f));
    } else if (u < 0xd800 || u > 0xdfff) {
      *o++ = static_cast<char>(0xe0 | (u >> 12));
      *o++ = static_cast<char>(0x80 | ((u >> 6) & 0x3f));
      *o++ = static_cast<char>(0x80 | (u & 0x3f));
    } else if (u < 0xdc00 && p != end && *p >= 0xdc00 && *p <= 0xdfff) {
      // Joins the pair and consumes the low half. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600, written as four bytes.
      const char32_t c = 0x10000 + ((char32_t(u) - 0xd800) << 10) + (char32_t(*p++) - 0xdc00);
      *o++ = static_cast<char>(0xf0 | (c >> 18));
      *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      *o++ = static_cast<char>(0x80 | (c & 0x3f));
    } else {
      escape16(u);  // a lone surrogate has no UTF-8 form
    }
  }
  *o++ = '"';
  // Drops the unused room. The length counts from the start of the array, so what stood there
  // before the call is kept.
  out.resize(o - out.constData());
}

void Number(QByteArray& out, double value) {
  if (!std::isfinite(value)) throw EConvertError(QStringLiteral("Número não finito não pode ser enviado"));
  // As Qt's encoder writes it: an integral value up to 2^53, which a double holds exactly,
  // as that integer.
  if (value >= -9007199254740992.0 && value <= 9007199254740992.0) {
    // The range test comes first because casting a double beyond qint64 is undefined. 3.0 is
    // written as 3; 0.5 truncates to 0, differs, and goes on to the last line.
    const qint64 integral = qint64(value);
    if (double(integral) == value) {
      out += QByteArray::number(integral);
      return;
    }
  }
  // The fewest digits that read back as the same double, so 0.1 stays 0.1.
  out += QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

void Value(QByteArray& out, const Variant& value) {
  switch (value.type()) {
    case Variant::Type::Empty:
    // Empty and Null share one form, so an Empty value is read back as Null.
    case Variant::Type::Null: out += "null"; return;
    case Variant::Type::Text: String(out, value.TextRef()); return;
    case Variant::Type::DateTime:
      // The wrapper tells a date from a text: ValueAt would read a bare string as text.
      out += "{\"date\":";
      Iso(out, value.AsDateTime());
      out += '}';
      return;
    case Variant::Type::Float: Number(out, value.AsFloat()); return;
    // Written as plain digits, which ValueAt reads back as a float.
    case Variant::Type::Integer: out += QByteArray::number(value.AsInteger()); return;
    case Variant::Type::Boolean: out += value.AsBoolean() ? "true" : "false"; return;
    case Variant::Type::Array: {
      out += '[';
      bool first = true;
      for (const Variant& v : value.AsArray()) {
        if (!first) out += ',';
        first = false;
        Value(out, v);
      }
      out += ']';
      return;
    }
    case Variant::Type::Packet: Packet(out, value.AsPacket()); return;
  }
}

}  // namespace jsonwriter

#pragma once
// Variants and data packets: the values that travel between the screen and the server,
// and their JSON encoding on the wire (shared by the client and kvr-appserver).

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include "classlib/base/sysutils.h"

class DataPacket;

class Variant {
 public:
  enum class Type { Empty, Null, Text, DateTime, Float, Integer, Boolean, Array, Packet };

  Variant();  // empty (unassigned)
  static Variant Null();
  Variant(const QString& text);
  Variant(const char* text);
  Variant(double value);
  Variant(int value);
  Variant(qint64 value);
  Variant(bool value);
  static Variant FromDateTime(TDateTime value);
  Variant(const QList<Variant>& items);  // variant array, indexes from 0
  Variant(const DataPacket& packet);

  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  Type type() const { return type_; }
  bool IsEmpty() const { return type_ == Type::Empty; }
  bool IsNull() const { return type_ == Type::Empty || type_ == Type::Null; }  // Null or Empty
  bool IsArray() const { return type_ == Type::Array; }
  bool IsPacket() const { return type_ == Type::Packet; }

  // Conversions; a value that cannot convert raises EConvertError.
  QString AsString() const;      // Empty/Null give ""; dates under the regional short format
  double AsFloat() const;        // Empty/Null give 0
  TDateTime AsDateTime() const;  // Empty/Null give 0
  qint64 AsInteger() const;
  bool AsBoolean() const;
  const QList<Variant>& AsArray() const;  // raises unless an array
  const DataPacket& AsPacket() const;     // raises unless a packet
  int ArrayLength() const;
  const Variant& operator[](int index) const;  // raises when out of range

  // Same type and value (an Integer 1 differs from a Float 1; Empty differs from Null).
  bool operator==(const Variant& other) const;
  bool operator!=(const Variant& other) const { return !(*this == other); }

  // Text of a Text variant without conversion; other types give a null string.
  const QString& TextRef() const;

  struct Heap;  // shared part of text, array and packet values (variant.cpp)

 private:
  void release() noexcept;
  // 16 bytes: scalars live inline; text, arrays and packets are immutable, shared and
  // reference counted, so copying a row of variants allocates nothing.
  Type type_ = Type::Empty;
  union {
    double f_;
    qint64 i_;
    bool b_;
    Heap* h_;
  };
};

Q_DECLARE_TYPEINFO(Variant, Q_RELOCATABLE_TYPE);

enum class FieldType { String, DateTime, Float, Integer, Boolean };
QString FieldTypeName(FieldType type);  // "string", "datetime", "float", "integer", "boolean"

struct PacketField {
  QString name;
  FieldType type = FieldType::String;
  int size = 0;  // strings only
  bool operator==(const PacketField&) const = default;
};

// A row of a delta packet: what changed in a client dataset since its last merge.
struct DeltaRow {
  enum class State { Inserted, Modified, Deleted };
  State state = State::Inserted;
  QList<Variant> original;  // modified and deleted rows: the values as last read
  QList<Variant> values;    // inserted and modified rows: the values now
  bool operator==(const DeltaRow&) const = default;
};

// A data packet (fields and rows) or a delta packet (fields and delta rows). Values in
// rows are Null, Text, DateTime, Float, Integer or Boolean.
class DataPacket {
 public:
  QList<PacketField> fields;
  QList<QList<Variant>> rows;
  bool isDelta = false;
  QList<DeltaRow> deltaRows;

  int FieldIndex(const QString& name) const;  // case-insensitive; -1 when absent
  bool operator==(const DataPacket&) const = default;
};

// JSON encoding of the wire protocol (a delta packet also carries "delta":true, so that an
// empty delta stays a delta on the other side):
//   text -> string; date-time -> {"date":"YYYY-MM-DDThh:mm:ss[.zzz]"}; number -> number;
//   boolean; null; array -> array; packet -> {"packet":{"fields":[...],"rows":[...]}}.
// Inside a packet a date-time is its ISO text and null is no value.
QJsonValue VariantToJson(const Variant& value);
Variant VariantFromJson(const QJsonValue& json);  // raises EConvertError on a malformed value
QJsonObject PacketToJson(const DataPacket& packet);
DataPacket PacketFromJson(const QJsonObject& json);  // raises EConvertError naming the fault
QString DateTimeToIso(TDateTime value);
TDateTime DateTimeFromIso(const QString& text);  // raises EConvertError
bool ParseDateTimeIso(QStringView text, TDateTime& value);  // false where DateTimeFromIso raises

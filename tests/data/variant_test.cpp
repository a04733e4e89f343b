/*
 * Checks that variants and data packets survive conversion to JSON and back, and that bad input
 * raises EConvertError. Scalar and nested values pass through real JSON text in roundTrip, while
 * whole packets go from PacketToJson straight to PacketFromJson as JSON objects. Hand-written
 * packet text enters through decodeText, which pins the wire format independently of the encoder.
 * samplePacket supplies the rows that the nesting and packet tests share, so a change to it
 * affects both.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonArray>
#include <cmath>

#include "classlib/data/variant.h"

namespace {
// A JSON document holds an array or an object at its top level, so the value travels as the sole
// element of an array. Going through compact text also exercises number formatting and parsing,
// which a comparison of in-memory JSON values would skip.
Variant roundTrip(const Variant& v) {
  const QByteArray text = QJsonDocument(QJsonArray{VariantToJson(v)}).toJson(QJsonDocument::Compact);
  return VariantFromJson(QJsonDocument::fromJson(text).array().at(0));
}

DataPacket samplePacket() {
  DataPacket p;
  p.fields = {{"CDFILIAL", FieldType::String, 4},
              {"DTEFETFATPAH", FieldType::DateTime, 0},
              {"QTCOMEFATPAH", FieldType::Float, 0},
              {"NRVEZES", FieldType::Integer, 0},
              {"IDATIVO", FieldType::Boolean, 0}};
  // The rows are an ordinary record, one with a null in each column, and one of edge values: an
  // empty string that must stay distinct from null, day zero, a sum that needs 17 significant
  // digits, a negative integer and false.
  p.rows = {{"0001", Variant::FromDateTime(EncodeDate(2026, 12, 18)), 12.5, qint64(3), true},
            {Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null()},
            {"", Variant::FromDateTime(0), 0.1 + 0.2, qint64(-7), false}};
  return p;
}

// Text that does not parse gives an empty object here, so a typo in a literal shows up as a packet
// without its keys, not as a JSON syntax error.
DataPacket decodeText(const QByteArray& text) {
  return PacketFromJson(QJsonDocument::fromJson(text).object());
}
}  // namespace

TEST(VariantTest, ScalarsRoundTripExactly) {
  // The fraction is milliseconds since midnight over milliseconds per day: 13:05:07.123 is
  // 47107123 / 86400000, about 0.5452.
  const TDateTime withMs = EncodeDate(2026, 12, 18) + (13 * 3600000.0 + 5 * 60000 + 7 * 1000 + 123) / 86400000.0;
  const Variant cases[] = {Variant::Null(), Variant("Dieta líquida"), Variant(""), Variant(0.1 + 0.2),
                           Variant(-1e-300), Variant(1234.5), Variant(true), Variant(false),
                           Variant::FromDateTime(0), Variant::FromDateTime(EncodeDate(2026, 12, 18)),
                           Variant::FromDateTime(withMs), Variant::FromDateTime(EncodeDate(1850, 1, 1))};
  // Equality is exact, with no tolerance, so doubles and dates must come back unchanged. The 1850
  // date lies before day zero and is therefore a negative number.
  for (const Variant& v : cases) EXPECT_EQ(roundTrip(v), v) << v.AsString().toStdString();
}

TEST(VariantTest, DateEncoding) {
  EXPECT_EQ(DateTimeToIso(0), "1899-12-30T00:00:00");
  EXPECT_EQ(DateTimeToIso(EncodeDate(2026, 12, 18) + 0.5), "2026-12-18T12:00:00");
  EXPECT_EQ(DateTimeToIso(DateTimeFromIso("2026-12-18T23:59:59.999")), "2026-12-18T23:59:59.999");
  // Fraction digits count as decimals of a second: ".5" is 500 ms, not 5 ms.
  EXPECT_EQ(DateTimeFromIso("2026-12-18T00:00:00.5"), EncodeDate(2026, 12, 18) + 500 / 86400000.0);
  // In order: a day February lacks, no time part, a space in place of the T, hour 24, a zone
  // suffix, a point with no digits after it, and text that is no date.
  for (const char* bad : {"2026-02-30T00:00:00", "2026-12-18", "2026-12-18 00:00:00", "2026-12-18T24:00:00",
                          "2026-12-18T00:00:00Z", "2026-12-18T00:00:00.", "x"})
    EXPECT_THROW(DateTimeFromIso(bad), EConvertError) << bad;
}

TEST(VariantTest, ArraysAndPacketsNest) {
  const Variant v(QList<Variant>{Variant(samplePacket()), Variant("N"), Variant(QList<Variant>{1.0})});
  const Variant back = roundTrip(v);
  EXPECT_EQ(back, v);
  EXPECT_EQ(back[0].AsPacket(), samplePacket());
  EXPECT_EQ(back[1].AsString(), "N");
  // The array has three elements, so index 3 is one past the end and must throw.
  EXPECT_THROW(back[3], EConvertError);
}

TEST(VariantTest, Conversions) {
  EXPECT_EQ(Variant().AsString(), "");
  EXPECT_EQ(Variant::Null().AsFloat(), 0);
  EXPECT_EQ(Variant::Null().AsDateTime(), 0);
  // A default-constructed variant counts as both null and empty, whereas Null() is null but not
  // empty.
  EXPECT_TRUE(Variant().IsNull());
  EXPECT_TRUE(Variant().IsEmpty());
  EXPECT_FALSE(Variant::Null().IsEmpty());
  EXPECT_EQ(Variant("12.5").AsFloat(), 12.5);
  EXPECT_THROW(Variant("abc").AsFloat(), EConvertError);
  EXPECT_THROW(Variant(QList<Variant>{}).AsString(), EConvertError);
  EXPECT_THROW(Variant(1.0).AsPacket(), EConvertError);
  // Equality compares the type as well as the number, so a double and an integer of equal value
  // differ.
  EXPECT_NE(Variant(1.0), Variant(qint64(1)));
  Variant a("texto");
  // The copy must keep its text when the source is given another type, and the move below must
  // replace that text with the double.
  Variant b = a;
  a = Variant(2.0);
  EXPECT_EQ(b.AsString(), "texto");
  b = std::move(a);
  EXPECT_EQ(b.AsFloat(), 2.0);
}

TEST(PacketTest, DataAndDeltaRoundTrip) {
  const DataPacket p = samplePacket();
  EXPECT_EQ(PacketFromJson(PacketToJson(p)), p);

  DataPacket d;
  d.fields = p.fields;
  d.isDelta = true;
  // An inserted row has only new values, a deleted row only old ones, and a modified row carries
  // the old values first, then the new.
  d.deltaRows = {{DeltaRow::State::Inserted, {}, p.rows[0]},
                 {DeltaRow::State::Modified, p.rows[1], p.rows[2]},
                 {DeltaRow::State::Deleted, p.rows[2], {}}};
  EXPECT_EQ(PacketFromJson(PacketToJson(d)), d);
  // With no rows left, no row state can mark the packet as a delta, so the empty delta gets its
  // own round trip.
  d.deltaRows.clear();
  EXPECT_EQ(PacketFromJson(PacketToJson(d)), d);
}

TEST(PacketTest, WireForm) {
  const DataPacket p = decodeText(
      R"({"fields":[{"name":"CDFILIAL","type":"string","size":4},{"name":"DTEFETFATPAH","type":"datetime"},)"
      R"({"name":"QTCOMEFATPAH","type":"float"}],"rows":[["0001","2026-12-18T00:00:00",12.5]]})");
  ASSERT_EQ(p.rows.size(), 1);
  EXPECT_EQ(p.fields[0].size, 4);
  // The value is a plain JSON string on the wire; the field's declared type makes it a date.
  EXPECT_EQ(p.rows[0][1], Variant::FromDateTime(EncodeDate(2026, 12, 18)));
  // Field lookup ignores case and returns a zero-based position.
  EXPECT_EQ(p.FieldIndex("qtcomefatpah"), 2);
}

TEST(PacketTest, MalformedPacketsNameTheFault) {
  const QByteArray fields =
      R"("fields":[{"name":"CDFILIAL","type":"string","size":4},{"name":"DTEFETFATPAH","type":"datetime"}])";
  struct Case {
    QByteArray text;
    // A fragment the error message must contain. Rows are numbered from 0 in these messages, so
    // "linha 1" is the second row.
    QString fault;
  } cases[] = {
      {R"({"fields":[{"name":"X","type":"currency"}],"rows":[]})", "currency"},
      {"{" + fields + R"(,"rows":[["0001"]]})", "linha 0 tem 1 valores, esperados 2"},
      {"{" + fields + R"(,"rows":[["0001",null],[1,null]]})", "linha 1, campo CDFILIAL"},
      {"{" + fields + R"(,"rows":[["0001","2026-13-01T00:00:00"]]})", "2026-13-01"},
      {"{" + fields + R"(,"rows":[["0001",45000]]})", "DTEFETFATPAH"},
      {"{" + fields + R"(})", "rows"},
      {"{" + fields + R"(,"rows":[{"state":"changed","values":["a",null]}]})", "changed"},
      {"{" + fields + R"(,"rows":[{"state":"modified","values":["a",null]}]})", "original"},
      {"{" + fields + R"(,"rows":[],"extra":1})", "extra"},
  };
  for (const Case& c : cases) {
    try {
      decodeText(c.text);
      // Reached when decoding did not throw; without it an accepted bad packet would pass
      // unnoticed.
      ADD_FAILURE() << "accepted " << c.text.toStdString();
    } catch (const EConvertError& e) {
      EXPECT_TRUE(e.Message().contains(c.fault)) << e.Message().toStdString();
    }
  }
  EXPECT_THROW(VariantFromJson(QJsonObject{{"datum", "x"}}), EConvertError);
  EXPECT_THROW(VariantFromJson(QJsonObject{{"date", 5}}), EConvertError);
}

// Wire values and data/delta packets as the decoders get them: one JSON text, decoded,
// encoded again and decoded once more. What the encoder writes the decoder must take back
// unchanged; a data packet also goes through a client dataset and its delta. The strict
// reader of the bytes (jsontext.h) must take only texts the tree path takes, giving the
// same value; and the byte writer must write what the tree encoder writes.
#include <QJsonArray>
#include <QJsonDocument>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <optional>

#include "classlib/data/clientdataset.h"
#include "classlib/data/jsontext.h"
#include "classlib/data/jsonwriter.h"
#include "classlib/data/variant.h"

namespace {

void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

QByteArray Text(const QJsonValue& v) { return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact); }

QJsonValue Parse(const QByteArray& text) {
  QJsonParseError e{};
  const QJsonDocument doc = QJsonDocument::fromJson(text, &e);
  check(e.error == QJsonParseError::NoError && doc.isArray() && doc.array().size() == 1);
  return doc.array().at(0);
}

// Encoding a decoded value is stable after one round: the first decode may round
// (a date to the millisecond), the second must not change anything. The byte writer writes
// what the tree encoder writes.
void CheckRoundTrip(const Variant& v) {
  const QByteArray once = Text(VariantToJson(v));
  QByteArray direct = "[";
  jsonwriter::Value(direct, v);
  check(direct + ']' == once);
  const Variant back = VariantFromJson(Parse(once));
  const QByteArray twice = Text(VariantToJson(back));
  check(once == twice);
  check(VariantFromJson(Parse(twice)) == back);
}

void ThroughDataSet(const Variant& packet) {
  TClientDataSet ds;
  try {
    ds.SetData(packet);
  } catch (const EDatabaseError&) {
    return;  // refused, and nothing changed
  }
  const DataPacket& p = packet.AsPacket();
  check(ds.RecordCount() == p.rows.size());
  check(ds.FieldCount() == p.fields.size());
  const Variant data = ds.GetData();
  check(data.AsPacket().rows == p.rows);
  CheckRoundTrip(data);
  if (ds.IsEmpty()) return;
  ds.First();
  ds.Delete();
  if (ds.FieldCount() > 0 && !ds.IsEmpty()) {
    ds.Edit();
    ds.Fields(0)->Clear();
    ds.Post();
  }
  CheckRoundTrip(ds.Delta());
}

// The tree path of one JSON value (any value: it is read as the element of an array).
std::optional<Variant> Tree(const QByteArray& text) {
  QJsonParseError e{};
  const QJsonDocument doc = QJsonDocument::fromJson('[' + text + ']', &e);
  if (e.error != QJsonParseError::NoError || doc.array().size() != 1) return std::nullopt;
  try {
    return VariantFromJson(doc.array().at(0));
  } catch (const EConvertError&) {
    return std::nullopt;
  }
}

// `bytes` are the fuzzer's own, without a terminating zero, so that reading past them shows.
void CheckStrictReader(QByteArrayView bytes, const QByteArray& text) {
  const std::optional<Variant> fast = VariantFromJsonText(bytes);
  if (fast) {
    const std::optional<Variant> tree = Tree(text);
    check(tree.has_value());
    check(*fast == *tree);
  }
  const std::optional<DataPacket> packet = PacketFromJsonText(bytes);
  if (packet) {
    const std::optional<Variant> tree = Tree("{\"packet\":" + text + '}');
    check(tree.has_value() && tree->IsPacket());
    check(*packet == tree->AsPacket());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  CheckStrictReader(QByteArrayView(data, static_cast<qsizetype>(size)), text);
  const QJsonDocument doc = QJsonDocument::fromJson(text);
  if (doc.isNull()) return 0;
  QJsonValue json = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
  Variant v;
  try {
    v = VariantFromJson(json);
  } catch (const EConvertError&) {
    // A bare packet object, as the fields and rows of {"packet":...}.
    if (!doc.isObject()) return 0;
    try {
      v = Variant(PacketFromJson(doc.object()));
    } catch (const EConvertError&) {
      return 0;
    }
  }
  CheckRoundTrip(v);
  // Anything thrown from here on escapes and counts as a fault.
  if (v.IsPacket() && !v.AsPacket().isDelta) ThroughDataSet(v);
  return 0;
}

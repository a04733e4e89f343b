// Parts of the server tested in-process: the answer writer against Qt's JSON encoder, and
// database connections that fail to open.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <cmath>
#include <limits>

#include "appserver/database.h"
#include "appserver/jsonwriter.h"

namespace {

QByteArray Tree(const Variant& v) {
  return QJsonDocument(QJsonArray{VariantToJson(v)}).toJson(QJsonDocument::Compact);
}
QByteArray Direct(const Variant& v) {
  QByteArray out = "[";
  jsonwriter::Value(out, v);
  return out + ']';
}

TEST(AnswerWriter, WritesTheBytesQtsEncoderWrites) {
  QString every;
  for (char32_t c = 1; c < 0x3000; ++c) every += QChar(char16_t(c));
  every += QString::fromUtf8("\xF0\x9F\x98\x80 \xE2\x80\xA8");  // a pair of surrogates, U+2028
  every += QChar(char16_t(0xd800));                             // a lone one
  DataPacket packet;
  packet.fields = {{"CDFILIAL", FieldType::String, 4}, {"DTEFETFATPAH", FieldType::DateTime, 0},
                   {"QTCOMEFATPAH", FieldType::Float, 0}, {"N", FieldType::Integer, 0}, {"B", FieldType::Boolean, 0}};
  packet.rows = {{Variant("0001"), Variant::FromDateTime(46374.5), Variant(12.5), Variant(qint64(7)), Variant(true)},
                 {Variant::Null(), Variant::Null(), Variant(0.1), Variant(qint64(-3)), Variant(false)},
                 {Variant("a\"b\\c\n"), Variant::FromDateTime(46374.0 + 1.0 / 86400000), Variant(1e21), Variant(qint64(1) << 53), Variant::Null()}};
  DataPacket delta = packet;
  delta.rows.clear();
  delta.isDelta = true;
  delta.deltaRows = {{DeltaRow::State::Inserted, {}, packet.rows[0]},
                     {DeltaRow::State::Modified, packet.rows[1], packet.rows[2]},
                     {DeltaRow::State::Deleted, packet.rows[0], {}}};
  const Variant cases[] = {
      Variant(every), Variant(""), Variant::Null(), Variant(true), Variant(0.0), Variant(-0.5), Variant(1.0 / 3),
      Variant(123456789012345.0), Variant(1e-7), Variant(5e300), Variant(qint64(-42)), Variant::FromDateTime(0),
      Variant::FromDateTime(2958465.99999), Variant(QList<Variant>{Variant(packet), Variant("N")}), Variant(packet),
      Variant(delta), Variant(DataPacket{packet.fields, {}, false, {}}),
  };
  for (const Variant& v : cases) EXPECT_EQ(Direct(v), Tree(v));
  EXPECT_THROW(Direct(Variant(std::numeric_limits<double>::infinity())), EConvertError);
  DataPacket wrong = packet;
  wrong.rows = {{Variant(1.0), Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null()}};
  EXPECT_THROW(Direct(Variant(wrong)), EConvertError);
}

TEST(Database, AFailedOpenLeavesNoConnectionBehind) {
  QTemporaryDir dir;
  DatabaseConfig config;
  config.path = dir.filePath("missing-folder/x.sqlite");
  for (int i = 0; i < 3; ++i) EXPECT_THROW(Db(config, QStringLiteral("failing-%1").arg(i)), EDbFailure);
  EXPECT_TRUE(QSqlDatabase::connectionNames().isEmpty()) << QSqlDatabase::connectionNames().join(' ').toStdString();
}

}  // namespace

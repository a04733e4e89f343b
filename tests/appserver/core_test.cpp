// Parts of the server tested in-process: the answer writer against Qt's JSON encoder,
// database connections that fail to open, and the sign-in throttle's clock.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <cmath>
#include <limits>

#include "appserver/database.h"
#include "classlib/data/jsonwriter.h"
#include "appserver/signin.h"
#include "classlib/data/jsontext.h"

using namespace appserver;

namespace {

// The reference bytes: the value becomes a QJsonValue tree first. It is wrapped in an array
// because a QJsonDocument holds only an array or an object at its root.
QByteArray Tree(const Variant& v) {
  return QJsonDocument(QJsonArray{VariantToJson(v)}).toJson(QJsonDocument::Compact);
}
// Appends the value straight to the buffer, with no tree between, inside the same brackets as Tree
// so that the two results compare byte for byte.
QByteArray Direct(const Variant& v) {
  QByteArray out = "[";
  jsonwriter::Value(out, v);
  return out + ']';
}

TEST(AnswerWriter, WritesTheBytesQtsEncoderWrites) {
  QString every;
  // Covers control characters, the quote and the backslash, and characters of one, two and three
  // UTF-8 bytes. It starts at 1, so NUL is not among them.
  for (char32_t c = 1; c < 0x3000; ++c) every += QChar(char16_t(c));
  every += QString::fromUtf8("\xF0\x9F\x98\x80 \xE2\x80\xA8");  // a pair of surrogates, U+2028
  every += QChar(char16_t(0xd800));                             // a lone one
  DataPacket packet;
  packet.fields = {{"CDFILIAL", FieldType::String, 4}, {"DTEFETFATPAH", FieldType::DateTime, 0},
                   {"QTCOMEFATPAH", FieldType::Float, 0}, {"N", FieldType::Integer, 0}, {"B", FieldType::Boolean, 0}};
  // Values stand in the order of the fields. Date-times count days: the fraction .5 is noon, and
  // 1.0 / 86400000 is one millisecond past midnight. Every field is null in at least one row or
  // holds an edge value such as 2^53.
  packet.rows = {{Variant("0001"), Variant::FromDateTime(46374.5), Variant(12.5), Variant(qint64(7)), Variant(true)},
                 {Variant::Null(), Variant::Null(), Variant(0.1), Variant(qint64(-3)), Variant(false)},
                 {Variant("a\"b\\c\n"), Variant::FromDateTime(46374.0 + 1.0 / 86400000), Variant(1e21), Variant(qint64(1) << 53), Variant::Null()}};
  DataPacket delta = packet;
  delta.rows.clear();
  delta.isDelta = true;
  // An inserted row carries only new values, a deleted one only the original, and a modified one
  // both, original first.
  delta.deltaRows = {{DeltaRow::State::Inserted, {}, packet.rows[0]},
                     {DeltaRow::State::Modified, packet.rows[1], packet.rows[2]},
                     {DeltaRow::State::Deleted, packet.rows[0], {}}};
  const Variant cases[] = {
      Variant(every), Variant(""), Variant::Null(), Variant(true), Variant(0.0), Variant(-0.5), Variant(1.0 / 3),
      Variant(123456789012345.0), Variant(1e-7), Variant(5e300), Variant(qint64(-42)), Variant::FromDateTime(0),
      // Integral numbers: written as integers up to 2^53, as Qt does, and beyond it in its form.
      Variant(1e5), Variant(-250000.0), Variant(9007199254740992.0), Variant(1e16), Variant(123456789012345678.0),
      Variant::FromDateTime(2958465.99999), Variant(QList<Variant>{Variant(packet), Variant("N")}), Variant(packet),
      Variant(delta), Variant(DataPacket{packet.fields, {}, false, {}}),
  };
  for (const Variant& v : cases) EXPECT_EQ(Direct(v), Tree(v));
  // JSON has no form for infinity, so the writer has to throw rather than put out text no reader
  // takes.
  EXPECT_THROW(Direct(Variant(std::numeric_limits<double>::infinity())), EConvertError);
  DataPacket wrong = packet;
  // The first field is declared a string but gets a number: the writer checks values against the
  // field types.
  wrong.rows = {{Variant(1.0), Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null()}};
  EXPECT_THROW(Direct(Variant(wrong)), EConvertError);
}

// The text reader gives what the tree reader gives, or nothing (and the tree reader then
// names the fault); it never accepts a text the tree reader refuses.
TEST(TextReader, ReadsWhatTheTreeReadsOrLeavesItToIt) {
  // Folds a parse error and a refused conversion into one empty result. The added brackets let a
  // bare string or number be parsed as a document too.
  const auto tree = [](const QByteArray& text) -> std::optional<Variant> {
    QJsonParseError e{};
    const QJsonDocument doc = QJsonDocument::fromJson("[" + text + "]", &e);
    if (e.error != QJsonParseError::NoError) return std::nullopt;
    try {
      return VariantFromJson(doc.array().at(0));
    } catch (const EConvertError&) {
      return std::nullopt;
    }
  };
  // Shared by most cases; their rows must give values in this order: string, date-time, float,
  // integer, boolean.
  const QByteArray fields =
      R"("fields":[{"name":"S","type":"string","size":4},{"name":"D","type":"datetime"},{"name":"F","type":"float"},)"
      R"({"name":"I","type":"integer"},{"name":"B","type":"boolean"}])";
  struct Case {
    QByteArray text;
    // False does not demand a refusal: the reader may still return a value, provided the tree
    // reader returns an equal one.
    bool fast;  // the text reader must read it
  };
  const Case cases[] = {
      {R"({"packet":{)" + fields + R"(,"rows":[["ab","2026-12-18T10:00:00.250",1.5,7,true],[null,null,null,null,null]]}})", true},
      {R"({"packet":{"rows":[["x","2026-12-18T00:00:00",0,-3,false]],)" + fields + "}}", true},
      {R"({"packet":{"delta":true,)" + fields +
           R"(,"rows":[{"original":["a","2026-01-01T00:00:00",1,1,true],"state":"modified","values":["b","2026-01-02T00:00:00",2e3,2,false]},)"
           R"({"state":"inserted","values":["\u00e9\n\"",null,0.1,0,true]},{"original":["a","2026-01-01T00:00:00",1,1,true],"state":"deleted"}]}})",
       true},
      {R"({"packet":{"rows":[["\u00e9\"x","2026-12-18T00:00:00",0,-3,false]],)" + fields + "}}", true},
      {R"({"packet":{"f\u0069elds":[{"n\u0061me":"S","type":"string","size":4}],"rows":[["x"]]}})", true},
      {R"({"packet":{)" + fields + R"(,"rows":[],"delta":true}})", true},
      {R"({"packet":{)" + fields + R"(,"rows":[]}})", true},
      {R"([{"date":"2026-12-18T23:59:59.9999"},"S",null,12.5,"Refeições \ud83d\ude00"])", true},
      {R"(  "text"  )", true},
      // Faults: each refused by both, or read alike.
      {R"({"packet":{)" + fields + R"(,"rows":[["ab","2026-12-18T10:00:00",1.5,7.5,true]]}})", false},
      {R"({"packet":{)" + fields + R"(,"rows":[["ab","2026-12-18T10:00:00",1.5,7]]}})", false},
      {R"({"packet":{)" + fields + R"(,"rows":[["ab",5,1.5,7,true]]}})", false},
      {R"({"packet":{"fields":[{"name":"A","type":"float"},{"name":"a","type":"float"}],"rows":[]}})", false},
      {R"({"packet":{"fields":[{"name":"A","type":"money"}],"rows":[]}})", false},
      {R"({"packet":{"fields":[{"name":"\u212a","type":"float"},{"name":"k","type":"float"}],"rows":[]}})", false},
      {R"({"packet":{"rows":[["\q","2026-12-18T00:00:00",0,-3,false]],)" + fields + "}}", false},
      {R"({"packet":{)" + fields + R"(,"rows":[["ab","2026-12-18T10:00:00",1.5,7,true]],"delta":true}})", false},
      {R"({"packet":{)" + fields + R"(,"rows":[{"state":"inserted"}]}})", false},
      {R"({"packet":{)" + fields + R"(,"rows":[],"extra":1}})", false},
      {R"(1e400)", false},
      {R"([-1e400,1e-400])", false},
      {R"({"packet":{)" + fields + R"(,"rows":[["ab","2026-12-18T10:00:00",1e400,7,true]]}})", false},
      {R"({"packet":{"fields":[{"name":"S","type":"string","size":1e400}],"rows":[]}})", false},
      {R"([2.5e-320,1e308,-0.0])", true},
      {R"([-0,123456789012345,-999999999999999,1234567890123456,9007199254740992,-9007199254740992])", true},
      // Integers no double holds exactly, and an escaped NUL: left to the tree path, which refuses them.
      {R"([9007199254740993])", false},
      {R"([-9007199254740993])", false},
      {R"([12345678901234567890])", false},
      {R"("a\u0000b")", false},
      {R"({"date":"2026\u002d12-18T00:00:00"})", true},
      {R"({"date":"2026-02-30T00:00:00"})", false},
      {R"({"date":"2026-02-03T00:00:00","x":1})", false},
      {R"("bad \x escape")", false},
      {"\"raw\x01control\"", false},
      {"\"\xc3\x28 invalid utf-8\"", false},
      {R"("lone \ud800 surrogate")", false},
      {R"(01)", false},
      {R"(1.)", false},
      {R"([1,])", false},
      {R"([1] x)", false},
      {R"({"packet":{)" + fields + R"(,"rows":[["ab","2026-12-18T10:00:00",1.5,9007199254740993.0,true]]}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    const std::optional<Variant> fast = VariantFromJsonText(c.text);
    const std::optional<Variant> slow = tree(c.text);
    if (c.fast) {
      EXPECT_TRUE(fast.has_value());
    }
    // An empty result needs no further check, since the text then goes to the tree reader. A value
    // is held to more: the tree must accept the same text and give an equal one.
    if (fast) {
      // ASSERT rather than EXPECT, because the next line dereferences slow.
      ASSERT_TRUE(slow.has_value());
      EXPECT_TRUE(*fast == *slow) << Direct(*fast).toStdString() << " vs " << Direct(*slow).toStdString();
    }
  }
}

// What Qt's parser takes and the server refuses, at the byte where it is.
TEST(TextReader, FindsWhatQtTakesButTheServerRefusesAtItsOffset) {
  struct Case {
    QByteArray text;
    // When true, an oversized integer directly in the outer object, such as the id, is let
    // through, while one inside params is still found.
    bool outerIntegers;
    qsizetype offset;  // -1: nothing refused
  };
  // Offsets count bytes from 0. A raw control character is reported where it stands, an escape at
  // its backslash, a number at its first character or minus sign. In the fourth case the whole
  // pair passes and the lone half is found at 18. The second case gives its length, 9, because a C
  // string would end at the NUL.
  const Case cases[] = {
      {"[\"ab\x01\"]", false, 4},
      {QByteArray("{\"a\":\"\0\"}", 9), false, 6},
      {R"(["a\u0000"])", false, 3},
      {R"(["\ud83d\ude00", "\ud83d"])", false, 18},
      {R"(["\ud83d\u0041"])", false, 2},
      {R"(["x\udc00"])", false, 3},
      {R"(["\\ud800"])", false, -1},  // an escaped backslash, then letters
      {R"([9007199254740992, -9007199254740992, 1e300, 9007199254740993.5])", false, -1},
      {R"([1, -9007199254740993])", false, 4},
      {R"({"id":12345678901234567890,"params":[1]})", true, -1},
      {R"({"id":1,"params":[12345678901234567890]})", true, 18},
      {R"({"id":12345678901234567890})", false, 6},
      {R"(["9007199254740993"])", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    QJsonParseError e{};
    QJsonDocument::fromJson(c.text, &e);
    // Keeps the cases meaningful: each text must be one that Qt's parser accepts, or the search
    // for a fault would show nothing beyond a syntax error.
    EXPECT_EQ(e.error, QJsonParseError::NoError) << "Qt takes it";
    const std::optional<JsonTextFault> fault = FindJsonTextFault(c.text, c.outerIntegers);
    EXPECT_EQ(fault ? fault->offset : -1, c.offset) << (fault ? fault->reason.toStdString() : std::string());
  }
}

// The audit trail's times, as Qt writes the same instant in UTC.
TEST(Database, UtcTimesAreWrittenAsQtWritesThem) {
  // Edges of the calendar arithmetic: the epoch, the last millisecond of its first second and of
  // its first day, 29 February 2000, both sides of the turn from 2026 to 2027, and the last
  // millisecond of the year 9999.
  const qint64 cases[] = {0, 999, 86399999, 951782400123, 1798761599999, 1798761600000, 253402300799999};
  for (const qint64 ms : cases)
    EXPECT_EQ(appserver::UtcTimeText(ms).toStdString(),
              QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz'Z'")).toStdString())
        << ms;
}

// SQLite does not create missing folders, so each open fails. Every try has its own connection
// name, so one left registered would show in the list. That list belongs to the whole process, so
// connections left by other tests would fail this one too.
TEST(Database, AFailedOpenLeavesNoConnectionBehind) {
  QTemporaryDir dir;
  DatabaseConfig config;
  config.path = dir.filePath("missing-folder/x.sqlite");
  for (int i = 0; i < 3; ++i) EXPECT_THROW(Db(config, QStringLiteral("failing-%1").arg(i)), EDbFailure);
  EXPECT_TRUE(QSqlDatabase::connectionNames().isEmpty()) << QSqlDatabase::connectionNames().join(' ').toStdString();
}

// The waits grow while the failures go on, and start again after a quiet spell.
TEST(Throttle, WaitsGrowAndAreForgotten) {
  Throttle t;
  const QString user = QStringLiteral("ana"), address = QStringLiteral("10.0.0.1");
  // The time is handed to the throttle in milliseconds, so minutes pass here without any sleeping.
  qint64 now = 1000000;
  struct Step {
    const char* what;
    // Counted from the step before, not from the start.
    qint64 advanceMs;
    int failures;    // failures at that time
    int waitAfter;   // seconds Wait says then
  };
  // The fifth failure within a minute starts a wait of 15 seconds; 5 seconds on, 10 are left. A
  // failure once it has run out doubles it to 30. After those 30 seconds and 61 more, the old
  // failures no longer count, so one more costs nothing, but four further ones make five and the
  // wait doubles again to 60. After 16 quiet minutes it starts over at 15.
  const Step steps[] = {
      {"four failures", 0, 4, 0},
      {"the fifth", 1000, 1, 15},
      {"during the wait", 5000, 0, 10},
      {"one more right after the wait", 10000, 1, 30},
      {"failures older than a minute do not count", 30000 + 61000, 1, 0},
      {"four more within the minute", 1000, 4, 60},
      {"a quiet spell forgets the waits", 16 * 60000, 5, 15},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    now += s.advanceMs;
    for (int i = 0; i < s.failures; ++i) t.Failed(user, address, now);
    // Each question changes one half of the pair: a known name from a new address, then a new name
    // from the known address. So the two counts are seen separately.
    EXPECT_EQ(t.Wait(user, QStringLiteral("10.0.0.2"), now), s.waitAfter) << "by the name";
    EXPECT_EQ(t.Wait(QStringLiteral("bia"), address, now), s.waitAfter) << "by the address";
  }
  // A success clears the name's failures, not the address's.
  now += 16 * 60000;
  // The name loses its four failures and then has one, so it waits for nothing; the address
  // reaches five and waits 15 seconds. ANA clears ana, so the case of the name does not matter.
  for (int i = 0; i < 4; ++i) t.Failed(user, address, now);
  t.Succeeded(QStringLiteral("ANA"));
  t.Failed(user, address, now);
  EXPECT_EQ(t.Wait(user, QStringLiteral("10.0.0.2"), now), 0);
  EXPECT_EQ(t.Wait(QStringLiteral("bia"), address, now), 15);
  // Attempts without a name, from many places, hold no one up.
  for (int i = 0; i < 10; ++i) t.Failed(QString(), QStringLiteral("10.0.1.%1").arg(i), now);
  EXPECT_EQ(t.Wait(QString(), QStringLiteral("10.0.1.99"), now), 0);
}

}  // namespace

// The server's PostgreSQL statements run through libpq: each kind of value the server binds
// or reads comes back as Qt's driver gave it (type and value), "?" inside quoted text is no
// parameter, and a failure keeps its SQLSTATE.
#include <QDateTime>
#include <cmath>
#include <limits>

#include "appserver/database.h"
#include "fixture.h"

namespace {

using appserver::Db;
using appserver::DatabaseConfig;

// Every test here works on a database newly made for it on the shared cluster, opened by SetUp
// through a fresh Db. Statements go through Exec, which hands back a Query that is stepped with
// next() and read by column, and FinishUsed() closes a read before the next statement is run.
// Refused statements surface as EDbFailure, whose codes and text are then examined. Without an
// installed PostgreSQL the tests are skipped; any other trouble in making the database fails them.
class PgValues : public testing::Test {
 protected:
  void SetUp() override {
    QString reason;
    const std::optional<QString> uri = PgCluster::Instance().NewDatabase(reason);
    if (!uri) {
      // Both macros return from SetUp, so an empty uri is not dereferenced below, and googletest
      // then leaves out the test body, which would use a null db_.
      if (PgCluster::Instance().NotInstalled()) GTEST_SKIP() << reason.toStdString();
      FAIL() << reason.toStdString();
    }
    DatabaseConfig config;
    QString error;
    ASSERT_TRUE(appserver::ParseDatabaseUrl(*uri, config, error)) << error.toStdString();
    db_ = std::make_unique<Db>(config, QStringLiteral("pgvalues"));
  }
  std::unique_ptr<Db> db_;
};

TEST_F(PgValues, EachKindOfValueComesBackAsBoundWithItsType) {
  // 2^53 - 1 fills the whole mantissa of a double and takes 16 digits to write, so a trip through
  // text with 15 digits would change it.
  const double big = 9007199254740991.0;
  struct Case {
    const char* sql;
    QVariant param;
    QMetaType::Type type;
    QVariant expected;  // null: a null of `type`
  };
  // Several values are picked to expose a lossy path: 9007199254740993 is 2^53 + 1, which a double
  // would turn into ...992; the byte array has a NUL inside, hence its explicit length of 4;
  // CHAR(5) pads "01" with three blanks. The timestamp's column type has no zone, so the "Z" is
  // dropped and 17:05:09.123 stays as written.
  const QList<Case> cases = {
      {"SELECT ?::TEXT", QStringLiteral("Pão com açúcar, 'aspas' e \"duplas\""), QMetaType::QString,
       QStringLiteral("Pão com açúcar, 'aspas' e \"duplas\"")},
      {"SELECT ?::CHAR(5)", QStringLiteral("01"), QMetaType::QString, QStringLiteral("01   ")},
      {"SELECT ?::DATE", QDate(2024, 2, 29), QMetaType::QDate, QDate(2024, 2, 29)},
      {"SELECT ?::DOUBLE PRECISION", 0.1, QMetaType::Double, 0.1},
      {"SELECT ?::DOUBLE PRECISION", big, QMetaType::Double, big},
      {"SELECT ?::DOUBLE PRECISION", -2.5e-7, QMetaType::Double, -2.5e-7},
      {"SELECT ?::DOUBLE PRECISION", QVariant(QMetaType(QMetaType::Double)), QMetaType::Double, QVariant()},
      {"SELECT ?::NUMERIC", 12.5, QMetaType::Double, 12.5},
      {"SELECT ?::INTEGER", 42, QMetaType::Int, 42},
      {"SELECT ?::BIGINT", qlonglong(9007199254740993), QMetaType::LongLong, qlonglong(9007199254740993)},
      {"SELECT ?::BOOLEAN", true, QMetaType::Bool, true},
      {"SELECT ?::BYTEA", QByteArray("a\0b\xff", 4), QMetaType::QByteArray, QByteArray("a\0b\xff", 4)},
      {"SELECT ?::TIMESTAMP(3)", QStringLiteral("2026-12-31T17:05:09.123Z"), QMetaType::QDateTime,
       QDateTime(QDate(2026, 12, 31), QTime(17, 5, 9, 123))},
      {"SELECT ?::DATE", QVariant(QMetaType(QMetaType::QDate)), QMetaType::QDate, QVariant()},
      {"SELECT ?::TEXT", QVariant(QMetaType(QMetaType::QString)), QMetaType::QString, QVariant()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sql) + " " + c.param.toString().toStdString());
    appserver::Query& q = db_->Exec(QString::fromLatin1(c.sql), {c.param});
    ASSERT_TRUE(q.next());
    const QVariant v = q.value(0);
    // The type is checked apart from the value because QVariant's equality converts between
    // numeric types: an int 42 equals a double 42.0.
    EXPECT_EQ(v.typeId(), int(c.type)) << v.typeName();
    if (c.expected.isNull()) {
      EXPECT_TRUE(v.isNull());
      EXPECT_TRUE(q.isNull(0));
      EXPECT_EQ(q.text(0), QString());
    } else {
      EXPECT_FALSE(q.isNull(0));
      EXPECT_EQ(v, c.expected) << v.toString().toStdString();
      EXPECT_EQ(q.text(0), c.expected.toString());
    }
    EXPECT_FALSE(q.next());
    db_->FinishUsed();
  }
  // Read as the server's methods read them.
  appserver::Query& q = db_->Exec(QStringLiteral("SELECT ?::DATE, ?::DOUBLE PRECISION, 'NaN'::DOUBLE PRECISION"),
                                  {QDate(2025, 1, 31), 7.0});
  ASSERT_TRUE(q.next());
  EXPECT_EQ(q.date(0), QDate(2025, 1, 31));
  EXPECT_EQ(q.real(1), 7.0);
  // NaN is unequal even to itself, so EXPECT_EQ could not be used.
  EXPECT_TRUE(std::isnan(q.real(2)));
  db_->FinishUsed();
}

TEST_F(PgValues, QuotedTextKeepsItsQuestionMarksAndFailuresKeepTheirCode) {
  // Of the four question marks only the third stands outside quotes. Counting the quoted ones
  // would ask for four values where one is given.
  appserver::Query& q = db_->Exec(QStringLiteral("SELECT '?', \"n?\".x, ? FROM (SELECT 1 AS x) AS \"n?\""), {QStringLiteral("p")});
  ASSERT_TRUE(q.next());
  EXPECT_EQ(q.text(0), QStringLiteral("?"));
  EXPECT_EQ(q.value(1), QVariant(1));
  EXPECT_EQ(q.text(2), QStringLiteral("p"));
  db_->FinishUsed();

  db_->Exec(QStringLiteral("CREATE TABLE T (K TEXT PRIMARY KEY)"));
  db_->Exec(QStringLiteral("INSERT INTO T (K) VALUES (?)"), {QStringLiteral("a")});
  try {
    db_->Exec(QStringLiteral("INSERT INTO T (K) VALUES (?)"), {QStringLiteral("a")});
    ADD_FAILURE() << "a second row of the same key went in";
  } catch (const appserver::EDbFailure& e) {
    EXPECT_TRUE(e.UniqueViolation());
    // SQLSTATE 23505 is PostgreSQL's unique violation; 42601, further down, is its syntax error.
    EXPECT_EQ(e.NativeCode(), QStringLiteral("23505"));
    EXPECT_TRUE(e.Detail().contains(QLatin1String("duplicate key"))) << e.Detail().toStdString();
  }
  try {
    db_->Exec(QStringLiteral("SELEKT ?"), {1});
    ADD_FAILURE() << "a statement that does not parse was prepared";
  } catch (const appserver::EDbFailure& e) {
    EXPECT_FALSE(e.UniqueViolation());
    EXPECT_EQ(e.NativeCode(), QStringLiteral("42601"));
  }
  // A transaction begun, failed and rolled back leaves the connection usable.
  db_->Begin(true);
  // The key "a" is still stored from above, so this insert fails inside the transaction.
  // PostgreSQL then refuses further statements until the rollback, and the count below would throw
  // without it.
  EXPECT_THROW(db_->Exec(QStringLiteral("INSERT INTO T (K) VALUES (?)"), {QStringLiteral("a")}), appserver::EDbFailure);
  db_->Rollback();
  appserver::Query& count = db_->Exec(QStringLiteral("SELECT COUNT(*) FROM T"));
  ASSERT_TRUE(count.next());
  EXPECT_EQ(count.value(0).toLongLong(), 1);
}

}  // namespace

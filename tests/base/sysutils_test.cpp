/*
 * Checks the conversions between text and numbers or dates under United States and Brazilian
 * settings, and the day count behind TDateTime. SetRegionalSettings changes state that the
 * conversions read, so each test that depends on it sets the locale first and the fixture puts the
 * United States back afterwards.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>

#include "classlib/base/sysutils.h"

namespace {

class RegionalSettings : public ::testing::Test {
 protected:
  // The settings outlive a test, so without this a Brazilian locale would leak into the tests that
  // run next.
  void TearDown() override { SetRegionalSettings(QLocale(QLocale::English, QLocale::UnitedStates)); }
};

TEST_F(RegionalSettings, FormatFloatFollowsTheRegionalSeparators) {
  struct Case {
    QLocale locale;
    QString format;
    double value;
    QString expected;
  };
  const QLocale us(QLocale::English, QLocale::UnitedStates);
  const QLocale br(QLocale::Portuguese, QLocale::Brazil);
  // The format is written with a comma for groups and a point for decimals in both locales; only
  // the result changes. Three decimals turn 1234567.0005 into .001 at the end and -0.0001 into
  // zero without its sign. With "0.##" the value 2 loses the separator too.
  const Case cases[] = {
      {us, "#,##0.000", 1234.5, "1,234.500"},
      {br, "#,##0.000", 1234.5, "1.234,500"},
      {us, "#,##0.000", 0, "0.000"},
      {us, "#,##0.000", -3, "-3.000"},
      {us, "#,##0.000", 1234567.0005, "1,234,567.001"},
      {us, "#,##0.000", -0.0001, "0.000"},
      {us, "0.##", 2.5, "2.5"},
      {us, "0.##", 2, "2"},
      {us, "#,##0", 999, "999"},
  };
  for (const Case& c : cases) {
    SetRegionalSettings(c.locale);
    EXPECT_EQ(FormatFloat(c.format, c.value), c.expected)
        << c.format.toStdString() << " " << c.value << " " << c.locale.name().toStdString();
  }
}

TEST_F(RegionalSettings, DatesUseTheShortFormatAndRefuseBadTexts) {
  SetRegionalSettings(QLocale(QLocale::Portuguese, QLocale::Brazil));
  EXPECT_EQ(FormatSettings().ShortDateFormat, "dd/MM/yyyy");
  const TDateTime d = EncodeDate(2026, 12, 18);
  EXPECT_EQ(DateToStr(d), "18/12/2026");
  EXPECT_EQ(StrToDate("18/12/2026"), d);
  // DayOfWeek counts from 1 for Sunday and the list from 0: this Friday is day 6, so index 5.
  EXPECT_EQ(FormatSettings().LongDayNames.at(DayOfWeek(d) - 1), "sexta-feira");
  // Well formed, but February has no such day.
  EXPECT_THROW(StrToDate("31/02/2026"), EConvertError);
  try {
    StrToDate("ab/cd");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_TRUE(e.Message().contains("ab/cd"));
  }
}

TEST(DateTimeValues, CountDaysFromTheEpochWithTheTimeAsFraction) {
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  // Day 0 is 30 December 1899, so 1 January 1900 is two days later.
  EXPECT_EQ(EncodeDate(1900, 1, 1), 2.0);
  EXPECT_EQ(DayOfWeek(EncodeDate(2026, 12, 20)), 1) << "a Sunday";
  const QDateTime noon(QDate(2026, 12, 18), QTime(12, 0));
  EXPECT_DOUBLE_EQ(DateTimeFromQt(noon), EncodeDate(2026, 12, 18) + 0.5);
  EXPECT_EQ(QtFromDateTime(EncodeDate(2026, 12, 18) + 0.5), noon);
  // The fraction .75 is 18:00, and DateOf drops it.
  EXPECT_EQ(DateOf(EncodeDate(2026, 12, 18) + 0.75), EncodeDate(2026, 12, 18));
  EXPECT_THROW(EncodeDate(2026, 2, 30), EConvertError);
}

TEST_F(RegionalSettings, StrToFloatReadsTheRegionalFormAndNeverGuessesAtSeparators) {
  struct Case {
    bool brazil;
    const char* text;
    bool ok;
    double value;
  };
  // A group separator must be followed by exactly three digits, so "2.5" is refused in Brazil
  // rather than read as 2.5 or 25, and "1,2" likewise in the United States.
  const Case cases[] = {
      {true, "1.234,5", true, 1234.5},  {true, "0,001", true, 0.001},
      {true, "1.234.567", true, 1234567}, {true, " -3 ", true, -3},
      {true, ",5", true, 0.5},          {true, "2.5", false, 0},
      {true, "1.2345", false, 0},        {true, ".234", false, 0},
      {true, "12x", false, 0},           {true, "", false, 0},
      {true, "1e3", false, 0},           {false, "1,234.5", true, 1234.5},
      {false, "1,2", false, 0},          {false, "2.5", true, 2.5},
  };
  for (const Case& c : cases) {
    SetRegionalSettings(c.brazil ? QLocale(QLocale::Portuguese, QLocale::Brazil)
                                 : QLocale(QLocale::English, QLocale::UnitedStates));
    // No case expects -99, so a success that leaves the variable untouched shows up.
    double v = -99;
    EXPECT_EQ(TryStrToFloat(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
  }
  SetRegionalSettings(QLocale(QLocale::Portuguese, QLocale::Brazil));
  try {
    StrToFloat("2.5");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_TRUE(e.Message().contains("2.5"));
  }
}

}  // namespace

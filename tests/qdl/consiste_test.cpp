/*
 * Checks the Consiste helpers that work on plain text: the blank test, the stored form of codes
 * and registration numbers, and the masks for registrations and dates. Most cases are tables of
 * input and expected text, and masks are also applied to digits to check the text they produce.
 * The date mask depends on the global regional settings, which its test changes and then restores.
 */
#include <gtest/gtest.h>

#include "classlib/mask/editmask.h"
#include "suite/qdl/consiste.h"

namespace {

TEST(Consiste, EmptyString) {
  EXPECT_TRUE(Consiste::EmptyString(""));
  EXPECT_TRUE(Consiste::EmptyString("    "));
  EXPECT_FALSE(Consiste::EmptyString(" 1 "));
  EXPECT_FALSE(Consiste::EmptyString("_"));
}

// Numeric codes are fitted to the width by their leading zeros alone: "000012" at width 4 loses
// two and gives "0012", while "123456" has none to lose and stays longer than the width. Spaces go
// even from the middle, so "1 2" becomes "0012". A code with a letter is put in upper case without
// padding, and a blank one stays empty instead of turning into "0000".
TEST(Consiste, AjustaGivesTheStoredFormOfACode) {
  struct Case {
    const char* code;
    int width;
    const char* stored;
  } const cases[] = {
      {"1", 4, "0001"},     {"  12 ", 5, "00012"}, {"0001", 4, "0001"}, {"12345", 5, "12345"},
      {"000012", 4, "0012"}, {"123456", 4, "123456"}, {"1 2", 4, "0012"}, {"t", 4, "T"},
      {"ab1", 4, "AB1"},    {"", 4, ""},           {"   ", 4, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Consiste::Ajusta(c.code, c.width), QString(c.stored)) << c.code << "/" << c.width;
}

TEST(Consiste, AjustaInscricaoKeepsTheDigitsInPlace) {
  struct Case {
    const char* given;
    const char* kept;
  } const cases[] = {
      {"12.345.678/0001-95", "12345678000195"},
      {"123.456.789-01", "12345678901"},
      {" 12345678000195 ", "12345678000195"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Needs a variable of its own, because the call changes its argument in place as well as
    // returning the result.
    QString nr = c.given;
    const QString returned = Consiste::Ajusta_Inscricao(nr);
    EXPECT_EQ(nr, QString(c.kept));
    EXPECT_EQ(returned, nr);
  }
}

TEST(Consiste, PictPessFormatsEachRegistrationType) {
  EXPECT_EQ(FormatMaskText(Consiste::PictPess("J"), "12345678000195"), "12.345.678/0001-95");
  EXPECT_EQ(FormatMaskText(Consiste::PictPess("F"), "12345678901"), "123.456.789-01");
  EXPECT_EQ(Consiste::PictPess("j"), Consiste::PictPess("J"));
  EXPECT_EQ(Consiste::PictPess("E"), "");
  EXPECT_EQ(Consiste::PictPess(""), "");
  // Text under the masks gives back the bare digits
  TMaskEditor e(Consiste::PictPess("J"));
  e.SetText("12345678000195");
  EXPECT_EQ(e.Text(), "12345678000195");
}

TEST(Consiste, DateMaskFollowsTheRegionalDateFormat) {
  const QString saved = FormatSettings().ShortDateFormat;
  struct Case {
    const char* format;
    const char* mask;
  } const cases[] = {
      {"dd/MM/yyyy", "!99/99/9999;1;_"},
      {"MM/dd/yyyy", "!99/99/9999;1;_"},
      {"yyyy-MM-dd", "!9999-99-99;1;_"},
      {"d.M.yy", "!99.99.99;1;_"},
  };
  for (const Case& c : cases) {
    // The mask is worked out from the setting at each call. One-letter parts still get two
    // positions, so "d.M.yy" gives 99.99.99.
    FormatSettings().ShortDateFormat = c.format;
    EXPECT_EQ(Consiste::DateMask(), QString(c.mask)) << c.format;
  }
  // a date typed under the mask reads back as the regional date text
  FormatSettings().ShortDateFormat = "dd/MM/yyyy";
  EXPECT_EQ(FormatMaskText(Consiste::DateMask(), "18122026"), "18/12/2026");
  FormatSettings().ShortDateFormat = saved;
}

}  // namespace

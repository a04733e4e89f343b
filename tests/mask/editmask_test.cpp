#include <gtest/gtest.h>

#include "classlib/mask/editmask.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// Plays a key sequence on the editor. "{BS}" backspace, "{DEL}" delete, "{ALL}" select
// all, "{HOME}" cursor to the start; any other character is typed. Returns the refused keys.
QString play(TMaskEditor& e, const QString& keys) {
  QString refused;
  for (int i = 0; i < keys.size(); ++i) {
    if (keys[i] == QLatin1Char('{')) {
      const int close = keys.indexOf(QLatin1Char('}'), i);
      const QString cmd = keys.mid(i + 1, close - i - 1);
      i = close;
      if (cmd == "BS") e.Backspace();
      else if (cmd == "DEL") e.Delete();
      else if (cmd == "ALL") e.SelectAll();
      else if (cmd == "HOME") e.SetCursorPosition(0);
      else ADD_FAILURE() << "unknown command " << cmd.toStdString();
      continue;
    }
    if (!e.KeyPress(keys[i])) refused += keys[i];
  }
  return refused;
}

const char* const kCnpj = "99.999.999/9999-99;0;_";
const char* const kCpf = "999.999.999-99;0;_";
const char* const kDate = "!99/99/9999;1;_";

struct TypingCase {
  const char* mask;
  const char* keys;
  const char* editText;
  const char* text;
  const char* refused;
  int cursor;
};

void PrintTo(const TypingCase& c, std::ostream* os) { *os << c.mask << " <- " << c.keys; }

class Typing : public ::testing::TestWithParam<TypingCase> {};

TEST_P(Typing, GivesTheTextAUserExpects) {
  const TypingCase& c = GetParam();
  TMaskEditor e(QString::fromUtf8(c.mask));
  const QString refused = play(e, QString::fromUtf8(c.keys));
  EXPECT_EQ(e.EditText(), QString::fromUtf8(c.editText));
  EXPECT_EQ(e.Text(), QString::fromUtf8(c.text));
  EXPECT_EQ(refused, QString::fromUtf8(c.refused));
  EXPECT_EQ(e.CursorPosition(), c.cursor);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, Typing,
    ::testing::Values(
        // branch code: letters to capitals, no fifth character, no punctuation
        TypingCase{">aaaa;0; ", "ab1c", "AB1C", "AB1C", "", 4},
        TypingCase{">aaaa;0; ", "ab1cd", "AB1C", "AB1C", "d", 4},
        TypingCase{">aaaa;0; ", "a-b", "AB  ", "AB", "-", 2},
        TypingCase{">aaaa;0; ", "ção", "ÇÃO ", "ÇÃO", "", 3},
        // service and diet codes: digits only, five and four at most
        TypingCase{"99999;0; ", "123456", "12345", "12345", "6", 5},
        TypingCase{"99999;0; ", "1a2", "12   ", "12", "a", 2},
        TypingCase{"9999;0; ", "12{BS}3", "13  ", "13", "", 2},
        TypingCase{"9999;0; ", "1 2", "1 2 ", "1 2", "", 3},
        // a full field is overwritten from where the cursor is put
        TypingCase{"99999;0; ", "12345{HOME}9", "92345", "92345", "", 1},
        // delete in the middle closes the gap of its group
        TypingCase{"99999;0; ", "12345{HOME}{DEL}", "2345 ", "2345", "", 0},
        // select all then type replaces everything
        TypingCase{">aaaa;0; ", "ab1c{ALL}x", "X   ", "X", "", 1},
        TypingCase{">aaaa;0; ", "ab{ALL}{BS}", "    ", "", "", 0},
        // a refused key keeps the selection and the text
        TypingCase{"99999;0; ", "12{ALL}x", "12   ", "12", "x", 0},
        // registration numbers: literals shown while typing, Text gives the digits
        TypingCase{kCnpj, "12345678000195", "12.345.678/0001-95", "12345678000195", "", 18},
        TypingCase{kCnpj, "123", "12.3__.___/____-__", "123", "", 4},
        TypingCase{kCnpj, "12.345", "12.345.___/____-__", "12345", "", 7},
        TypingCase{kCnpj, "123456780001956", "12.345.678/0001-95", "12345678000195", "6", 18},
        // backspace moves over the literal and clears the digit before it
        TypingCase{kCnpj, "12{BS}", "1_.___.___/____-__", "1", "", 1},
        TypingCase{kCnpj, "123{BS}{BS}{BS}{BS}", "__.___.___/____-__", "", "", 0},
        TypingCase{kCpf, "12345678901", "123.456.789-01", "12345678901", "", 14},
        // date: slashes kept in Text, trailing blanks trimmed; typed slashes are welcome
        TypingCase{kDate, "18122026", "18/12/2026", "18/12/2026", "", 10},
        TypingCase{kDate, "18/12/2026", "18/12/2026", "18/12/2026", "", 10},
        TypingCase{kDate, "1812", "18/12/____", "18/12/", "", 6},
        TypingCase{kDate, "1/2/2026", "1_/2_/2026", "1 /2 /2026", "", 10},
        TypingCase{kDate, "18x", "18/__/____", "18/  /", "x", 3},
        // case switches and escapes
        TypingCase{"<LL>LL<>LL;1;_", "AbcDeF", "abCDeF", "abCDeF", "", 6},
        TypingCase{"\\99;1;_", "5", "95", "95", "", 2},
        TypingCase{"\\99;0;_", "5", "95", "5", "", 2},
        TypingCase{"#99;1;_", "-12", "-12", "-12", "", 3},
        TypingCase{"#99;1;_", "a", "___", "", "a", 0},
        // a space leaves an optional position empty, a required one refuses it
        TypingCase{"!00-00;1;_", " 1", "1_-__", "1 -", " ", 1},
        TypingCase{"LLcc;1;*", "ab-.", "ab-.", "ab-.", "", 4},
        TypingCase{"LL;1;*", "a1b", "ab", "ab", "1", 2},
        // no mask: plain editing
        TypingCase{"", "ab{BS}c", "ac", "ac", "", 2}));

TEST(EditMask, ParsesTheThreeFields) {
  const TEditMask code(">aaaa;0; ");
  EXPECT_EQ(code.Length(), 4);
  EXPECT_FALSE(code.SaveLiterals());
  EXPECT_EQ(code.BlankChar(), QChar(' '));
  EXPECT_EQ(code.Accept(0, 'b'), QChar('B'));

  const TEditMask date(kDate);
  EXPECT_EQ(date.Length(), 10);
  EXPECT_TRUE(date.SaveLiterals());
  EXPECT_TRUE(date.TrimTrailing());
  EXPECT_TRUE(date.IsLiteral(2));
  EXPECT_FALSE(date.IsLiteral(3));

  const TEditMask defaults("999");
  EXPECT_TRUE(defaults.SaveLiterals());
  EXPECT_EQ(defaults.BlankChar(), QChar('_'));

  // an escaped ';' belongs to the mask
  const TEditMask escaped("\\;99;0;*");
  EXPECT_EQ(escaped.Length(), 3);
  EXPECT_TRUE(escaped.IsLiteral(0));
  EXPECT_FALSE(escaped.SaveLiterals());
  EXPECT_EQ(escaped.BlankChar(), QChar('*'));

  EXPECT_TRUE(TEditMask("").IsEmpty());
}

TEST(EditMask, FormatMaskTextShowsTheValueAsTheEditWould) {
  struct Case {
    const char* mask;
    const char* value;
    const char* shown;
  } const cases[] = {
      {kCnpj, "12345678000195", "12.345.678/0001-95"},
      {kCpf, "12345678901", "123.456.789-01"},
      {kCnpj, "12.345.678/0001-95", "12.345.678/0001-95"},
      {kCpf, "1234", "123.4__.___-__"},
      {">aaaa;0; ", "ab", "AB  "},
      {"99999;0; ", "12a3", "123  "},
      {"9999;0; ", "123456", "1234"},
      {kDate, "18/12/2026", "18/12/2026"},
      {kDate, "18122026", "18/12/2026"},
      {kDate, "", "__/__/____"},
      {"", "free text", "free text"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatMaskText(c.mask, QString::fromUtf8(c.value)), QString::fromUtf8(c.shown))
        << c.mask << " / " << c.value;
}

TEST(MaskEditor, TextSetFromCodeRoundTrips) {
  TMaskEditor date(kDate);
  date.SetText("18/12/2026");
  EXPECT_EQ(date.Text(), "18/12/2026");
  date.SetText("");
  EXPECT_EQ(date.Text(), "");  // an empty date reads as empty, not "  /  /"
  EXPECT_EQ(date.EditText(), "__/__/____");
  EXPECT_TRUE(date.IsBlank());

  TMaskEditor cnpj(kCnpj);
  cnpj.SetText("12345678000195");
  EXPECT_EQ(cnpj.EditText(), "12.345.678/0001-95");
  EXPECT_EQ(cnpj.Text(), "12345678000195");
  EXPECT_EQ(cnpj.CursorPosition(), 18);
}

TEST(MaskEditor, ChangingTheMaskKeepsTheValue) {
  TMaskEditor e;
  e.SetText("12345678000195");
  e.SetEditMask(kCnpj);
  EXPECT_EQ(e.EditText(), "12.345.678/0001-95");
  e.SetEditMask(kCpf);  // a CPF holds eleven digits of the fourteen
  EXPECT_EQ(e.EditText(), "123.456.780-00");
  e.SetEditMask(kCnpj);
  e.SetText("12345678000195");
  e.SelectAll();
  e.SetEditMask("");
  EXPECT_EQ(e.EditText(), "12345678000195");
  EXPECT_EQ(e.Text(), "12345678000195");
  EXPECT_EQ(e.SelLength(), 0);
  EXPECT_EQ(e.CursorPosition(), 14);
  EXPECT_EQ(e.SelStart(), 14);
}

TEST(MaskEditor, TakesTheWidgetsShownText) {
  TMaskEditor e(kCnpj);
  e.SetEditText("12.3__.___/____-__");
  EXPECT_EQ(e.Text(), "123");
  e.SetCursorPosition(4);
  EXPECT_TRUE(e.KeyPress('4'));
  EXPECT_EQ(e.EditText(), "12.34_.___/____-__");

  TMaskEditor code(">aaaa;0; ");
  code.SetEditText("AB  ");
  EXPECT_EQ(code.Text(), "AB");
  code.SetEditText("x");  // out of step with the mask: taken as a value
  EXPECT_EQ(code.EditText(), "X   ");
}

TEST(MaskEditor, PasteFillsFromTheCursor) {
  TMaskEditor e(kCnpj);
  EXPECT_TRUE(e.Paste("12.345.678/0001-95"));
  EXPECT_EQ(e.Text(), "12345678000195");

  e.SelectAll();
  EXPECT_TRUE(e.Paste("98765"));
  EXPECT_EQ(e.EditText(), "98.765.___/____-__");
  EXPECT_EQ(e.CursorPosition(), 7);

  TMaskEditor digits("99999;0; ");
  digits.SetText("12");
  digits.SelectAll();
  EXPECT_FALSE(digits.Paste("abc"));  // nothing taken: the selection and text stay
  EXPECT_EQ(digits.Text(), "12");
  EXPECT_EQ(digits.SelLength(), 5);
}

TEST(MaskEditor, RequiredPositions) {
  TMaskEditor e("00/00;1;_");
  EXPECT_FALSE(e.IsComplete());
  EXPECT_EQ(e.FirstMissing(), 0);
  play(e, "12");
  EXPECT_EQ(e.FirstMissing(), 3);
  play(e, "3");
  EXPECT_EQ(e.FirstMissing(), 4);
  play(e, "4");
  EXPECT_TRUE(e.IsComplete());
  EXPECT_EQ(e.FirstMissing(), -1);

  TMaskEditor optional("99999;0; ");
  EXPECT_TRUE(optional.IsComplete());
}

TEST(MaskEditor, DeletionKeepsGroupsApartAndTypesRight) {
  // the gap closes inside the group only; the next group does not move
  TMaskEditor e(kDate);
  play(e, "18122026{HOME}{DEL}");
  EXPECT_EQ(e.EditText(), "8_/12/2026");
  // a character that would not fit its new position is not moved
  TMaskEditor mixed("LL99;1;_");
  play(mixed, "ab12{HOME}{DEL}");
  EXPECT_EQ(mixed.EditText(), "_b12");
}

}  // namespace

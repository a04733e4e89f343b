/*
 * Turns the text of a form definition into a tree of TDefinitionObject by recursive descent, in
 * one pass and without a separate token list. The parse methods share a position and a line number
 * that move forward together; a look-ahead that must not consume text saves both and puts them
 * back. Objects nest through parseObject and values through value, with the position left just
 * behind what was read. The first syntax error throws EDefinitionError with the current line, so a
 * caller gets a whole tree or none.
 */
#include "classlib/core/definition.h"

#include <QStringList>

#include "classlib/base/sysutils.h"

namespace {

class Parser {
 public:
  explicit Parser(const QString& text) : s_(text) {}

  TDefinitionObject parseRoot() {
    skip();
    TDefinitionObject root = parseObject();
    skip();
    if (pos_ < s_.size()) fail(QStringLiteral("text after the last 'end'"));
    return root;
  }

 private:
  [[noreturn]] void fail(const QString& what) const {
    throw EDefinitionError(QStringLiteral("form definition, line %1: %2").arg(line_).arg(what));
  }

  // Passes white space and // comments. A comment stops in front of its line break, so the next
  // round counts the line; otherwise later error messages would name the wrong one.
  void skip() {
    while (pos_ < s_.size()) {
      const QChar c = s_.at(pos_);
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c.isSpace()) {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_.at(pos_ + 1) == '/') {
        while (pos_ < s_.size() && s_.at(pos_) != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  bool atIdentStart() const {
    return pos_ < s_.size() && (s_.at(pos_).isLetter() || s_.at(pos_) == '_');
  }

  // Dots count as part of a name after its first character, so HorzScrollBar.Visible comes back as
  // one property name.
  QString ident() {
    skip();
    if (!atIdentStart()) fail(QStringLiteral("a name was expected"));
    const int start = pos_;
    while (pos_ < s_.size() &&
           (s_.at(pos_).isLetterOrNumber() || s_.at(pos_) == '_' || s_.at(pos_) == '.'))
      ++pos_;
    return s_.mid(start, pos_ - start);
  }

  // Reads a name and then goes back, line count included, as the skipped space may hold line
  // breaks. An empty result means no name starts here, which also covers the end of the text.
  QString peekIdent() {
    skip();
    const int save = pos_;
    const int saveLine = line_;
    QString id = atIdentStart() ? ident() : QString();
    pos_ = save;
    line_ = saveLine;
    return id;
  }

  bool accept(QChar c) {
    skip();
    if (pos_ < s_.size() && s_.at(pos_) == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void expect(QChar c) {
    if (!accept(c)) fail(QStringLiteral("'%1' was expected").arg(c));
  }

  TDefinitionObject parseObject() {
    TDefinitionObject obj;
    obj.Line = line_;
    const QString kw = ident();
    if (kw == QLatin1String("inherited"))
      obj.Inherited = true;
    else if (kw != QLatin1String("object"))
      fail(QStringLiteral("'object' or 'inherited' was expected, not '%1'").arg(kw));
    // The first name is the class unless a colon follows: "object TPage" gives ClassName TPage and
    // no Name, "object P1: TPanel" gives both.
    QString first = ident();
    if (accept(':')) {
      obj.Name = first;
      obj.ClassName = ident();
    } else {
      obj.ClassName = first;
    }
    if (accept('(')) {
      obj.Ancestor = ident();
      expect(')');
    }
    for (;;) {
      const QString next = peekIdent();
      if (next.isEmpty()) fail(QStringLiteral("'end' was expected"));
      if (next == QLatin1String("end")) {
        ident();
        break;
      }
      if (next == QLatin1String("object") || next == QLatin1String("inherited")) {
        obj.Children.push_back(parseObject());
        continue;
      }
      const QString name = ident();
      expect('=');
      obj.Properties.emplace_back(name, value());
    }
    return obj;
  }

  // Joins the pieces of one text: quoted runs, # with a decimal character code, and continuations
  // after '+'. For example 'It''s'#13'ok' gives It's, a carriage return and ok.
  QString quoted() {
    QString out;
    for (;;) {
      if (pos_ < s_.size() && s_.at(pos_) == '\'') {
        ++pos_;
        for (;;) {
          if (pos_ >= s_.size() || s_.at(pos_) == '\n') fail(QStringLiteral("unterminated text"));
          if (s_.at(pos_) == '\'') {
            if (pos_ + 1 < s_.size() && s_.at(pos_ + 1) == '\'') {
              out += '\'';
              pos_ += 2;
              continue;
            }
            ++pos_;
            break;
          }
          out += s_.at(pos_++);
        }
      } else if (pos_ < s_.size() && s_.at(pos_) == '#') {
        ++pos_;
        const int start = pos_;
        while (pos_ < s_.size() && s_.at(pos_).isDigit()) ++pos_;
        if (start == pos_) fail(QStringLiteral("a character code was expected after '#'"));
        out += QChar(s_.mid(start, pos_ - start).toInt());
      } else {
        fail(QStringLiteral("a text was expected"));
      }
      if (pos_ < s_.size() && (s_.at(pos_) == '\'' || s_.at(pos_) == '#')) continue;
      // A text may go on after '+', on the next line.
      const int save = pos_;
      const int saveLine = line_;
      skip();
      if (pos_ < s_.size() && s_.at(pos_) == '+') {
        ++pos_;
        skip();
        continue;
      }
      pos_ = save;
      line_ = saveLine;
      return out;
    }
  }

  QVariant value() {
    skip();
    if (pos_ >= s_.size()) fail(QStringLiteral("a value was expected"));
    const QChar c = s_.at(pos_);
    if (c == '\'' || c == '#') return quoted();
    if (c == '[') {
      ++pos_;
      QStringList items;
      if (!accept(']')) {
        do items << ident();
        while (accept(','));
        expect(']');
      }
      return items;
    }
    if (c == '(') {
      ++pos_;
      // Parts are separated by space alone, as in (1 2 3); a comma would be read as the start of a
      // value and fail.
      QVariantList items;
      while (!accept(')')) items << value();
      return items;
    }
    if (c == '<') {
      ++pos_;
      QVariantList items;
      while (!accept('>')) {
        if (ident() != QLatin1String("item")) fail(QStringLiteral("'item' was expected"));
        QVariantMap m;
        // At the end of the text peekIdent gives an empty name, so the loop goes on to ident,
        // which throws instead of letting it run for ever.
        while (peekIdent() != QLatin1String("end")) {
          const QString name = ident();
          expect('=');
          m.insert(name, value());
        }
        ident();
        items << m;
      }
      return items;
    }
    if (c == '{') {
      ++pos_;
      QByteArray hex;
      while (pos_ < s_.size() && s_.at(pos_) != '}') {
        // This loop moves past line breaks itself instead of through skip, so it has to count
        // them.
        if (s_.at(pos_) == '\n') ++line_;
        if (!s_.at(pos_).isSpace()) hex += s_.at(pos_).toLatin1();
        ++pos_;
      }
      expect('}');
      return QByteArray::fromHex(hex);
    }
    if (c == '-' || c == '+' || c.isDigit() || c == '$') {
      const int start = pos_;
      ++pos_;
      if (c == '$') {
        while (pos_ < s_.size() && isxdigit(s_.at(pos_).toLatin1())) ++pos_;
        bool ok = false;
        // The digits start behind the $: $FF gives 255. A $ with no digit fails the conversion.
        const qlonglong v = s_.mid(start + 1, pos_ - start - 1).toLongLong(&ok, 16);
        if (!ok) fail(QStringLiteral("bad hexadecimal number"));
        return v;
      }
      bool isFloat = false;
      while (pos_ < s_.size() && (s_.at(pos_).isDigit() || s_.at(pos_) == '.' ||
                                  s_.at(pos_) == 'e' || s_.at(pos_) == 'E')) {
        // A point or exponent makes a double: 12 stays an integer, 1.5 and 2E3 do not.
        if (!s_.at(pos_).isDigit()) isFloat = true;
        ++pos_;
      }
      const QString num = s_.mid(start, pos_ - start);
      bool ok = false;
      if (isFloat) {
        const double d = num.toDouble(&ok);
        if (!ok) fail(QStringLiteral("bad number '%1'").arg(num));
        return d;
      }
      const qlonglong v = num.toLongLong(&ok);
      if (!ok) fail(QStringLiteral("bad number '%1'").arg(num));
      return v;
    }
    const QString id = ident();
    if (id.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0) return true;
    if (id.compare(QLatin1String("False"), Qt::CaseInsensitive) == 0) return false;
    return id;
  }

  // A reference, not a copy: the text has to outlive the parser, which holds in
  // ParseFormDefinition because the parser is a temporary within the call.
  const QString& s_;
  int pos_ = 0;
  int line_ = 1;
};

}  // namespace

TDefinitionObject ParseFormDefinition(const QString& text) { return Parser(text).parseRoot(); }

bool IsEventName(const QString& name) {
  // Asked for every property a definition sets: most names are out at their first letter.
  if (name.isEmpty() || (name.front() != u'O' && name.front() != u'B' && name.front() != u'A'))
    return false;
  for (const char* prefix : {"On", "Before", "After"}) {
    const QLatin1String p(prefix);
    // The length test comes first so that the character behind the prefix exists: OnClick passes
    // by its C, Only fails by its l, and On alone is too short.
    if (name.size() > p.size() && name.startsWith(p) && name.at(p.size()).isUpper()) return true;
  }
  return false;
}

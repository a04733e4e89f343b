#pragma once
// The wire encoding read straight from its bytes, without building a JSON tree first: a
// packet goes from the text to its rows directly. The reader is strict: whatever is not
// plain valid JSON of the expected shape gives nullopt (or false), and the caller takes the
// tree path (VariantFromJson), which accepts the same texts and names the fault.

#include <QByteArrayView>
#include <QString>
#include <optional>

#include "classlib/data/variant.h"

class JsonCursor {
 public:
  explicit JsonCursor(QByteArrayView text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The next character after blanks; 0 at the end.
  char Peek() {
    // Compact JSON, as peers send it, has no blanks: one test for the usual case.
    if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return *p_;
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    return p_ < end_ ? *p_ : 0;
  }
  // Takes `c` when it comes next.
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++p_;
    return true;
  }
  bool AtEnd() { return Peek() == 0 && p_ == end_; }  // nothing but blanks left
  bool String(QString& out);         // a string value
  bool RawString(QByteArrayView& inner, bool& escaped);  // the bytes between the quotes
  // A string's bytes with any escapes resolved, into `buffer` only when it has some.
  bool Name(QByteArrayView& name, QByteArray& buffer);
  // An integer beyond 2^53 fails unless `exact` is false: it is then read as a double.
  bool Number(double& value, bool& integral, qint64& integer, bool exact = true);
  bool Literal(const char* word);    // true, false, null
  bool Skip();                       // any value (integers checked for syntax only)
  // A value's bytes, skipped over.
  bool Span(QByteArrayView& span);
  const char* Position() const { return p_; }
  QByteArrayView Rest() const { return QByteArrayView(p_, end_ - p_); }
  void Advance(qsizetype n) { p_ += n; }

 private:
  const char* p_;
  const char* const end_;
  int depth_ = 0;
};

// The text of one JSON string from its inner bytes (escapes resolved); false when invalid.
bool JsonUnescape(QByteArrayView inner, bool escaped, QString& out);

std::optional<Variant> VariantFromJsonText(QByteArrayView text);
// The value at the cursor, which is left after it.
std::optional<Variant> VariantAt(JsonCursor& c);

// What QJsonDocument takes but this system refuses, as the reader above does: a control
// character left raw inside a string, an escaped NUL (no PostgreSQL text holds one), a
// surrogate escape without its other half, and an integer beyond 2^53, which no double
// holds exactly. With `outerIntegers` an integer that is a member of the outermost object
// or array is let through (a request's id, which is copied back as sent).
struct JsonTextFault {
  qsizetype offset = 0;
  QString reason;
};
std::optional<JsonTextFault> FindJsonTextFault(QByteArrayView text, bool outerIntegers = false);

// The largest integer a JSON number is read as exactly (2^53).
inline constexpr qint64 kMaxExactInteger = 9007199254740992;
std::optional<DataPacket> PacketFromJsonText(QByteArrayView text);  // the object inside {"packet":…}

/*
 * Turns a mask string into a list of displayed positions and edits a value against it. The content
 * lies in chars_, one entry per position, null where empty and at literals; with no positions at
 * all, the same methods work on plain_. Characters enter chars_ after Accept has tested and
 * case-converted them for their position. SetText and Paste lay out strings through fill, KeyPress
 * places single characters, and removeRange closes gaps on deletion. SetCursorPosition also
 * collapses the selection, so a selected range must be read before calling it.
 */
#include "classlib/mask/editmask.h"

#include <algorithm>

namespace {

bool isAsciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

}  // namespace

// ---------------------------------------------------------------------------------------
// TEditMask

TEditMask::TEditMask(const QString& editMask) : source_(editMask) {
  // The mask ends at the first ';' that is not escaped.
  int end = 0;
  while (end < editMask.size() && editMask[end] != QLatin1Char(';')) {
    // An escaped ';' is stepped over as a pair: "00\;0;0" ends at index 5. After a trailing
    // backslash, end is one past the size, which left() and the test below tolerate.
    if (editMask[end] == QLatin1Char('\\')) ++end;
    ++end;
  }
  const QString mask = editMask.left(end);
  if (end < editMask.size()) {
    const QString rest = editMask.mid(end + 1);
    const int sep = rest.indexOf(QLatin1Char(';'));
    const QString save = sep < 0 ? rest : rest.left(sep);
    saveLiterals_ = save.trimmed() != QLatin1String("0");
    if (sep >= 0 && sep + 1 < rest.size()) blank_ = rest[sep + 1];
  }

  TMaskCase currentCase = TMaskCase::None;
  for (int i = 0; i < mask.size(); ++i) {
    const QChar c = mask[i];
    const QChar next = i + 1 < mask.size() ? mask[i + 1] : QChar();
    TMaskPosition p;
    p.Case = currentCase;
    switch (c.unicode()) {
      // A directive adds no position: continue skips the push_back below. A case set here lasts
      // until the next case directive.
      case '!': trimTrailing_ = true; continue;
      case '>':
        if (next == QLatin1Char('<')) { currentCase = TMaskCase::None; ++i; }
        else currentCase = TMaskCase::Upper;
        continue;
      case '<':
        if (next == QLatin1Char('>')) { currentCase = TMaskCase::None; ++i; }
        else currentCase = TMaskCase::Lower;
        continue;
      case '\\':
        if (next.isNull()) continue;
        p.Literal = next;
        ++i;
        break;
      case 'L': p.Kind = TMaskCharKind::Letter; p.Required = true; break;
      case 'l': p.Kind = TMaskCharKind::Letter; break;
      case 'A': p.Kind = TMaskCharKind::LetterOrDigit; p.Required = true; break;
      case 'a': p.Kind = TMaskCharKind::LetterOrDigit; break;
      case '0': p.Kind = TMaskCharKind::Digit; p.Required = true; break;
      case '9': p.Kind = TMaskCharKind::Digit; break;
      case 'C': p.Kind = TMaskCharKind::AnyChar; p.Required = true; break;
      case 'c': p.Kind = TMaskCharKind::AnyChar; break;
      case '#': p.Kind = TMaskCharKind::DigitOrSign; break;
      default: p.Literal = c; break;
    }
    positions_.push_back(p);
  }
}

// Positions outside the mask count as literals, so a loop over literals needs its own bounds check
// before it indexes Positions().
bool TEditMask::IsLiteral(int pos) const {
  return pos < 0 || pos >= Length() || positions_[pos].Kind == TMaskCharKind::Literal;
}

QChar TEditMask::Accept(int pos, QChar c) const {
  if (IsLiteral(pos) || c.isNull() || c == QLatin1Char(' ')) return {};
  const TMaskPosition& p = positions_[pos];
  // Case is converted before the test, and the converted character is what gets stored: under ">L"
  // an 'a' comes back as 'A'.
  if (p.Case == TMaskCase::Upper) c = c.toUpper();
  else if (p.Case == TMaskCase::Lower) c = c.toLower();
  bool ok = false;
  switch (p.Kind) {
    case TMaskCharKind::Letter: ok = c.isLetter(); break;
    case TMaskCharKind::LetterOrDigit: ok = c.isLetter() || isAsciiDigit(c); break;
    case TMaskCharKind::Digit: ok = isAsciiDigit(c); break;
    case TMaskCharKind::DigitOrSign:
      ok = isAsciiDigit(c) || c == QLatin1Char('+') || c == QLatin1Char('-');
      break;
    case TMaskCharKind::AnyChar: ok = c.isPrint(); break;
    case TMaskCharKind::Literal: break;
  }
  return ok ? c : QChar();
}

// ---------------------------------------------------------------------------------------
// TMaskEditor

TMaskEditor::TMaskEditor(const QString& editMask) : mask_(editMask) {
  chars_.assign(mask_.Length(), QChar());
}

void TMaskEditor::SetEditMask(const QString& editMask) {
  // Read while the old mask is still in place, since Text depends on it. chars_ must then have the
  // new length before SetText writes into it: "1234" held under "99/99;0" shows as "12-34" under
  // "99-99".
  const QString value = Text();
  mask_ = TEditMask(editMask);
  chars_.assign(mask_.Length(), QChar());
  plain_.clear();
  selLength_ = 0;
  SetText(value);
}

QString TMaskEditor::Text() const {
  if (mask_.IsEmpty()) return plain_;
  // Literals alone are no value, so an unfilled mask gives "" and not its slashes.
  if (IsBlank()) return QString();
  QString out;
  const int n = mask_.Length();
  if (!mask_.SaveLiterals()) {
    // Empty positions inside become spaces to keep later characters in place: 1_/23 gives "1 23",
    // which fill reads back the same way.
    for (int i = 0; i < n; ++i)
      if (!mask_.IsLiteral(i)) out += chars_[i].isNull() ? QChar(' ') : chars_[i];
    return out.trimmed();
  }
  for (int i = 0; i < n; ++i) {
    if (mask_.IsLiteral(i)) out += mask_.Positions()[i].Literal;
    else out += chars_[i].isNull() ? QChar(' ') : chars_[i];
  }
  if (mask_.TrimTrailing()) {
    int len = out.size();
    while (len > 0 && out[len - 1] == QLatin1Char(' ')) --len;
    out.truncate(len);
  }
  return out;
}

void TMaskEditor::SetText(const QString& value) {
  selLength_ = 0;
  if (mask_.IsEmpty()) {
    plain_ = value;
    SetCursorPosition(static_cast<int>(plain_.size()));
    return;
  }
  fill(0, value, true);
}

// Gives one character per position, so an index in the shown text is also an index in the mask;
// SetEditText relies on this.
QString TMaskEditor::EditText() const {
  if (mask_.IsEmpty()) return plain_;
  QString out;
  for (int i = 0; i < mask_.Length(); ++i) {
    if (mask_.IsLiteral(i)) out += mask_.Positions()[i].Literal;
    else out += chars_[i].isNull() ? mask_.BlankChar() : chars_[i];
  }
  return out;
}

void TMaskEditor::SetEditText(const QString& shown) {
  if (mask_.IsEmpty()) {
    plain_ = shown;
  } else if (shown.size() == mask_.Length()) {
    for (int i = 0; i < mask_.Length(); ++i) {
      const QChar c = shown[i];
      chars_[i] = c == mask_.BlankChar() ? QChar() : mask_.Accept(i, c);
    }
  } else {
    // With another length the positions no longer line up, so the text is laid out again; fill
    // moves the cursor, hence the saved one.
    const int keep = cursor_;
    fill(0, shown, true);
    cursor_ = keep;
  }
  SetCursorPosition(cursor_);
}

void TMaskEditor::Clear() {
  plain_.clear();
  std::fill(chars_.begin(), chars_.end(), QChar());
  cursor_ = 0;
  selStart_ = 0;
  selLength_ = 0;
}

void TMaskEditor::SetCursorPosition(int pos) {
  const int len = mask_.IsEmpty() ? static_cast<int>(plain_.size()) : mask_.Length();
  cursor_ = std::clamp(pos, 0, len);
  selStart_ = cursor_;
  selLength_ = 0;
}

void TMaskEditor::SetSelection(int start, int length) {
  const int len = mask_.IsEmpty() ? static_cast<int>(plain_.size()) : mask_.Length();
  if (length < 0) {
    start += length;
    length = -length;
  }
  start = std::clamp(start, 0, len);
  selStart_ = start;
  selLength_ = std::clamp(length, 0, len - start);
  cursor_ = start;
}

void TMaskEditor::SelectAll() {
  SetSelection(0, mask_.IsEmpty() ? static_cast<int>(plain_.size()) : mask_.Length());
}

// Empties masked positions in place, unlike removeRange, so typing or pasting over a selection
// shifts nothing behind it.
bool TMaskEditor::clearSelection() {
  if (selLength_ <= 0) return false;
  const int from = selStart_;
  const int to = selStart_ + selLength_;
  if (mask_.IsEmpty()) {
    plain_.remove(from, to - from);
  } else {
    for (int i = from; i < to; ++i) chars_[i] = QChar();
  }
  cursor_ = from;
  selLength_ = 0;
  return true;
}

// With a mask, tries in turn a literal just passed, the next editable position, a space, and the
// literal closing the group. The selection is cleared inside the branch that succeeds, so a
// refusal leaves everything as it was.
bool TMaskEditor::KeyPress(QChar c) {
  if (c.isNull()) return false;
  if (mask_.IsEmpty()) {
    clearSelection();
    plain_.insert(cursor_, c);
    ++cursor_;
    selStart_ = cursor_;
    return true;
  }
  const int start = selLength_ > 0 ? selStart_ : cursor_;
  // The cursor already moved past the literal the user types ("18/" under 99/99/9999).
  for (int i = start - 1; i >= 0 && mask_.IsLiteral(i); --i) {
    if (mask_.Positions()[i].Literal == c) {
      clearSelection();
      SetCursorPosition(start);
      return true;
    }
  }
  const int pos = nextEditable(start);
  // pos is Length() when no editable position follows; Accept refuses that, and the space test
  // below checks the bound itself.
  const QChar accepted = mask_.Accept(pos, c);
  if (!accepted.isNull()) {
    clearSelection();
    chars_[pos] = accepted;
    SetCursorPosition(skipLiterals(pos + 1));
    return true;
  }
  if (c == QLatin1Char(' ') && pos < mask_.Length() && !mask_.Positions()[pos].Required) {
    clearSelection();
    chars_[pos] = QChar();
    SetCursorPosition(skipLiterals(pos + 1));
    return true;
  }
  // Typing a literal of the run that closes the current group jumps past it.
  for (int i = groupEnd(start); i < mask_.Length() && mask_.IsLiteral(i); ++i) {
    if (mask_.Positions()[i].Literal == c) {
      clearSelection();
      // With "1" typed under 99/99/9999 the cursor is at 1; '/' is found at 2 and the cursor goes
      // to 3, leaving position 1 empty.
      SetCursorPosition(i + 1);
      return true;
    }
  }
  return false;
}

bool TMaskEditor::Paste(const QString& text) {
  if (mask_.IsEmpty()) {
    if (text.isEmpty()) return false;
    clearSelection();
    plain_.insert(cursor_, text);
    SetCursorPosition(cursor_ + static_cast<int>(text.size()));
    return true;
  }
  // Works on a copy, because the selection has to be cleared before fill runs, yet must survive if
  // nothing is taken.
  TMaskEditor trial = *this;
  trial.clearSelection();
  if (trial.fill(trial.cursor_, text, false) == 0) return false;
  *this = trial;
  return true;
}

void TMaskEditor::Backspace() {
  if (mask_.IsEmpty()) {
    if (!clearSelection() && cursor_ > 0) {
      plain_.remove(cursor_ - 1, 1);
      SetCursorPosition(cursor_ - 1);
    }
    return;
  }
  if (selLength_ > 0) {
    const int from = selStart_;
    removeRange(from, from + selLength_);
    SetCursorPosition(from);
    return;
  }
  const int p = prevEditable(cursor_);
  if (p < 0) {
    SetCursorPosition(0);
    return;
  }
  // With the cursor at 3 under 99/99/9999, p is 1: the slash at 2 is passed over and the cursor
  // ends at 1.
  removeRange(p, p + 1);
  SetCursorPosition(p);
}

void TMaskEditor::Delete() {
  if (mask_.IsEmpty()) {
    if (!clearSelection() && cursor_ < plain_.size()) plain_.remove(cursor_, 1);
    return;
  }
  if (selLength_ > 0) {
    const int from = selStart_;
    removeRange(from, from + selLength_);
    SetCursorPosition(from);
    return;
  }
  const int p = nextEditable(cursor_);
  if (p >= mask_.Length()) return;
  removeRange(p, p + 1);
  SetCursorPosition(p);
}

bool TMaskEditor::IsBlank() const {
  if (mask_.IsEmpty()) return plain_.isEmpty();
  for (int i = 0; i < mask_.Length(); ++i)
    if (!mask_.IsLiteral(i) && !chars_[i].isNull()) return false;
  return true;
}

bool TMaskEditor::IsComplete() const { return FirstMissing() < 0; }

int TMaskEditor::FirstMissing() const {
  for (int i = 0; i < mask_.Length(); ++i)
    if (!mask_.IsLiteral(i) && mask_.Positions()[i].Required && chars_[i].isNull()) return i;
  return -1;
}

// Places `value` from `from` on: literals of the mask are skipped (and consumed when the
// value carries them), refused characters dropped, a space leaves its position empty.
int TMaskEditor::fill(int from, const QString& value, bool clearRest) {
  const int n = mask_.Length();
  if (clearRest)
    for (int i = from; i < n; ++i) chars_[i] = QChar();
  int pos = from;
  int end = from;  // just after the last position written
  int taken = 0;
  for (int i = 0; i < value.size() && pos < n;) {
    const QChar c = value[i];
    if (mask_.IsLiteral(pos)) {
      if (mask_.Positions()[pos].Literal == c) {
        ++i;
        ++taken;
      }
      // An unmatched literal is skipped while the value's character is tried again at the next
      // position, so "1234" and "12/34" fill 99/99 alike.
      ++pos;
      continue;
    }
    // Tested before Accept, which refuses spaces. Unlike KeyPress, this empties required positions
    // too, so the spaces written by Text hold their place.
    if (c == QLatin1Char(' ')) {
      chars_[pos++] = QChar();
      end = pos;
      ++i;
      ++taken;
      continue;
    }
    const QChar accepted = mask_.Accept(pos, c);
    if (!accepted.isNull()) {
      chars_[pos++] = accepted;
      end = pos;
      ++i;
      ++taken;
      continue;
    }
    // A short group ended early by its closing literal ("1/2/2026" under 99/99/9999).
    const int ge = groupEnd(pos);
    if (ge < n && mask_.Positions()[ge].Literal == c) {
      // For "1/2/2026" the first '/' meets position 1, the group ends at 2 and pos becomes 3; the
      // second takes pos from 4 to 6. The result is 1_/2_/2026.
      pos = ge + 1;
      end = pos;
      ++taken;
    }
    ++i;
  }
  SetCursorPosition(skipLiterals(end));
  return taken;
}

int TMaskEditor::nextEditable(int pos) const {
  while (pos < mask_.Length() && mask_.IsLiteral(pos)) ++pos;
  return std::min(pos, mask_.Length());
}

int TMaskEditor::prevEditable(int pos) const {
  for (int i = std::min(pos, mask_.Length()) - 1; i >= 0; --i)
    if (!mask_.IsLiteral(i)) return i;
  return -1;
}

int TMaskEditor::skipLiterals(int pos) const { return nextEditable(pos); }

int TMaskEditor::groupEnd(int pos) const {
  while (pos < mask_.Length() && !mask_.IsLiteral(pos)) ++pos;
  return pos;
}

// Empties the editable positions of [from, to); within each group the characters after
// the range move left when every one of them fits its new position.
void TMaskEditor::removeRange(int from, int to) {
  // Each group is handled apart, so no character crosses a literal. With 12/34/5678 under
  // 99/99/9999, removing [6, 7) gives 12/34/678_.
  const int n = mask_.Length();
  int gs = 0;
  while (gs < n) {
    if (mask_.IsLiteral(gs)) {
      ++gs;
      continue;
    }
    const int ge = groupEnd(gs);
    const int a = std::max(gs, from);
    const int b = std::min(ge, to);
    if (a < b) {
      // The shift is built in a copy, so one that fails halfway leaves chars_ untouched.
      std::vector<QChar> moved(chars_.begin() + a, chars_.begin() + ge);
      bool fits = true;
      for (int k = a; k < ge; ++k) {
        const int src = k + (b - a);
        const QChar c = src < ge ? chars_[src] : QChar();
        const QChar placed = c.isNull() ? QChar() : mask_.Accept(k, c);
        if (!c.isNull() && placed.isNull()) {
          fits = false;
          break;
        }
        moved[k - a] = placed;
      }
      if (fits) {
        std::copy(moved.begin(), moved.end(), chars_.begin() + a);
      } else {
        // Under "L0" holding A5, removing position 0 would move the 5 to the letter position,
        // which refuses it; the result is _5.
        for (int k = a; k < b; ++k) chars_[k] = QChar();
      }
    }
    gs = ge;
  }
}

// An empty value shows the bare mask, "__/__" for "99/99"; without a mask the value comes back
// unchanged.
QString FormatMaskText(const QString& editMask, const QString& value) {
  TMaskEditor editor(editMask);
  editor.SetText(value);
  return editor.EditText();
}

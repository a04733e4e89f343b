#pragma once
// Edit masks of the form "mask;save-literals;blank" and the editing state of a masked edit.
//
// Mask characters:
//   >  following letters upper case     <  lower case     <>  no case conversion
//   L  letter, required                 l  letter, optional
//   A  letter or digit, required        a  letter or digit, optional
//   0  digit, required                  9  digit, optional
//   C  any character, required          c  any character, optional
//   #  digit, '+' or '-', optional
//   \  the next character is a literal
//   !  the text's trailing blanks are trimmed (with literals saved)
//   anything else is a literal shown as is.
// After the mask, ";0" leaves the literals out of Text (";1", the default, keeps them) and
// a third field gives the character shown at empty positions (default '_').
//
// Text (the field's value):
//   save-literals 0: the characters entered, empty positions as spaces, trimmed both ends;
//   save-literals 1: the displayed text with empty positions as spaces ("!" trims the
//                    trailing ones); "" while no position is filled.
// EditText is what the edit shows: literals, entered characters, the blank at empty
// positions. A typed space means "no character": optional positions take it and stay
// empty, required ones refuse it. An empty mask ("") means no mask: plain text editing.

#include <QChar>
#include <QString>
#include <vector>

enum class TMaskCase { None, Upper, Lower };
enum class TMaskCharKind { Literal, Letter, LetterOrDigit, Digit, DigitOrSign, AnyChar };

struct TMaskPosition {
  TMaskCharKind Kind = TMaskCharKind::Literal;
  bool Required = false;
  TMaskCase Case = TMaskCase::None;
  QChar Literal;  // literal positions only
};

// A parsed mask; cheap to copy.
class TEditMask {
 public:
  TEditMask() = default;  // no mask
  explicit TEditMask(const QString& editMask);

  const QString& EditMask() const { return source_; }
  bool IsEmpty() const { return positions_.empty(); }
  bool SaveLiterals() const { return saveLiterals_; }
  QChar BlankChar() const { return blank_; }
  bool TrimTrailing() const { return trimTrailing_; }

  int Length() const { return static_cast<int>(positions_.size()); }  // displayed length
  const std::vector<TMaskPosition>& Positions() const { return positions_; }
  bool IsLiteral(int pos) const;  // also true outside the mask
  // The character as the position stores it (case converted), or a null QChar when the
  // position refuses it. Spaces are not characters (see above).
  QChar Accept(int pos, QChar c) const;

 private:
  QString source_;
  std::vector<TMaskPosition> positions_;
  bool saveLiterals_ = true;
  QChar blank_ = QLatin1Char('_');
  bool trimTrailing_ = false;
};

// The content, cursor and selection of a masked edit. A widget feeds it its current
// text and selection, applies one operation, and shows EditText() and CursorPosition().
class TMaskEditor {
 public:
  explicit TMaskEditor(const QString& editMask = QString());

  // Changes the mask keeping the value: Text() before equals (as far as the new mask can
  // hold it) Text() after.
  void SetEditMask(const QString& editMask);
  const TEditMask& Mask() const { return mask_; }

  QString Text() const;                 // the value (see the top of this file)
  void SetText(const QString& value);   // from code: formats the value into the mask
  QString EditText() const;             // as shown
  void SetEditText(const QString& shown);  // the widget's current text, positions kept
  void Clear();

  int CursorPosition() const { return cursor_; }
  void SetCursorPosition(int pos);      // drops the selection
  int SelStart() const { return selStart_; }
  int SelLength() const { return selLength_; }
  void SetSelection(int start, int length);  // the cursor goes to the start
  void SelectAll();

  // Editing at the cursor; a selection is replaced (typing, paste) or cleared (deletion).
  // Typing overwrites the next editable position, skipping literals; typing the literal
  // that ends the current group jumps past it. Returns false when refused: nothing changed.
  bool KeyPress(QChar c);
  // Paste: the characters are placed from the cursor on as typing would place them,
  // refused ones skipped. Returns false when none was taken.
  bool Paste(const QString& text);
  // Backspace clears the editable position before the cursor, moving over literals;
  // Delete the one at or after it. The rest of the group moves left when it fits.
  void Backspace();
  void Delete();

  bool IsBlank() const;        // no position filled
  bool IsComplete() const;     // every required position filled
  int FirstMissing() const;    // displayed index of the first empty required position, -1

 private:
  int fill(int from, const QString& value, bool clearRest);  // characters taken
  int nextEditable(int pos) const;  // first editable >= pos, or Length()
  int prevEditable(int pos) const;  // last editable < pos, or -1
  int skipLiterals(int pos) const;
  int groupEnd(int pos) const;      // first literal >= pos, or Length()
  void removeRange(int from, int to);
  bool clearSelection();

  TEditMask mask_;
  std::vector<QChar> chars_;  // per position; null = empty; literals unused
  QString plain_;             // the text when there is no mask
  int cursor_ = 0;
  int selStart_ = 0;
  int selLength_ = 0;
};

// The value as a masked edit with this mask would show it.
QString FormatMaskText(const QString& editMask, const QString& value);

// Random masks and key sequences against the edit mask engine. The input is the mask,
// a zero byte, then the operations, one byte each (some take the next bytes as data).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include "classlib/mask/editmask.h"

namespace {

// The default argument is evaluated where check is called, so the message gives the failing
// check's line. The abort makes the fuzzer keep the input as a crash.
void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

void checkState(const TMaskEditor& e) {
  const QString shown = e.EditText();
  // An empty mask fixes no length, so only a set mask ties the edit text to one character per
  // position.
  if (!e.Mask().IsEmpty()) check(shown.size() == e.Mask().Length());
  check(e.CursorPosition() >= 0 && e.CursorPosition() <= shown.size());
  check(e.SelStart() >= 0 && e.SelLength() >= 0 && e.SelStart() + e.SelLength() <= shown.size());
  check(e.Text().size() <= shown.size());
  check(e.IsComplete() == (e.FirstMissing() < 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t split = 0;
  while (split < size && data[split] != 0) ++split;
  const QString mask = QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<qsizetype>(split));
  TMaskEditor e(mask);
  checkState(e);
  // Without a zero byte, split equals size and no operation runs.
  for (size_t i = split + 1; i < size; ++i) {
    const uint8_t op = data[i];
    const uint8_t arg = i + 1 < size ? data[i + 1] : 0;
    switch (op) {
      case 1: e.Backspace(); break;
      case 2: e.Delete(); break;
      case 3: e.SelectAll(); break;
      case 4: e.SetCursorPosition(arg % 40); ++i; break;
      // The length byte is signed, so selections also run backwards: 0xFB gives -5. If that byte
      // is absent, the operation byte itself stands in.
      case 5: e.SetSelection(arg % 40, static_cast<int8_t>(data[i + 2 < size ? i + 2 : i]) % 40); i += 2; break;
      case 6: {  // paste the next arg%16 bytes
        // The inner min keeps the unsigned subtraction from wrapping near the end. With size 10, i
        // 7 and arg 20, 4 bytes are asked for and 1 is left, so n is 1.
        const size_t n = std::min<size_t>(arg % 16, size - std::min(size, i + 2));
        e.Paste(QString::fromLatin1(reinterpret_cast<const char*>(data + i + 2), static_cast<qsizetype>(n)));
        i += 1 + n;
        break;
      }
      case 7: e.SetText(e.Text()); break;
      case 8: e.SetEditText(e.EditText()); break;
      // The + 1 admits the whole mask and avoids a modulo by zero when it is empty. i does not
      // move here, so the length byte also runs as the next operation.
      case 9: e.SetEditMask(mask.left(arg % (mask.size() + 1))); break;
      default: e.KeyPress(QChar(op)); break;
    }
    checkState(e);
  }
  (void)FormatMaskText(mask, e.Text());
  return 0;
}

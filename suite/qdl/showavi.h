#pragma once
// The suite's busy indicator (library qdl): a modeless frameless window centred on a form,
// with a moving picture and a text, shown around server calls and queries.
//
// Shows are counted: each ActiveShowAvi needs its DeactiveShowAvi, and the window goes away
// with the last one, so that a handler that shows and hides the indicator inside another
// one's call leaves the outer indicator up. The latest show's picture and text are shown;
// when it is hidden, the picture and text of the show under it come back. DeactiveShowAvi
// with nothing shown does nothing.
//
// ActiveShowAvi paints the window before it returns, because the caller then blocks the
// user-interface thread. Over a window already on screen that is one synchronous repaint;
// a window just being mapped is first awaited with the window system's events alone (no
// user input, timers or sockets). The picture moves on a timer, so only while the event loop runs.

#include <QString>

class TForm;

namespace Showavi {

// Kinds of picture: 0 a spinner (waiting), 1 a moving bar (transfer), 6 an hourglass;
// any other kind shows the spinner. An empty text shows "Aguarde...". `owner` may be
// nullptr: the window is then centred on the active window. An owner (or active window)
// not on screen, such as a form connecting in its creation handler, leaves the indicator
// centred over the host's main window; with that not on screen either, it is a window of
// its own centred over the main window's place or the screen.
void ActiveShowAvi(TForm* owner, int kind, const QString& text = {});
void DeactiveShowAvi();

// For tests and diagnostics.
bool IsShowing();      // the window is up
int Depth();           // shows not yet hidden
QString CurrentText(); // the text shown; "" when none
int CurrentKind();     // the picture shown; -1 when none

}  // namespace Showavi

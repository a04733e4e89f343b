// Edits, masked edits, combo box and notebook: their change events and key handling.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>
#include <QTimer>

#include "classlib/core/forms.h"
#include "classlib/core/extctrls.h"
#include "classlib/core/stdctrls.h"
#include "classlib/core/testing/recordingpresenter.h"

namespace {

// A shown, active form holding the control under test.
class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    form = std::make_unique<TForm>();
    form->SetBounds(10, 10, 400, 300);
  }
  // The form is both owner and parent, and tests keep only the plain pointer. Controls are 21
  // high, so tops of 8 and 40 do not overlap.
  template <class T>
  T* add(int top) {
    auto* c = new T(form.get());
    c->SetParent(form.get());
    c->SetBounds(8, top, 150, 21);
    return c;
  }
  // Key handling depends on real focus, so the window must be active before the control asks for
  // it. A failed ASSERT leaves this helper only, not the test that called it.
  void show(TWinControl* focus) {
    form->Show();
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    focus->SetFocus();
    ASSERT_TRUE(focus->FocusWidget()->hasFocus());
  }
  // Declared before the form, so the form is destroyed first, while this scope still exists.
  TPresenterScope<TRecordingPresenter> ui;
  std::unique_ptr<TForm> form;
};

TEST_F(ControlsTest, EditChangeFiresForTypingAndCodeButNotForTheSameText) {
  auto* e = add<TEdit>(8);
  int changes = 0;
  e->OnChange = [&](TObject* s) {
    EXPECT_EQ(s, e);
    ++changes;
  };
  e->SetText("abc");
  EXPECT_EQ(changes, 1);
  e->SetText("abc");
  EXPECT_EQ(changes, 1);
  show(e);
  // With the text selected, "x" replaces "abc" and "y" is added: two changes on top of the first
  // one.
  e->SelectAll();
  QTest::keyClicks(e, "xy");
  EXPECT_EQ(e->Text(), "xy");
  EXPECT_EQ(changes, 3);
}

TEST_F(ControlsTest, ChangeRaisedFromCodeGoesToTheCaller) {
  auto* e = add<TEdit>(8);
  // The same handler is reached in two ways: from SetText the exception passes to the caller, from
  // a key it ends up as a message in the presenter.
  e->OnChange = [](TObject*) { throw Exception("recusado"); };
  EXPECT_THROW(e->SetText("x"), Exception);
  EXPECT_TRUE(ui->Messages().isEmpty());
  show(e);
  QTest::keyClick(e, Qt::Key_A);  // typed: shown by the application, never thrown
  EXPECT_EQ(ui->Messages(), QStringList{"recusado"});
}

TEST_F(ControlsTest, KeyPressCanReplaceOrDiscardTheCharacter) {
  auto* e = add<TEdit>(8);
  // The character comes by reference, and a null one means it is dropped. Of "axc!", a becomes b,
  // x vanishes, c passes, and the exception at ! keeps that character out too, leaving "bc".
  e->OnKeyPress = [](TObject*, QChar& k) {
    if (k == 'x') k = QChar();
    else if (k == 'a') k = 'b';
    else if (k == '!') throw Exception("tecla inválida");
  };
  show(e);
  QTest::keyClicks(e, "axc!");
  EXPECT_EQ(e->Text(), "bc");
  EXPECT_EQ(ui->Messages(), QStringList{"tecla inválida"});
}

TEST_F(ControlsTest, DeleteIsNoCharacterForAKeyFilter) {
  // A digits-only filter (the client field's): Delete still deletes. The window system
  // sends Delete with the text "\x7f", which is no typed character.
  auto* e = add<TMaskEdit>(8);
  QStringList seen;
  e->OnKeyPress = [&](TObject*, QChar& k) {
    seen << QString::number(k.unicode());
    // Backspace does reach the filter as a character, so a digits-only filter has to let it
    // through or it would stop deleting.
    if (k != QChar('\b') && !k.isDigit()) k = QChar();
  };
  show(e);
  QTest::keyClicks(e, "12a3");
  QTest::keyClick(e, Qt::Key_Home);
  QTest::sendKeyEvent(QTest::Click, e, Qt::Key_Delete, QString(QChar(0x7f)), Qt::NoModifier);
  EXPECT_EQ(e->Text(), "23");
  QTest::keyClick(e, Qt::Key_End);
  QTest::sendKeyEvent(QTest::Click, e, Qt::Key_Backspace, QString(QChar('\b')), Qt::NoModifier);
  EXPECT_EQ(e->Text(), "2");
  // The codes are those of 1, 2, a, 3 and Backspace. Delete removed the 1 without leaving an
  // entry.
  EXPECT_EQ(seen, (QStringList{"49", "50", "97", "51", "8"}));
}

// A paste goes in as typing would put it, whichever way it comes: through the key filter
// (the client field takes digits only) and through the mask.
TEST_F(ControlsTest, PasteKeepsOnlyWhatTheKeyFilterAndTheMaskTake) {
  // An empty mask means none. The last member is the Text() expected after the paste, not what the
  // edit displays.
  struct Field {
    const char* name;
    const char* mask;
    bool digitsFilter;
    const char* pasted;
    const char* text;
  };
  const Field fields[] = {
      {"key filter", "", true, "11.222.333/0001-81", "11222333000181"},
      {"mask", "99.999.999/9999-99;0;_", false, "11.222.333/0001-81", "11222333000181"},
      {"mask over letters", "99999;0;_", false, "1a2b3", "123"},
      {"both", "99999;0;_", true, "1-2 3\n4", "1234"},
      {"neither", "", false, "a-b", "a-b"},
  };
  enum Way { CtrlV, ShiftInsert, ContextMenu };
  auto* e = add<TMaskEdit>(8);
  show(e);
  for (const Field& f : fields) {
    for (const Way way : {CtrlV, ShiftInsert, ContextMenu}) {
      // A masked edit has no context menu; an edit without filter keeps Qt's own.
      const bool noMenu = *f.mask != 0;
      if (way == ContextMenu && !noMenu && !f.digitsFilter) continue;
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(way));
      // One edit serves all rounds, so each begins by taking off the old mask and emptying the
      // text before the new mask goes on.
      e->SetEditMask(QString());
      e->SetText(QString());
      e->SetEditMask(f.mask);
      // A filter left from the round before would spoil the next: "neither" follows "both", and
      // its "a-b" would lose everything.
      e->OnKeyPress = nullptr;
      if (f.digitsFilter)
        e->OnKeyPress = [](TObject*, QChar& k) {
          if (k != QChar('\b') && !k.isDigit()) k = QChar();
        };
      QApplication::clipboard()->setText(QString::fromUtf8(f.pasted));
      // Puts the cursor at the first position, so that a masked paste fills from the start.
      QTest::keyClick(e, Qt::Key_Home);
      if (way == CtrlV) {
        QTest::keyClick(e, Qt::Key_V, Qt::ControlModifier);
      } else if (way == ShiftInsert) {
        QTest::keyClick(e, Qt::Key_Insert, Qt::ShiftModifier);
      } else {
        bool menuShown = false;
        // Queued before the event is sent, because the menu runs its own event loop inside
        // sendEvent. The callback fires in that loop, triggers the paste by the action's object
        // name, which does not depend on the language, and closes the menu so that sendEvent can
        // return.
        QTimer::singleShot(0, [&menuShown] {
          auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
          if (!menu) return;
          menuShown = true;
          for (QAction* a : menu->actions())
            if (a->objectName() == "edit-paste") a->trigger();
          menu->close();
        });
        QContextMenuEvent menuEvent(QContextMenuEvent::Keyboard, QPoint(4, 4),
                                    e->mapToGlobal(QPoint(4, 4)));
        QApplication::sendEvent(e, &menuEvent);
        if (noMenu) {
          // With no menu the callback is still pending. It has to run now, while the menuShown it
          // refers to exists, and it finds no popup.
          QCoreApplication::processEvents();
          EXPECT_FALSE(menuShown);
          EXPECT_EQ(e->Text(), "");
          continue;
        }
        EXPECT_TRUE(menuShown);
      }
      EXPECT_EQ(e->Text(), QString::fromUtf8(f.text));
    }
  }
  EXPECT_TRUE(ui->Messages().isEmpty());
}

// Text and edit text are kept apart because they differ: the first leaves out blanks, and with a 0
// in the mask's second part also the literals.
struct MaskCase {
  const char* mask;
  const char* typed;
  const char* text;      // Text afterwards
  const char* editText;  // what the edit shows
};

class MaskTyping : public ControlsTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(MaskTyping, TypingFollowsTheMask) {
  const MaskCase c = GetParam();
  auto* m = add<TMaskEdit>(8);
  m->SetEditMask(c.mask);
  int changes = 0;
  m->OnChange = [&](TObject*) { ++changes; };
  show(m);
  QTest::keyClick(m, Qt::Key_Home);
  QTest::keyClicks(m, QString::fromUtf8(c.typed));
  EXPECT_EQ(m->Text(), QString::fromUtf8(c.text));
  EXPECT_EQ(m->EditText(), QString::fromUtf8(c.editText));
  // Only that OnChange fired is checked, as the number of changes varies with the keys each mask
  // accepts.
  EXPECT_GT(changes, 0);
}

// In the first case letters become capitals and the 9 finds no fifth position. In the second the a
// is skipped and 678 has no room. The third shows two blanks that Text() omits. The last two
// differ in the mask's second part: with 0 the literals stay out of Text(), with 1 the slashes are
// part of it.
INSTANTIATE_TEST_SUITE_P(
    Masks, MaskTyping,
    ::testing::Values(MaskCase{">aaaa;0; ", "ab1z9", "AB1Z", "AB1Z"},
                      MaskCase{"99999;0; ", "12a345678", "12345", "12345"},
                      MaskCase{"9999;0; ", "12", "12", "12  "},
                      MaskCase{"99.999.999/9999-99;0;_", "12345678000195", "12345678000195",
                               "12.345.678/0001-95"},
                      MaskCase{"!99/99/9999;1;_", "18122026", "18/12/2026", "18/12/2026"}));

TEST_F(ControlsTest, TypingIntoAFocusedOrClickedEmptyMaskStartsAtTheFirstPosition) {
  auto* branch = add<TMaskEdit>(8);
  branch->SetEditMask(">aaaa;0; ");
  auto* date = add<TMaskEdit>(40);
  date->SetEditMask("!99/99/9999;1;_");
  show(branch);  // focused by code: the cursor may stand after the blanks
  QTest::keyClicks(branch, "ab");
  EXPECT_EQ(branch->Text(), "AB");

  date->SetFocus();
  // Four pixels from the right edge is well past the blanks, where a plain line edit would put the
  // cursor at the end and leave the digits no position.
  QTest::mouseClick(date, Qt::LeftButton, {}, QPoint(date->width() - 4, date->height() / 2));
  QTest::keyClicks(date, "18122026");
  EXPECT_EQ(date->Text(), "18/12/2026");

  QTest::mouseClick(branch, Qt::LeftButton, {}, QPoint(branch->width() - 4, branch->height() / 2));
  QTest::keyClicks(branch, "c");
  EXPECT_EQ(branch->Text(), "ABC") << "a click past the content continues after it";
}

TEST_F(ControlsTest, TextChangedOutsideTheKeysStaysUnderTheMask) {
  // Composed text from an input method goes into the line edit directly, as do the
  // X11 line keys (Ctrl+K, Ctrl+U): the mask still rules, and OnChange sees the new value.
  auto* m = add<TMaskEdit>(8);
  m->SetEditMask("99999;0; ");
  QStringList seen;
  m->OnChange = [&](TObject*) { seen << m->Text(); };
  show(m);
  QTest::keyClick(m, Qt::Key_Home);
  QTest::keyClicks(m, "12");
  // Drops the values recorded while typing "12", so that only the input method's change is
  // compared.
  seen.clear();
  QInputMethodEvent commit;
  // The commit arrives as one piece: the mask takes the 3 and refuses the a, and OnChange must
  // report the finished "123" once, never the unmasked "123a".
  commit.setCommitString("3a");
  QApplication::sendEvent(m, &commit);
  EXPECT_EQ(m->Text(), "123");
  EXPECT_EQ(m->EditText(), "123  ");
  EXPECT_EQ(seen, QStringList{"123"});
}

TEST_F(ControlsTest, MaskBackspaceAndChangeFromANewMask) {
  auto* m = add<TMaskEdit>(8);
  m->SetEditMask("99999;0; ");
  QStringList seen;
  // Records the displayed text rather than Text(), since a new mask can alter the display while
  // the value stays "12".
  m->OnChange = [&](TObject*) { seen << m->EditText(); };
  show(m);
  QTest::keyClick(m, Qt::Key_Home);
  QTest::keyClicks(m, "123");
  QTest::keyClick(m, Qt::Key_Backspace);
  EXPECT_EQ(m->Text(), "12");
  // Counting restarts here: taking the mask off gives one change, the new mask a second, and
  // SetText("12345") a third.
  seen.clear();
  m->SetEditMask("");  // taking the mask off changes what is shown
  EXPECT_EQ(m->EditText(), "12");
  EXPECT_EQ(seen, QStringList{"12"});
  m->SetEditMask("99.999;0;_");
  EXPECT_EQ(m->Text(), "12");
  EXPECT_EQ(seen.size(), 2);
  m->SetText("12345");
  EXPECT_EQ(m->EditText(), "12.345");
  EXPECT_EQ(seen.size(), 3);
}

TEST_F(ControlsTest, ComboChangeOnlyForTheUser) {
  auto* c = add<TComboBox>(8);
  c->SetStyle(csDropDownList);
  c->SetItems({"Data", "Dieta"});
  EXPECT_EQ(c->ItemIndex(), -1);
  int changes = 0;
  c->OnChange = [&](TObject*) { ++changes; };
  // Selecting from code is silent here, unlike SetText on an edit, which does fire OnChange.
  c->SetItemIndex(0);
  EXPECT_EQ(c->Text(), "Data");
  EXPECT_EQ(changes, 0);
  show(c);
  // The key moves the selection from 0 to 1, the first change made by the user.
  QTest::keyClick(c, Qt::Key_Down);
  EXPECT_EQ(c->ItemIndex(), 1);
  EXPECT_EQ(changes, 1);
  QTest::keyClick(c, Qt::Key_Down);  // already the last: no change
  EXPECT_EQ(changes, 1);

  // Picked from the drop-down list, with the mouse and with the keys.
  QAbstractItemView* list = c->view();
  c->showPopup();
  // visualRect gives viewport coordinates, so the click goes to the viewport and not to the list
  // itself. Row 0 replaces row 1, which makes the second change.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    list->visualRect(list->model()->index(0, 0)).center());
  EXPECT_EQ(c->ItemIndex(), 0);
  EXPECT_EQ(changes, 2);
  c->showPopup();
  // Down moves within the open list and Return accepts the row; together they must count as a
  // single change.
  QTest::keyClick(list, Qt::Key_Down);
  QTest::keyClick(list, Qt::Key_Return);
  EXPECT_EQ(c->ItemIndex(), 1);
  EXPECT_EQ(changes, 3);
  c->showPopup();
  // Escape closes the list without picking, so the count stays at 3.
  QTest::keyClick(list, Qt::Key_Escape);
  EXPECT_EQ(changes, 3);
}

TEST_F(ControlsTest, NotebookPageChangedOnlyWhenThePageChanges) {
  auto* nb = add<TNotebook>(40);
  nb->SetPages({"Data", "Servico"});
  ASSERT_EQ(nb->PageCount(), 2);
  EXPECT_EQ(nb->PageIndex(), 0);
  // Owned by the form but placed on the second page, so whether it can take the focus follows the
  // page being shown.
  auto* onPage1 = new TEdit(form.get());
  onPage1->SetParent(nb->Page(1));
  auto* first = add<TEdit>(8);
  int changes = 0;
  nb->OnPageChanged = [&](TObject*) { ++changes; };
  // Page 0 is already the current one, so setting it again must not fire the event.
  nb->SetPageIndex(0);
  EXPECT_EQ(changes, 0);
  show(first);
  EXPECT_FALSE(onPage1->CanFocus());
  nb->SetPageIndex(1);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(onPage1->CanFocus());
  EXPECT_EQ(nb->ActivePage(), "Servico");
  // The focus is still on the first edit. Tab has to reach into the newly shown page, which shows
  // that its controls have joined the tab order.
  QTest::keyClick(first, Qt::Key_Tab);
  EXPECT_TRUE(onPage1->hasFocus());
}

TEST_F(ControlsTest, LabelFocusControlNamesTheControl) {
  auto* e = add<TEdit>(8);
  auto* l = new TLabel(form.get());
  l->SetParent(form.get());
  l->SetAutoSize(false);
  l->SetBounds(8, 40, 55, 13);
  l->SetCaption("Filial");
  l->SetFocusControl(e);
  // The label's caption becomes the accessible name of the control it points to.
  EXPECT_EQ(e->accessibleName(), "Filial");
  EXPECT_EQ(l->Width(), 55);
  // With AutoSize off the caption left the width at 55; from here on the label grows with its
  // text.
  l->SetAutoSize(true);
  l->SetCaption("Filial e mais texto");
  EXPECT_GT(l->Width(), 55);
}

TEST_F(ControlsTest, AlignLaysOutTopBottomAndClient) {
  auto* top = add<TPanel>(0);
  top->SetHeight(28);
  top->SetAlign(alTop);
  auto* bottom = add<TPanel>(0);
  bottom->SetHeight(30);
  bottom->SetAlign(alBottom);
  auto* rest = add<TPanel>(0);
  rest->SetAlign(alClient);
  // Resizing after the alignments are set makes the form lay the panels out again. The top panel
  // takes 28 and the bottom one 30, so the client panel starts at 28 and is 58 shorter than the
  // client area.
  form->SetBounds(0, 0, 500, 400);
  EXPECT_EQ(top->Top(), 0);
  EXPECT_EQ(top->Width(), form->ClientWidth());
  EXPECT_EQ(bottom->Top() + bottom->Height(), form->ClientHeight());
  EXPECT_EQ(rest->Top(), 28);
  EXPECT_EQ(rest->Height(), form->ClientHeight() - 58);
}

// A repainted control inside a panel repaints the panel behind it, and nothing of the form
// beneath: the panel and the form's client area paint their own background, in the colour
// the form shows around them.
TEST_F(ControlsTest, APanelAndTheFormPaintTheirOwnBackground) {
  auto* panel = add<TPanel>(0);
  panel->SetBounds(0, 0, 200, 40);
  auto* button = new TSpeedButton(form.get());
  button->SetParent(panel);
  button->SetBounds(4, 4, 60, 24);
  form->Show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  // Lets the paints of the first showing finish before the filter is installed, so they are not
  // counted.
  QApplication::processEvents();

  struct Paints : QObject {
    std::map<const QObject*, int> seen;
    // Returning false passes the event on, so the widgets still paint while being counted.
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++seen[o];
      return false;
    }
  } paints;
  for (QObject* o : {static_cast<QObject*>(form.get()), static_cast<QObject*>(form->ClientWidget()),
                     static_cast<QObject*>(panel)})
    o->installEventFilter(&paints);
  button->SetEnabled(false);
  // repaint() paints at once, so the counts can be read without running the event loop.
  button->repaint();
  EXPECT_EQ(paints.seen[panel], 1);
  EXPECT_EQ(paints.seen[form->ClientWidget()], 0);
  EXPECT_EQ(paints.seen[form.get()], 0);

  const QImage shot = form->grab().toImage();
  // The panel covers 200 by 40 and the button ends at x 64, so the first point is bare panel and
  // the second bare form.
  EXPECT_EQ(shot.pixelColor(150, 20), shot.pixelColor(300, 200));  // inside the panel, beneath it
}

TEST_F(ControlsTest, SpeedButtonClickGoesThroughTheApplication) {
  auto* b = add<TSpeedButton>(8);
  // A mouse click has no calling code to catch the exception, so it must end up as a message in
  // the presenter.
  b->OnClick = [](TObject*) { throw Exception("falhou"); };
  form->Show();
  QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_EQ(ui->Messages(), QStringList{"falhou"});
  b->SetEnabled(false);
  // Without emptying the messages, the one from the first click would hide whether the disabled
  // button still reacts.
  ui->Clear();
  QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_TRUE(ui->Messages().isEmpty());
}

}  // namespace

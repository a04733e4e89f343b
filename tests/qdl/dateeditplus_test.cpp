// The date edit: validity of its text, its date value, colour, calendar and focus events.
#include <QCalendarWidget>
#include <QLabel>
#include <QTimer>
#include <QToolButton>

#include "components_form.h"
#include "suite/qdl/consiste.h"

namespace {

using DateEdit = ComponentsForm;

// Types each text through the mask and checks that text, validity, date value, error and colour
// agree. A one-digit part closed by its separator keeps a blank, so "1/2/2026" reads "1 /2 /2026"
// and is still 1 February 2026. A date that is not in the calendar, such as 29/02/2026, keeps its
// text but has the value 0.
TEST_F(DateEdit, ValidityOfTheTypedText) {
  struct Case {
    const char* typed;  // keys typed into the mask
    const char* text;   // the edit's Text
    bool valid;
    TDateTime date;
  } const cases[] = {
      {"18122026", "18/12/2026", true, EncodeDate(2026, 12, 18)},
      {"29022024", "29/02/2024", true, EncodeDate(2024, 2, 29)},
      {"31022026", "31/02/2026", false, 0},
      {"29022026", "29/02/2026", false, 0},
      {"1813", "18/13/", false, 0},  // the literal after the month stays
      // A short day or month ended by typing its separator.
      {"1/2/2026", "1 /2 /2026", true, EncodeDate(2026, 2, 1)},
      {"18/1/2026", "18/1 /2026", true, EncodeDate(2026, 1, 18)},
      {"1/2", "1 /2 /", false, 0},
      {"", "", false, 0},
  };
  TDateEditPlus* dep = form->depData;
  dep->SetFocus();
  for (const Case& c : cases) {
    dep->Clear();
    QTest::keyClicks(dep, QString::fromUtf8(c.typed));
    EXPECT_EQ(dep->Text(), QString::fromUtf8(c.text)) << c.typed;
    EXPECT_EQ(dep->IsValidDate(), c.valid) << c.typed;
    EXPECT_EQ(dep->GetDate(), c.date) << c.typed;
    // Empty text is not a valid date, yet CheckValidDate lets it pass, so a date field may be left
    // blank.
    if (c.valid || Consiste::EmptyString(dep->Text())) {
      EXPECT_NO_THROW(dep->CheckValidDate()) << c.typed;
    } else {
      try {
        dep->CheckValidDate();
        ADD_FAILURE() << "no error for " << c.typed;
      } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), QString("'%1' não é uma data válida").arg(c.text));
      }
    }
    // The definition sets ValidDateColor to clBlue, so the text must be blue exactly when the date
    // is valid.
    const QColor shown = dep->palette().color(QPalette::Text);
    EXPECT_EQ(shown == ColorToQColor(clBlue), c.valid) << c.typed;
  }
}

// An edit without a date reads as "", without the mask's separators. SetDate(0) brings it back to
// that state, and each of the two SetDate calls fires one change.
TEST_F(DateEdit, UntouchedOrClearedReadsAsEmpty) {
  TDateEditPlus* dep = form->depData;
  EXPECT_EQ(dep->Text(), "");
  EXPECT_EQ(dep->GetDate(), 0);
  EXPECT_EQ(dep->EditMask(), Consiste::DateMask());
  dep->SetDate(EncodeDate(2026, 12, 18));
  dep->SetDate(0);
  EXPECT_EQ(dep->Text(), "");
  EXPECT_TRUE(Consiste::EmptyString(dep->Text()));
  EXPECT_EQ(form->log, (QStringList{"change depData", "change depData"}));
}

TEST_F(DateEdit, SetDateAndGetDateKeepTheDayOnly) {
  TDateEditPlus* dep = form->depData;
  const TDateTime day = EncodeDate(2026, 12, 18);
  // The whole part of a TDateTime counts days and the fraction is the time, so 0.75 is 18:00. With
  // SaveTime off it is dropped.
  dep->SetDate(day + 0.75);
  EXPECT_EQ(dep->Text(), "18/12/2026");
  EXPECT_EQ(dep->EditText(), "18/12/2026");
  EXPECT_EQ(dep->GetDate(), day);
  EXPECT_EQ(dep->Date(), day);
  EXPECT_EQ(dep->palette().color(QPalette::Text), ColorToQColor(clBlue));

  // The text looks the same as before, so the time has to be kept apart from it for GetDate to
  // return the fraction.
  dep->SaveTime = true;
  dep->SetDate(day + 0.75);
  EXPECT_EQ(dep->Text(), "18/12/2026");
  EXPECT_DOUBLE_EQ(dep->GetDate(), day + 0.75);
}

TEST_F(DateEdit, TheTextFollowsTheRegionalShortDate) {
  // Set before the edit is created, so its text is month first. TearDown restores the settings.
  SetRegionalSettings(QLocale(QLocale::English, QLocale::UnitedStates));
  TDateEditPlus dep;
  dep.SetDate(EncodeDate(2026, 12, 18));
  EXPECT_EQ(dep.Text(), "12/18/2026");
  EXPECT_EQ(dep.GetDate(), EncodeDate(2026, 12, 18));
}

TEST_F(DateEdit, CalendarThroughThePresenter) {
  TDateEditPlus* dep = form->depData;
  dep->SetDate(EncodeDate(2026, 12, 18));
  form->log.clear();
  // Answers are used in the order queued: the click gets 25 December, DropDown gets the empty
  // answer and Alt+Down gets 4 January. A picked day may come as a QDate or as a TDateTime.
  ui->ModalAnswers.push_back(QDate(2026, 12, 25));
  ui->ModalAnswers.push_back(QVariant());  // Esc
  ui->ModalAnswers.push_back(EncodeDate(2027, 1, 4));

  QTest::mouseClick(dep->Button(), Qt::LeftButton);
  ASSERT_EQ(ui->Entries.size(), 1u);
  EXPECT_EQ(ui->Entries[0].Kind, "Calendar");
  EXPECT_EQ(ui->Entries[0].Data.value("Date").toDouble(), EncodeDate(2026, 12, 18));
  EXPECT_EQ(ui->Entries[0].Data.value("DayNames").toStringList().value(2), "Terça");
  EXPECT_EQ(dep->Text(), "25/12/2026");
  EXPECT_TRUE(dep->hasFocus());  // a click on the button moves the focus into the edit

  dep->DropDown();
  EXPECT_EQ(dep->Text(), "25/12/2026");
  QTest::keyClick(dep, Qt::Key_Down, Qt::AltModifier);
  EXPECT_EQ(dep->Text(), "04/01/2027");
  // Three openings but only two changes, since the one closed without a pick leaves the date
  // alone.
  EXPECT_EQ(form->log, (QStringList{"exit medCdDieta", "change depData", "change depData"}));
}

TEST_F(DateEdit, TheRealCalendarPicksTheDayTheUserChooses) {
  TDateEditPlus* dep = form->depData;
  dep->SetDate(EncodeDate(2026, 12, 18));
  QString dayShown;
  // A guard: should the keys miss the popup, it is closed instead of blocking the run.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] {
    if (QWidget* p = QApplication::activePopupWidget()) p->close();
  });
  ui->OnModal = [&](const TModalRequest& r) {
    guard.start(5000);
    // Queued before Run, which blocks until the popup closes; the keys are sent once its event
    // loop is running. The captured locals are still alive then, because the test is waiting
    // inside DropDown.
    QTimer::singleShot(0, [&] {
      QWidget* popup = QApplication::activePopupWidget();
      if (!popup) return;
      auto* cal = popup->findChild<QCalendarWidget*>();
      // Keys go to the calendar's focused child when it has one, since that is the widget that
      // handles them.
      QWidget* grid = cal->focusWidget() ? cal->focusWidget() : cal;
      QTest::keyClick(grid, Qt::Key_Right);
      // Read between the two keys: Right has moved from the 18th to the 19th, and Return is about
      // to pick the day and close the popup.
      dayShown = popup->findChild<QLabel*>()->text();
      QTest::keyClick(grid, Qt::Key_Return);
    });
    return r.Run();
  };
  dep->DropDown();
  EXPECT_EQ(dayShown, "Sábado, 19/12/2026");  // the edit's weekday names
  EXPECT_EQ(dep->Text(), "19/12/2026");
  EXPECT_EQ(dep->GetDate(), EncodeDate(2026, 12, 19));
}

// SetUp leaves the focus in medCdDieta, so its exit comes first. The two keys typed give one
// change each, and leaving adds the exit without a third change, although "01" is not a complete
// date.
TEST_F(DateEdit, LeavingFiresItsExitInTheFormsChain) {
  TDateEditPlus* dep = form->depData;
  dep->SetFocus();
  EXPECT_TRUE(dep->hasFocus());
  QTest::keyClicks(dep, "01");
  form->edtOutro->SetFocus();
  EXPECT_EQ(form->log, (QStringList{"exit medCdDieta", "change depData", "change depData", "exit depData"}));
  // The names start at Sunday with index 0, so 6 is Saturday.
  EXPECT_EQ(dep->DayNames().value(6), "Sábado");
  EXPECT_EQ(dep->palette().color(QPalette::Base), ColorToQColor(clInfoBk));
  EXPECT_EQ(dep->Button()->focusPolicy(), Qt::NoFocus);
}

}  // namespace

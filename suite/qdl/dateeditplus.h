#pragma once
// The suite's date edit (library qdl): a masked edit under Consiste::DateMask() (the
// regional short date format) with a drop-down button that opens a calendar.
//
// Text is the date as typed; an untouched or cleared edit reads as "". The text shows in
// ValidDateColor while it is a valid date, in the font colour otherwise. Changes fire
// OnChange and the focus events are those of every edit (OnEnter, OnExit in the form's
// chain). The drop-down button takes no focus; a click on it first brings the focus to
// the edit (a refused move leaves the calendar closed). Alt+Down opens the calendar too.
//
// The calendar goes through the application's presenter: Kind "Calendar", Title
// "Calendário", Data {"Date": the edit's date (TDateTime, 0 for none), "DayNames": the
// weekday names}. The answer is the date picked (a TDateTime number or a QDate), which
// SetDate puts in the edit; an invalid QVariant or 0 leaves the edit as it is.

#include <QStringList>

#include "classlib/core/stdctrls.h"

class QToolButton;

class TDateEditPlus : public TMaskEdit {
  Q_OBJECT
  KVR_COMPONENT(TDateEditPlus)
  Q_PROPERTY(QStringList DayNames READ DayNames WRITE SetDayNames)
  Q_PROPERTY(bool SaveTime MEMBER SaveTime)
  // The button draws its own glyph; the calendar's look is the platform's.
  Q_CLASSINFO("Ignored", "ButtonGlyph ButtonGlyph.Data Glyph Glyph.Data NumGlyphs ButtonWidth ButtonHint DialogTitle DefaultToday YearDigits StartOfWeek Weekends WeekendColor CalendarStyle PopupAlign BlanksChar")

 public:
  explicit TDateEditPlus(TComponent* AOwner = nullptr, QWidget* parentWidget = nullptr);

  // The date of the text; 0 when the text is empty or not a valid date. With SaveTime the
  // time of day given to the last SetDate is added back.
  TDateTime GetDate() const;
  TDateTime Date() const { return GetDate(); }
  // 0 clears the text. Without SaveTime the time of day is dropped.
  void SetDate(TDateTime value);
  // True when the text is a valid date (false when empty).
  bool IsValidDate() const;
  // Raises EConvertError "'<text>' não é uma data válida" when the text is not empty and
  // not a valid date. An empty text is no error: whether a date is required is the caller's.
  void CheckValidDate() const;

  TColor ValidDateColor() const { return validColor_; }
  void SetValidDateColor(TColor c);
  // Weekday names, Sunday first (the regional long names until set); the calendar shows
  // the picked day's name.
  QStringList DayNames() const { return dayNames_; }
  void SetDayNames(const QStringList& names);
  bool SaveTime = false;

  // Opens the calendar (through the presenter) and takes its answer.
  void DropDown();
  QToolButton* Button() const { return button_; }

  void Change() override;
  void SetColor(TColor c) override;
  void SetPropertyByName(const QString& name, const QVariant& value) override;

 protected:
  void editKey(QKeyEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void updateTextColor();
  QToolButton* button_;
  TColor validColor_ = clWindowText;
  QStringList dayNames_;
  double time_ = 0;  // time of day of the last SetDate, kept with SaveTime
};

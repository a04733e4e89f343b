/*
 * Keeps a date as masked text and reads it back on demand: no parsed date is stored, only the time
 * of day in time_, which the text does not show. GetDate, IsValidDate and the text colour all go
 * through readDate, so they agree on what counts as a date. Change refreshes the colour. The
 * button, Alt+Down and F4 lead to DropDown, which hands the presenter a request whose Run shows
 * runCalendar, then writes the answer back with SetDate while keeping the time.
 */
#include "suite/qdl/dateeditplus.h"

#include <QCalendarWidget>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmapCache>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "classlib/core/forms.h"
#include "suite/qdl/consiste.h"

KVR_REGISTER_COMPONENT(TDateEditPlus)

namespace {

// A calendar leaf showing "12" over a downward arrow, 16 x 16.
QPixmap calendarGlyph() {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setPen(QColor(90, 90, 90));
  p.setBrush(Qt::white);
  p.drawRect(2, 0, 11, 10);
  p.fillRect(3, 1, 10, 2, QColor(190, 30, 30));
  QFont f = p.font();
  f.setPixelSize(7);
  f.setBold(true);
  p.setFont(f);
  p.setPen(Qt::black);
  p.drawText(QRect(2, 3, 12, 8), Qt::AlignCenter, QStringLiteral("12"));
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  const QPointF arrow[] = {{4.5, 11.5}, {11.5, 11.5}, {8, 15}};
  p.drawPolygon(arrow, 3);
  return pm;
}

QString dayLine(const QStringList& names, const QDate& d) {
  if (!d.isValid()) return {};
  // Qt counts Monday 1 to Sunday 7, so the remainder turns Sunday into 0 and leaves Monday 1 to
  // Saturday 6, matching a list that starts with Sunday.
  const int dow = d.dayOfWeek() % 7;  // 0 = Sunday
  return QStringLiteral("%1, %2").arg(names.value(dow), DateToStr(DateTimeFromQDate(d)));
}

// The drop-down calendar: a click or Enter picks the day, Esc closes without a pick.
QVariant runCalendar(QWidget* edit, TDateTime date, const QStringList& dayNames) {
  QDialog popup(edit, Qt::Popup);
  popup.setObjectName(QStringLiteral("Calendario"));
  auto* layout = new QVBoxLayout(&popup);
  layout->setContentsMargins(2, 2, 2, 2);
  auto* day = new QLabel(&popup);
  day->setAlignment(Qt::AlignCenter);
  auto* cal = new QCalendarWidget(&popup);
  cal->setFirstDayOfWeek(Qt::Sunday);
  cal->setGridVisible(true);
  cal->setLocale(QLocale());
  if (date != 0) cal->setSelectedDate(QDateFromDateTime(date));
  layout->addWidget(day);
  layout->addWidget(cal);
  const auto showDay = [&] { day->setText(dayLine(dayNames, cal->selectedDate())); };
  showDay();
  // Moving the selection only refreshes the label; picked is set by a click or activation alone,
  // so leaving the popup otherwise returns an invalid QVariant. The lambdas hold locals by
  // reference, which works because exec returns before those go.
  QDate picked;
  QObject::connect(cal, &QCalendarWidget::selectionChanged, &popup, showDay);
  QObject::connect(cal, &QCalendarWidget::clicked, &popup, [&](QDate d) {
    picked = d;
    popup.accept();
  });
  QObject::connect(cal, &QCalendarWidget::activated, &popup, [&](QDate d) {
    picked = d;
    popup.accept();
  });
  popup.adjustSize();
  popup.move(edit->mapToGlobal(QPoint(0, edit->height())));
  cal->setFocus();
  if (popup.exec() != QDialog::Accepted || !picked.isValid()) return {};
  return DateTimeFromQDate(picked);
}

// A day or month ended early by typing its separator ("1/2/2026") leaves a blank in its
// group ("1 /2 /2026"): the date is read without the blanks, one digit being enough there.
bool readDate(const QString& text, TDateTime& value) {
  if (Consiste::EmptyString(text)) return false;
  QString t = text;
  t.remove(QLatin1Char(' '));
  if (TryStrToDate(t, value)) return true;
  // For dd/MM/yyyy the pattern becomes d/M/yyyy, in which Qt takes one or two digits, so
  // "1/2/2026" reads as 1 February 2026.
  QString format = FormatSettings().ShortDateFormat;
  format.replace(QLatin1String("dd"), QLatin1String("d")).replace(QLatin1String("MM"), QLatin1String("M"));
  const QDate d = QDate::fromString(t, format);
  if (!d.isValid()) return false;
  value = DateTimeFromQDate(d);
  return true;
}

}  // namespace

TDateEditPlus::TDateEditPlus(TComponent* AOwner, QWidget* parentWidget)
    : TMaskEdit(AOwner, parentWidget), button_(new QToolButton(this)) {
  dayNames_ = FormatSettings().LongDayNames;
  SetEditMask(Consiste::DateMask());
  button_->setObjectName(QStringLiteral("DropDown"));
  button_->setAccessibleName(QStringLiteral("Abrir calendário"));
  button_->setFocusPolicy(Qt::NoFocus);
  button_->setCursor(Qt::ArrowCursor);
  button_->setAutoRaise(true);
  QPixmap glyph;  // painted once per run
  if (!QPixmapCache::find(QStringLiteral("kvr-calendar-glyph"), &glyph)) {
    glyph = calendarGlyph();
    QPixmapCache::insert(QStringLiteral("kvr-calendar-glyph"), glyph);
  }
  button_->setIcon(QIcon(glyph));
  button_->setIconSize(QSize(16, 16));
  QObject::connect(button_, &QToolButton::clicked, this, [this] {
    SafeCall([this] {
      if (CanFocus() && !Focused()) {
        SetFocus();
        if (!Focused()) return;
      }
      DropDown();
    });
  });
  SetBounds(0, 0, 121, 21);
  updateTextColor();
}

TDateTime TDateEditPlus::GetDate() const {
  TDateTime d = 0;
  if (!readDate(Text(), d)) return 0;
  // A text edited after SetDate still gets the old time: with SaveTime and time_ 0.75, typing a
  // new day returns that day plus 0.75 (18:00).
  return SaveTime ? d + time_ : d;
}

void TDateEditPlus::SetDate(TDateTime value) {
  if (value == 0) {
    time_ = 0;
    SetText(QString());
    return;
  }
  // 46000.75 splits into day 46000 and time 0.75. SaveTime must be set before this call, as with
  // it off the fraction is dropped and cannot be recovered later.
  const TDateTime day = DateOf(value);
  time_ = SaveTime ? value - day : 0;
  SetText(DateToStr(day));
}

bool TDateEditPlus::IsValidDate() const {
  TDateTime d = 0;
  return readDate(Text(), d);
}

void TDateEditPlus::CheckValidDate() const {
  if (Consiste::EmptyString(Text()) || IsValidDate()) return;
  throw EConvertError(QStringLiteral("'%1' não é uma data válida").arg(Text().trimmed()));
}

void TDateEditPlus::SetValidDateColor(TColor c) {
  validColor_ = c;
  updateTextColor();
}

void TDateEditPlus::SetDayNames(const QStringList& names) {
  // A short list is filled from the regional names at the same positions: two names given keep
  // places 0 and 1, and 2 to 6 come from the settings.
  dayNames_ = names;
  while (dayNames_.size() < 7) dayNames_ << FormatSettings().LongDayNames.value(int(dayNames_.size()));
}

void TDateEditPlus::DropDown() {
  TModalRequest r;
  r.Kind = QStringLiteral("Calendar");
  r.Title = QStringLiteral("Calendário");
  const TDateTime date = GetDate();
  r.Data = {{QStringLiteral("Date"), date}, {QStringLiteral("DayNames"), dayNames_}};
  r.Run = [this, date, names = dayNames_] { return runCalendar(this, date, names); };
  const QVariant answer = Application()->Presenter().Modal(r);
  if (!answer.isValid()) return;
  TDateTime picked = 0;
  if (answer.typeId() == QMetaType::QDate)
    picked = DateTimeFromQDate(answer.toDate());
  else
    picked = answer.toDouble();
  if (picked == 0) return;
  // A pick replaces the day; a kept time of day stays.
  const double time = time_;
  // SetDate gets a whole day and so resets time_ to 0; the saved copy has to be put back
  // afterwards.
  SetDate(DateOf(picked));
  if (SaveTime) time_ = time;
}

void TDateEditPlus::Change() {
  updateTextColor();
  TMaskEdit::Change();
}

void TDateEditPlus::SetColor(TColor c) {
  TMaskEdit::SetColor(c);
  updateTextColor();
}

void TDateEditPlus::updateTextColor() {
  QPalette pal = palette();
  QColor c = IsValidDate() ? ColorToQColor(validColor_) : ColorToQColor(FontColor());
  if (!c.isValid()) c = QPalette().color(QPalette::Text);
  // setPalette sends the widget a change event, so it is skipped when the colour is already right.
  if (pal.color(QPalette::Text) == c) return;
  pal.setColor(QPalette::Text, c);
  setPalette(pal);
}

void TDateEditPlus::editKey(QKeyEvent* e) {
  if ((e->key() == Qt::Key_Down && (e->modifiers() & Qt::AltModifier)) || e->key() == Qt::Key_F4) {
    if (!isReadOnly()) DropDown();
    return;
  }
  TMaskEdit::editKey(e);
}

void TDateEditPlus::resizeEvent(QResizeEvent* e) {
  TMaskEdit::resizeEvent(e);
  // At the initial 121 x 21 the button is 17 wide at x 102, and the right margin of 19 keeps the
  // text from running under it.
  const int w = std::max(16, height() - 4);
  button_->setGeometry(width() - w - 2, 2, w, height() - 4);
  setTextMargins(0, 0, w + 2, 0);
}

void TDateEditPlus::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("Date")) {
    bool number = false;
    const double d = value.toDouble(&number);
    SetDate(number ? d : StrToDate(value.toString()));
  } else if (name == QLatin1String("ValidDateColor")) {
    SetValidDateColor(ColorFromVariant(value));
  } else {
    TMaskEdit::SetPropertyByName(name, value);
  }
  // Runs after the base has handled the font property, since updateTextColor reads FontColor.
  if (name.startsWith(QLatin1String("Font."))) updateTextColor();
}

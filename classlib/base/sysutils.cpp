/*
 * Converts dates and numbers to and from text and Qt types. A TDateTime counts days from a fixed
 * epoch, with the time of day as the fraction. The text functions read one process-wide
 * FormatSettings, which SetRegionalSettings replaces from a locale, so call it before formatting
 * or parsing anything for the user. The Try functions return false and leave the output untouched
 * on bad text; StrToDate and StrToFloat wrap them and raise EConvertError.
 */
#include "classlib/base/sysutils.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QRegularExpression>
#include <cmath>

Exception::Exception(const QString& message) : message_(message), utf8_(message.toUtf8()) {}

EAbort::EAbort() : Exception(QStringLiteral("Operation aborted")) {}

void Abort() { throw EAbort(); }

namespace {
// Day 0, so 1 January 1900 is day 2.
const QDate kEpoch(1899, 12, 30);

TFormatSettings makeDefaultSettings() {
  TFormatSettings s;
  s.LongDayNames = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  s.ShortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return s;
}
}  // namespace

TFormatSettings& FormatSettings() {
  static TFormatSettings settings = makeDefaultSettings();
  return settings;
}

void SetRegionalSettings(const QLocale& locale) {
  TFormatSettings s;
  s.DecimalSeparator = locale.decimalPoint().at(0);
  s.ThousandSeparator = locale.groupSeparator().at(0);
  QString fmt = locale.dateFormat(QLocale::ShortFormat);
  // Four-digit years, two-digit days and months: the date mask expects them.
  fmt.replace(QStringLiteral("yyyy"), QStringLiteral("y")).replace(QStringLiteral("yy"), "y");
  // Every year form was first cut down to a single y, so both "yy" and "yyyy" end as four;
  // widening "yy" directly would double an existing "yyyy".
  fmt.replace(QStringLiteral("y"), QStringLiteral("yyyy"));
  if (!fmt.contains(QStringLiteral("dd"))) fmt.replace(QStringLiteral("d"), QStringLiteral("dd"));
  if (!fmt.contains(QStringLiteral("MM"))) fmt.replace(QStringLiteral("M"), QStringLiteral("MM"));
  s.ShortDateFormat = fmt;
  // The first non-letter is taken as the separator: "dd/MM/yyyy" gives "/".
  for (const QChar c : fmt) {
    if (!c.isLetter()) {
      s.DateSeparator = c;
      break;
    }
  }
  // Qt numbers weekdays from Monday = 1; ours start on Sunday.
  for (int i = 0; i < 7; ++i) {
    const int qtDay = i == 0 ? 7 : i;
    s.LongDayNames << locale.dayName(qtDay, QLocale::LongFormat);
    s.ShortDayNames << locale.dayName(qtDay, QLocale::ShortFormat);
  }
  // The whole set is replaced, so changes made earlier through FormatSettings() are lost.
  FormatSettings() = s;
}

TDateTime EncodeDate(int year, int month, int day) {
  const QDate d(year, month, day);
  if (!d.isValid())
    throw EConvertError(QStringLiteral("Data inválida: %1/%2/%3").arg(day).arg(month).arg(year));
  return static_cast<TDateTime>(kEpoch.daysTo(d));
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
  const QDate d = QDateFromDateTime(value);
  year = d.year();
  month = d.month();
  day = d.day();
}

// Floor, not truncation: 18:00 on 29 December 1899 is -1 + 0.75 = -0.25, and its day is -1, not 0.
TDateTime DateOf(TDateTime value) { return std::floor(value); }

TDateTime Date() { return DateTimeFromQDate(QDate::currentDate()); }

TDateTime Now() { return DateTimeFromQt(QDateTime::currentDateTime()); }

// Sunday is 1 and Saturday 7: Qt's Sunday, 7, gives 7 % 7 + 1 = 1.
int DayOfWeek(TDateTime value) { return QDateFromDateTime(value).dayOfWeek() % 7 + 1; }

// An invalid date becomes 0, which cannot be told apart from the epoch day itself.
TDateTime DateTimeFromQDate(const QDate& value) {
  return value.isValid() ? static_cast<TDateTime>(kEpoch.daysTo(value)) : 0.0;
}

QDate QDateFromDateTime(TDateTime value) {
  return kEpoch.addDays(static_cast<qint64>(std::floor(value)));
}

TDateTime DateTimeFromQt(const QDateTime& value) {
  if (!value.isValid()) return 0.0;
  const double days = static_cast<double>(kEpoch.daysTo(value.date()));
  return days + value.time().msecsSinceStartOfDay() / 86400000.0;
}

QDateTime QtFromDateTime(TDateTime value) {
  const double day = std::floor(value);
  // Rounded because most times have no exact binary fraction; truncating could lose a millisecond.
  const qint64 ms = std::llround((value - day) * 86400000.0);
  return QDateTime(QDateFromDateTime(day), QTime(0, 0)).addMSecs(ms);
}

QString DateToStr(TDateTime value) {
  return QDateFromDateTime(value).toString(FormatSettings().ShortDateFormat);
}

bool TryStrToDate(const QString& text, TDateTime& value) {
  const QDate d = QDate::fromString(text.trimmed(), FormatSettings().ShortDateFormat);
  if (!d.isValid()) return false;
  value = DateTimeFromQDate(d);
  return true;
}

TDateTime StrToDate(const QString& text) {
  TDateTime v = 0;
  if (!TryStrToDate(text, v))
    throw EConvertError(QStringLiteral("'%1' não é uma data válida").arg(text));
  return v;
}

// In the format, 0 is a required digit, # after the point an optional one, and a comma before the
// point asks for grouping. Under pt_BR, ",0.00" turns 1234.5 into "1234.50", then "1.234" and
// "50", and returns "1.234,50".
QString FormatFloat(const QString& format, double value) {
  const qsizetype point = format.indexOf('.');
  const QString intPart = point < 0 ? format : format.left(point);
  const QString fracPart = point < 0 ? QString() : format.mid(point + 1);
  const bool grouping = intPart.contains(',');
  const int minInt = static_cast<int>(intPart.count('0'));
  const int minFrac = static_cast<int>(fracPart.count('0'));
  const int maxFrac = minFrac + static_cast<int>(fracPart.count('#'));

  // The absolute value keeps the sign out of the padding and grouping; it is put back at the end.
  QString digits = QString::number(std::fabs(value), 'f', maxFrac);
  QString whole = digits;
  QString frac;
  if (const qsizetype dot = digits.indexOf('.'); dot >= 0) {
    whole = digits.left(dot);
    frac = digits.mid(dot + 1);
  }
  while (frac.size() > minFrac && frac.endsWith('0')) frac.chop(1);
  // Without a required integer digit a lone zero is dropped, so "#.##" gives an empty text for 0.
  if (whole == QLatin1String("0") && minInt == 0) whole.clear();
  while (whole.size() < minInt) whole.prepend('0');
  if (grouping) {
    const TFormatSettings& fs = FormatSettings();
    // Works from the right so that earlier insertions don't shift later positions: 1234567 is
    // split at 4, then at 1.
    for (qsizetype i = whole.size() - 3; i > 0; i -= 3) whole.insert(i, fs.ThousandSeparator);
  }
  QString out = whole;
  if (!frac.isEmpty()) out += FormatSettings().DecimalSeparator + frac;
  // The sign depends on the rounded digits: -0.004 under "0.00" shows as zero without a minus.
  const bool negative = value < 0 && out.contains(QRegularExpression(QStringLiteral("[1-9]")));
  return negative ? QLatin1Char('-') + out : out;
}

QString FloatToStr(double value) {
  // Fifteen significant digits hide binary noise, so 0.1 + 0.2 shows as 0.3.
  QString s = QString::number(value, 'g', 15);
  s.replace('.', FormatSettings().DecimalSeparator);
  return s;
}

bool TryStrToFloat(const QString& text, double& value) {
  const TFormatSettings& fs = FormatSettings();
  QString t = text.trimmed();
  QString sign;
  if (t.startsWith('-') || t.startsWith('+')) {
    sign = t.left(1);
    t = t.mid(1);
  }
  // Splits at the first decimal separator; a second one stays in frac and fails the digit check.
  const qsizetype point = t.indexOf(fs.DecimalSeparator);
  QString whole = point < 0 ? t : t.left(point);
  const QString frac = point < 0 ? QString() : t.mid(point + 1);
  // Thousands separators only between groups of three digits: "2.5" under pt_BR is refused,
  // never read as 25.
  if (fs.ThousandSeparator != fs.DecimalSeparator && whole.contains(fs.ThousandSeparator)) {
    const QStringList groups = whole.split(fs.ThousandSeparator);
    // The first group may have one to three digits, so "1234.567" is refused under pt_BR while
    // "1.234" is read as 1234.
    if (groups.first().isEmpty() || groups.first().size() > 3) return false;
    for (qsizetype i = 1; i < groups.size(); ++i)
      if (groups.at(i).size() != 3) return false;
    whole = groups.join(QString());
  }
  for (const QString& part : {whole, frac})
    for (const QChar c : part)
      if (!c.isDigit()) return false;
  // Refuses empty text, a lone sign and a lone separator.
  if (whole.isEmpty() && frac.isEmpty()) return false;
  bool ok = false;
  const double v = (sign + (whole.isEmpty() ? QStringLiteral("0") : whole) +
                    (point < 0 ? QString() : QLatin1Char('.') + frac))
                       .toDouble(&ok);
  if (!ok) return false;
  value = v;
  return true;
}

double StrToFloat(const QString& text) {
  double v = 0;
  if (!TryStrToFloat(text, v))
    throw EConvertError(QStringLiteral("'%1' não é um número válido").arg(text));
  return v;
}

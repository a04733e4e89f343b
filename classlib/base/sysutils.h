#pragma once
// Exceptions, date-time values and regional formatting shared by every part of the suite.

#include <QByteArray>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <exception>

// Days since 30 December 1899; the fraction is the time of day; 0 means no value.
using TDateTime = double;

class Exception : public std::exception {
 public:
  explicit Exception(const QString& message);
  const QString& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return utf8_.constData(); }

 private:
  QString message_;
  QByteArray utf8_;
};

// The silent abort: ends the event under way; the application shows nothing.
class EAbort : public Exception {
 public:
  EAbort();
};
[[noreturn]] void Abort();

class EConvertError : public Exception {
  using Exception::Exception;
};
class EDatabaseError : public Exception {
  using Exception::Exception;
};
// A form definition that cannot be loaded (unknown class, property, handler or member).
class EDefinitionError : public Exception {
  using Exception::Exception;
};

// Regional settings: separators, the short date format (Qt syntax, e.g. "dd/MM/yyyy")
// and weekday names, Sunday first. The suite's settings may replace them.
struct TFormatSettings {
  QChar DecimalSeparator = '.';
  QChar ThousandSeparator = ',';
  QChar DateSeparator = '/';
  QString ShortDateFormat = "MM/dd/yyyy";
  QStringList LongDayNames;   // 7 names, Sunday first
  QStringList ShortDayNames;  // 7 names, Sunday first
};
TFormatSettings& FormatSettings();
// Fills FormatSettings from a locale such as pt_BR or en_US (four-digit years always).
void SetRegionalSettings(const QLocale& locale);

// Date-time values.
TDateTime EncodeDate(int year, int month, int day);  // throws EConvertError when invalid
void DecodeDate(TDateTime value, int& year, int& month, int& day);
TDateTime DateOf(TDateTime value);  // the time of day dropped
TDateTime Date();                   // today
TDateTime Now();
int DayOfWeek(TDateTime value);  // 1 = Sunday ... 7 = Saturday
TDateTime DateTimeFromQt(const QDateTime& value);
QDateTime QtFromDateTime(TDateTime value);
TDateTime DateTimeFromQDate(const QDate& value);
QDate QDateFromDateTime(TDateTime value);

// Formatting under FormatSettings.
QString DateToStr(TDateTime value);
TDateTime StrToDate(const QString& text);  // throws EConvertError quoting the text
bool TryStrToDate(const QString& text, TDateTime& value);
// Number formats in the classic notation: "0" digit, "#" optional digit, "," grouping
// anywhere before the point, "." decimal point; separators come from FormatSettings.
QString FormatFloat(const QString& format, double value);
QString FloatToStr(double value);
double StrToFloat(const QString& text);  // throws EConvertError quoting the text
bool TryStrToFloat(const QString& text, double& value);

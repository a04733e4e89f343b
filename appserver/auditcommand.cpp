/*
 * Prints the rows of KVRAUDITORIA that pass the command line's filters, as an aligned table or as
 * CSV on standard output. RunAuditCommand settles the format, the dates and the database URL
 * before it opens a connection, then builds one SELECT whose conditions and bound values grow in
 * step. CSV lines go out as the rows arrive, while the table holds the rows back because its
 * column widths depend on all of them. The SELECT list, the header, kNumeric and the numbers
 * passed to the query's getters share one column order, so a change to one must be made in the
 * others.
 */
#include "appserver/auditcommand.h"

#include <QCommandLineParser>
#include <QDate>
#include <QFileInfo>
#include <QLocale>
#include <cstdio>
#include <vector>

#include "appserver/database.h"

namespace appserver {

namespace {

// Returns the exit status so that a caller can report and leave in one statement. The message goes
// to standard error, which keeps it out of a redirected table or CSV.
int Fail(const QString& message) {
  std::fprintf(stderr, "kvr-appserver audit: %s\n", message.toLocal8Bit().constData());
  return 2;
}

// Output is UTF-8 whatever the locale, and is written by length, so a null character inside a text
// does not cut it short.
void Write(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stdout);
}

// The ISO form is tried first, then the day-first one: 03/04/2024 is 3 April. On failure `date` is
// overwritten with an invalid date, not left as it was.
bool ParseDate(const QString& text, QDate& date) {
  const QString t = text.trimmed();
  date = QDate::fromString(t, QStringLiteral("yyyy-MM-dd"));
  if (!date.isValid()) date = QDate::fromString(t, QStringLiteral("dd/MM/yyyy"));
  return date.isValid();
}

// As the server reads a client code: the type letter and the digits of the rest.
QString ClientCode(const QString& text) {
  // The first character is kept whatever it is, and later characters only if they are digits: "
  // C-00.12 " becomes "C0012". An empty text stays empty.
  const QString t = text.trimmed();
  QString code = t.left(1);
  for (qsizetype i = 1; i < t.size(); ++i)
    if (t.at(i).isDigit()) code += t.at(i);
  return code;
}

// Control characters of a stored text would drive the terminal.
QString Printable(const QString& text) {
  QString out;
  for (const QChar c : text) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Format)
      out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    else
      out += c;
  }
  return out;
}

// NULL becomes an empty field, so a missing count stays distinct from a stored 0. Other values get
// the fewest digits that read back as the same double: 12.0 prints as 12 and 2.5 as 2.5.
QString Count(const QVariant& v) {
  if (v.isNull()) return QString();
  return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
}

constexpr int kColumns = 12;
// True for columns 9 and 10, the counts before and after. They are right-aligned in the table and
// spared the apostrophe in CSV, where -5 has to remain a number.
constexpr bool kNumeric[kColumns] = {false, false, false, false, false, false, false, false, false, true, true, false};

}  // namespace

// The apostrophe is added before the quoting is decided, so it ends up inside the quotes: =A1,B1
// becomes "'=A1,B1".
QString CsvField(const QString& text, bool number) {
  QString t = text;
  if (!number && !t.isEmpty() &&
      (t.front() == u'=' || t.front() == u'+' || t.front() == u'-' || t.front() == u'@' || t.front() == u'\t' || t.front() == u'\r'))
    t.prepend(QLatin1Char('\''));
  if (!t.contains(QLatin1Char(',')) && !t.contains(QLatin1Char('"')) && !t.contains(QLatin1Char('\n')) &&
      !t.contains(QLatin1Char('\r')))
    return t;
  // Inner quotes are doubled before the outer pair is added, otherwise the outer pair would be
  // doubled too: a"b becomes "a""b".
  t.replace(QLatin1Char('"'), QStringLiteral("\"\""));
  return QLatin1Char('"') + t + QLatin1Char('"');
}

int RunAuditCommand(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("The audit trail of the stored counts, oldest change first."));
  const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
  const QCommandLineOption database(QStringLiteral("database"), QStringLiteral("sqlite:PATH or postgresql://user@host:port/dbname."),
                                    QStringLiteral("URL"));
  const QCommandLineOption branch(QStringLiteral("branch"), QStringLiteral("Only this branch (CDFILIAL)."), QStringLiteral("B"));
  const QCommandLineOption client(QStringLiteral("client"), QStringLiteral("Only this client (CDCLIENTE)."), QStringLiteral("C"));
  const QCommandLineOption service(QStringLiteral("service"), QStringLiteral("Only this service (CDSERVFILI)."), QStringLiteral("S"));
  const QCommandLineOption diet(QStringLiteral("diet"), QStringLiteral("Only this diet (CDDIETPAD)."), QStringLiteral("D"));
  const QCommandLineOption from(QStringLiteral("from"), QStringLiteral("Only billing dates from this one (YYYY-MM-DD or DD/MM/YYYY)."),
                                QStringLiteral("DATE"));
  const QCommandLineOption to(QStringLiteral("to"), QStringLiteral("Only billing dates up to this one, included."), QStringLiteral("DATE"));
  const QCommandLineOption format(QStringLiteral("format"), QStringLiteral("table (default) or csv."), QStringLiteral("FORMAT"));
  parser.addOptions({help, database, branch, client, service, diet, from, to, format});
  // The parser takes the first element for the program's name, so one is put in front. parse()
  // hands errors back, where process() would end the program itself.
  if (!parser.parse(QStringList{QStringLiteral("kvr-appserver audit")} + arguments)) return Fail(parser.errorText());
  // Answered before the required options are checked, so --help works without --database.
  if (parser.isSet(help)) {
    Write(parser.helpText());
    return 0;
  }
  if (!parser.positionalArguments().isEmpty())
    return Fail(QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first()));
  if (!parser.isSet(database)) return Fail(QStringLiteral("--database URL is required"));
  const QString formatName = parser.isSet(format) ? parser.value(format) : QStringLiteral("table");
  if (formatName != QLatin1String("table") && formatName != QLatin1String("csv"))
    return Fail(QStringLiteral("--format wants table or csv, got '%1'").arg(formatName));
  const bool csv = formatName == QLatin1String("csv");
  QDate fromDate, toDate;
  if (parser.isSet(from) && !ParseDate(parser.value(from), fromDate))
    return Fail(QStringLiteral("--from wants a date (YYYY-MM-DD or DD/MM/YYYY), got '%1'").arg(parser.value(from)));
  if (parser.isSet(to) && !ParseDate(parser.value(to), toDate))
    return Fail(QStringLiteral("--to wants a date (YYYY-MM-DD or DD/MM/YYYY), got '%1'").arg(parser.value(to)));
  // Equal dates pass and select a single day. An option that was not given leaves its date
  // invalid, which here and in the query means no bound on that side.
  if (fromDate.isValid() && toDate.isValid() && fromDate > toDate) return Fail(QStringLiteral("--from is after --to"));

  DatabaseConfig config;
  QString error;
  if (!ParseDatabaseUrl(parser.value(database), config, error)) return Fail(error);
  // Opening a file that is not there would make an empty database of it.
  if (config.kind == DbKind::SQLite && !QFileInfo(config.path).isFile())
    return Fail(QStringLiteral("no database at %1").arg(config.path));

  try {
    Db db(config, QStringLiteral("kvr-audit"));
    const int version = KnownSchemaVersion(db);
    if (version < 2)
      return Fail(QStringLiteral("the database has no audit trail yet (schema version %1): a kvr-appserver started on it "
                                 "upgrades it")
                      .arg(version));

    // Only the column names are put together here; every value is bound.
    QString sql = db.Kind() == DbKind::PostgreSQL
                      ? QStringLiteral("SELECT to_char(DTHRAUDITORIA, 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'),")
                      : QStringLiteral("SELECT DTHRAUDITORIA,");
    // The condition that is true for every row lets each filter start with AND, whether or not
    // another one came before it.
    sql += QStringLiteral(" NMUSUARIO, DSENDERECO, IDOPERACAO, CDFILIAL, CDCLIENTE, CDSERVFILI, CDDIETPAD, DTEFETFATPAH,"
                          " QTANTERIOR, QTPOSTERIOR, IDREQUISICAO FROM KVRAUDITORIA WHERE 1 = 1");
    QVariantList params;
    // Adds a condition and its value together, because the placeholders are matched by position.
    // With --branch 1 and --from 2024-05-01, the text gains "AND CDFILIAL = ? AND DTEFETFATPAH >=
    // ?" and params holds two values in that order.
    const auto where = [&](const char* condition, const QVariant& value) {
      sql += QLatin1String(" AND ") + QLatin1String(condition);
      params << value;
    };
    if (parser.isSet(branch)) where("CDFILIAL = ?", parser.value(branch).trimmed());
    if (parser.isSet(client)) where("CDCLIENTE = ?", ClientCode(parser.value(client)));
    if (parser.isSet(service)) where("CDSERVFILI = ?", parser.value(service).trimmed());
    if (parser.isSet(diet)) where("CDDIETPAD = ?", parser.value(diet).trimmed());
    if (fromDate.isValid()) where("DTEFETFATPAH >= ?", db.DateParam(fromDate));
    if (toDate.isValid()) where("DTEFETFATPAH <= ?", db.DateParam(toDate));
    // "Oldest first" rests on NRAUDITORIA growing from entry to entry; the time column plays no
    // part in the order.
    sql += QStringLiteral(" ORDER BY NRAUDITORIA");

    const QStringList header = {QStringLiteral("time"),    QStringLiteral("user"),    QStringLiteral("peer"),
                                QStringLiteral("operation"), QStringLiteral("branch"), QStringLiteral("client"),
                                QStringLiteral("service"), QStringLiteral("diet"),    QStringLiteral("date"),
                                QStringLiteral("before"),  QStringLiteral("after"),   QStringLiteral("request")};
    // `numbers` is false for the header, whose names are plain text in every column; for data rows
    // kNumeric decides field by field.
    const auto csvLine = [](const QStringList& fields, bool numbers) {
      QString line;
      for (int i = 0; i < fields.size(); ++i) {
        if (i) line += QLatin1Char(',');
        line += CsvField(fields.at(i), numbers && kNumeric[i]);
      }
      return line + QStringLiteral("\r\n");
    };
    // Written before the query runs, so a result without rows still gives a CSV with its header.
    if (csv) Write(csvLine(header, false));
    std::vector<QStringList> rows;
    Query& q = db.Exec(sql, params);
    while (q.next()) {
      // A date that can be read is printed in ISO form for both databases; one that cannot is
      // shown as the stored text instead of vanishing.
      const QDate date = q.date(8);
      QStringList row = {q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.text(5), q.text(6), q.text(7),
                         date.isValid() ? date.toString(Qt::ISODate) : q.text(8), Count(q.value(9)), Count(q.value(10)),
                         q.text(11)};
      // A database error halfway through leaves the CSV lines already written, and only the exit
      // status 2 and the message tell that they are incomplete. The table prints nothing until
      // every row has been read.
      if (csv) Write(csvLine(row, true));
      else rows.push_back(std::move(row));
    }
    db.FinishUsed();
    if (!csv) {
      std::vector<qsizetype> width(kColumns);
      for (int i = 0; i < kColumns; ++i) width[size_t(i)] = header.at(i).size();
      for (QStringList& row : rows)
        for (int i = 0; i < kColumns; ++i) {
          row[i] = Printable(row.at(i));
          width[size_t(i)] = std::max(width[size_t(i)], row.at(i).size());
        }
      const auto tableLine = [&](const QStringList& fields) {
        QString line;
        for (int i = 0; i < kColumns; ++i) {
          const qsizetype w = width[size_t(i)];
          if (i) line += QStringLiteral("  ");
          // Counts are padded on the left and texts on the right: with a width of 6, the count 12
          // gets four spaces before it. The last column is not padded, so lines do not end in
          // blanks.
          line += kNumeric[i] ? fields.at(i).rightJustified(w) : i + 1 < kColumns ? fields.at(i).leftJustified(w) : fields.at(i);
        }
        return line + QLatin1Char('\n');
      };
      Write(tableLine(header));
      for (const QStringList& row : rows) Write(tableLine(row));
    }
    std::fflush(stdout);
    return 0;
  } catch (const EDbFailure& e) {
    return Fail(QStringLiteral("database %1: %2").arg(config.Describe(), e.Detail()));
  }
}

}  // namespace appserver

/*
 * Records a billing closure for one branch and client up to a date, and marks with its number the
 * rows that no closure had billed. RunClose checks the arguments and repeats failed attempts;
 * Record makes one attempt in a single transaction, so that choosing the number, inserting the
 * closure and marking the rows belong together. A refusal comes back as text and gives status 1,
 * while wrong arguments and database failures give status 2.
 */
#include "appserver/close.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QThread>
#include <cstdio>

#include "appserver/database.h"

namespace appserver {

namespace {

// Numbers are stored as text padded with zeros to this width, so the highest is 9999999999.
constexpr int kNumberWidth = 10;  // NRAPURACFAT

int Say(int status, const QString& message) {
  std::fprintf(stderr, "kvr-appserver close: %s\n", message.toLocal8Bit().constData());
  return status;
}

// `number` is the padded text as stored and `billed` the count of rows marked. When Record
// refuses, it returns this empty, and only the refusal text counts.
struct Closure {
  QString number;
  int billed = 0;
};

// One attempt, in one transaction. Empty `refusal` and a closure recorded, or the refusal.
Closure Record(Db& db, const QString& filial, const QString& cliente, const QDate& until, QString& refusal) {
  const bool pg = db.Kind() == DbKind::PostgreSQL;
  // SQLite: the write lock from the start. PostgreSQL: the pair's lock exclusive before
  // anything is read; every save holds it shared while it checks and writes.
  Transaction tx(db, true);
  // The lock is held until the transaction ends. Its keys are hashes, so two different pairs can
  // share a lock; that only makes one wait for the other.
  if (pg) db.Exec(QStringLiteral("SELECT pg_advisory_xact_lock(hashtext(?), hashtext(?))"), {filial, cliente});
  Query& served = db.Exec(QStringLiteral("SELECT 1 FROM FILICLIE WHERE CDFILIAL = ? AND CDCLIENTE = ?"), {filial, cliente});
  if (!served.next()) {
    refusal = QStringLiteral("branch %1 does not serve client %2").arg(filial, cliente);
    return {};
  }
  QDate end;
  // Stays 0 when the pair has no closure yet, which makes the first number 0000000001.
  qint64 last = 0;
  Query& closures = db.Exec(QStringLiteral("SELECT NRAPURACFAT, DTFIMAPURAC FROM APURACFAT WHERE CDFILIAL = ? AND CDCLIENTE = ?"),
                            {filial, cliente});
  // The highest number is sought here as an integer because the column is text, where "9" would
  // sort after "0000000012". A number that cannot be read is passed over, but the date of its row
  // still counts towards the latest end.
  while (closures.next()) {
    bool numeric = false;
    const qint64 n = closures.text(0).trimmed().toLongLong(&numeric);
    if (numeric && n > last) last = n;
    const QDate d = closures.date(1);
    if (d.isValid() && (!end.isValid() || d > end)) end = d;
  }
  // A date equal to the latest end is accepted, so rows that are still unbilled up to that day can
  // go into a further closure. Without an earlier closure there is nothing to compare with.
  if (end.isValid() && until < end) {
    refusal = QStringLiteral("%1 is before the end of the latest closure of branch %2 and client %3, %4")
                  .arg(until.toString(Qt::ISODate), filial, cliente, end.toString(Qt::ISODate));
    return {};
  }
  Closure c;
  // A highest number of 41 gives "0000000042". rightJustified pads but does not cut, so after
  // 9999999999 the text has eleven characters and the check below refuses it.
  c.number = QString::number(last + 1).rightJustified(kNumberWidth, QLatin1Char('0'));
  if (c.number.size() > kNumberWidth) {
    refusal = QStringLiteral("no closure number left for branch %1 and client %2").arg(filial, cliente);
    return {};
  }
  db.Exec(QStringLiteral("INSERT INTO APURACFAT (CDFILIAL, CDCLIENTE, NRAPURACFAT, CDFILIFATU, DTFIMAPURAC) VALUES (?, ?, ?, ?, ?)"),
          {filial, cliente, c.number, filial, db.DateParam(until)});
  // The NULL test leaves rows of earlier closures alone. There is no lower date, so an unbilled
  // row from an earlier period is taken in as well. RETURNING gives one row for each row updated,
  // and the loop below counts them.
  Query& billed = db.Exec(QStringLiteral("UPDATE EFECLIFATPAH SET CDFILIFATU = ?, NRAPURACFAT = ?"
                                         " WHERE CDFILIAL = ? AND CDCLIENTE = ? AND DTEFETFATPAH <= ? AND NRAPURACFAT IS NULL"
                                         " RETURNING 1"),
                          {filial, c.number, filial, cliente, db.DateParam(until)});
  while (billed.next()) ++c.billed;
  tx.Commit();
  return c;
}

}  // namespace

int RunClose(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Records a billing closure of a branch and client up to a date, billing the rows no closure billed yet."));
  const QCommandLineOption database(QStringLiteral("database"), QStringLiteral("sqlite:PATH or postgresql://user@host:port/dbname."),
                                    QStringLiteral("URL"));
  const QCommandLineOption branch(QStringLiteral("branch"), QStringLiteral("The branch (CDFILIAL)."), QStringLiteral("B"));
  const QCommandLineOption client(QStringLiteral("client"), QStringLiteral("The client (CDCLIENTE)."), QStringLiteral("C"));
  const QCommandLineOption until(QStringLiteral("until"), QStringLiteral("The end of the closure, YYYY-MM-DD."),
                                 QStringLiteral("DATE"));
  parser.addOptions({database, branch, client, until});
  const QCommandLineOption help = parser.addHelpOption();
  // The first argument is the program's name.
  if (!parser.parse(QStringList{QStringLiteral("kvr-appserver close")} + arguments)) return Say(2, parser.errorText());
  if (parser.isSet(help)) {
    // Qt's usage line names the program only.
    const QString text = parser.helpText();
    // The first line of Qt's text is cut off and replaced by this one. If there were no line
    // break, indexOf would give -1 and mid(0) would keep the whole text.
    std::printf("Usage: kvr-appserver close --database URL --branch B --client C --until DATE\n%s",
                text.mid(text.indexOf(QLatin1Char('\n')) + 1).toLocal8Bit().constData());
    return 0;
  }
  if (!parser.positionalArguments().isEmpty())
    return Say(2, QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first()));
  for (const QCommandLineOption* o : {&database, &branch, &client, &until})
    if (!parser.isSet(*o)) return Say(2, QStringLiteral("--%1 is required").arg(o->names().first()));
  // Trimmed before the test for emptiness, so a value of blanks alone is refused too.
  const QString filial = parser.value(branch).trimmed(), cliente = parser.value(client).trimmed();
  const QDate end = QDate::fromString(parser.value(until), Qt::ISODate);
  if (filial.isEmpty() || cliente.isEmpty()) return Say(2, QStringLiteral("--branch and --client must not be empty"));
  if (!end.isValid()) return Say(2, QStringLiteral("--until wants a date YYYY-MM-DD: %1").arg(parser.value(until)));
  DatabaseConfig config;
  QString error;
  if (!ParseDatabaseUrl(parser.value(database), config, error)) return Say(2, error);
  // Opening would create an empty file.
  if (config.kind == DbKind::SQLite && !QFileInfo::exists(config.path))
    return Say(2, QStringLiteral("no database at %1").arg(config.path));

  // Up to five attempts, with pauses of 10, 20, 30 and 40 ms between them. Each opens its own
  // connection and starts Record afresh, so the closure number is worked out again from what is
  // stored by then.
  for (int attempt = 1;; ++attempt) {
    try {
      Db db(config, QStringLiteral("kvr-close"));
      QString refusal;
      const Closure c = Record(db, filial, cliente, end, refusal);
      // A refusal is a final answer and is not tried again; only an EDbFailure that calls itself
      // retryable is.
      if (!refusal.isEmpty()) return Say(1, refusal);
      std::printf("closure %s: %d rows billed\n", c.number.toUtf8().constData(), c.billed);
      std::fflush(stdout);
      return 0;
    } catch (const EDbFailure& e) {
      if (e.Retryable() && attempt < 5) {
        QThread::msleep(10 * attempt);
        continue;
      }
      return Say(2, QStringLiteral("%1: %2").arg(config.Describe(), e.Detail()));
    }
  }
}

}  // namespace appserver

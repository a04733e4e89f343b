// The audit trail: one row for each change a save stores, written with it; none for what is
// refused or rolled back, also inside a batch of saves; and `kvr-appserver audit`, which
// prints it.
#include <QDateTime>
#include <QJsonDocument>
#include <QRegularExpression>

#include "fixture.h"

using namespace demo;

namespace {

// One request as raw bytes, so that a test chooses the id and can send without waiting for the
// answer. The newline ends the message; compact JSON holds no other, since a line break inside an
// id is escaped.
QByteArray SaveLine(const QJsonValue& id, const QList<QJsonObject>& rows) {
  return QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", "SetEfeCliFatPah"}, {"params", Delta(rows)}})
             .toJson(QJsonDocument::Compact) +
         '\n';
}

// The count is a QJsonValue so that Null can stand for "no count". Branch, client and service keep
// the defaults of EfetRow.
EfetRow Row(const QString& dieta, const QDate& date, QJsonValue quantidade) {
  EfetRow r;
  r.dieta = dieta;
  r.data = date;
  r.quantidade = quantidade;
  return r;
}

// The columns of a row of the trail, as the tests compare them.
namespace col {
// Positions in the SELECT of Trail(), so both lists must change together. kFilial to kData are
// adjacent, which lets a test take the five key columns with one mid().
enum { kUser, kPeer, kOperation, kFilial, kCliente, kServico, kDieta, kData, kBefore, kAfter, kRequest, kTime };
}

// Reads the trail and the table through a database session of its own, beside the server, so that
// the tests compare what was really committed with what the server answered.
class AuditTrail : public AppServerTest {
 protected:
  // Ordered by the row number: tests note the size before a save and take mid(size) as the rows
  // that save added.
  QList<QStringList> Trail() {
    SqlSession db(GetParam(), url_);
    return db.Rows(QStringLiteral(
        "SELECT NMUSUARIO, DSENDERECO, IDOPERACAO, CDFILIAL, CDCLIENTE, CDSERVFILI, CDDIETPAD, DTEFETFATPAH,"
        " QTANTERIOR, QTPOSTERIOR, IDREQUISICAO, DTHRAUDITORIA FROM KVRAUDITORIA ORDER BY NRAUDITORIA"));
  }
  // The keys and counts of the stored rows, "filial/cliente/servico/dieta/data=count".
  QStringList Table() {
    SqlSession db(GetParam(), url_);
    QStringList rows;
    for (const QStringList& r : db.Rows(QStringLiteral("SELECT CDFILIAL, CDCLIENTE, CDSERVFILI, CDDIETPAD, DTEFETFATPAH,"
                                                       " QTCOMEFATPAH FROM EFECLIFATPAH")))
      rows << r.mid(0, 5).join('/') + '=' + r.at(5);
    // The SELECT sets no order; sorting lets two snapshots be compared as whole lists.
    rows.sort();
    return rows;
  }
  // The result envelope of a save sent with that request id.
  QJsonObject Save(RpcClient& c, const QJsonValue& id, const QList<QJsonObject>& rows) {
    // Answer takes the next answer on this connection, so a client must have no other request open
    // here.
    c.SendRaw(SaveLine(id, rows));
    return Answer(c, id);
  }
  // Checks that the answer carries the id and a boolean "ok". Without an answer it returns an
  // empty object, whose "ok" reads as false; ADD_FAILURE has by then failed the test, so a caller
  // expecting a refusal cannot pass by mistake.
  QJsonObject Answer(RpcClient& c, const QJsonValue& id) {
    const std::optional<QJsonObject> answer = c.ReadAnswer();
    if (!answer) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    EXPECT_EQ(answer->value("id"), id);
    EXPECT_TRUE(answer->value("result").toObject().value("ok").isBool()) << QJsonDocument(*answer).toJson().toStdString();
    return answer->value("result").toObject();
  }
  QString Iso(int days) const { return today_.addDays(days).toString(Qt::ISODate); }
};

// Milliseconds since the epoch of a time of the trail ("YYYY-MM-DDThh:mm:ss.zzzZ" on SQLite,
// "YYYY-MM-DD hh:mm:ss.zzz" from PostgreSQL's timestamp); -1 when it is neither.
qint64 TrailTime(const QString& text) {
  static const QRegularExpression form(QStringLiteral("^(\\d{4}-\\d\\d-\\d\\d)[T ](\\d\\d:\\d\\d:\\d\\d\\.\\d{3})Z?$"));
  const QRegularExpressionMatch m = form.match(text);
  if (!m.hasMatch()) return -1;
  // The two forms differ only in the separator and the final Z, so the captured date and time are
  // joined with 'T' and one format parses both.
  QDateTime t = QDateTime::fromString(m.captured(1) + 'T' + m.captured(2), QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz"));
  // Keeps the digits and declares them UTC. Parsed as local time, they would be off by the
  // machine's offset and miss the start and end the test measures.
  t.setTimeSpec(Qt::UTC);
  return t.toMSecsSinceEpoch();
}

// Each case stores its setup, counts the trail, sends one save and compares the rows added since
// then, field by field and in order.
TEST_P(AuditTrail, EachStoredChangeHasOneRowWrittenWithIt) {
  struct Expected {
    const char* operation;
    QString dieta;
    int day;  // the billing date, in days from today
    // Empty means no count: before an insert and after a delete. A stored zero is "0", which the
    // date mode case tells apart.
    QString before, after;
  };
  struct Case {
    const char* what;
    QList<QJsonObject> setup;  // stored first
    QList<QJsonObject> save;
    QList<Expected> rows;
  };
  const auto d = [this](int days) { return today_.addDays(days); };
  // The cases share one database and run in order, mostly on dates of their own. The delta on day
  // 8 also deletes the row of day 4, which the "delete" case has already removed, so its four
  // changes leave three rows in the trail. A move to another date changes the key and is expected
  // as a delete followed by an insert.
  const Case cases[] = {
      {"insert", {}, {Inserted(Row("0001", d(1), 12))}, {{"insert", "0001", 1, "", "12"}}},
      {"update", {Inserted(Row("0001", d(2), 5))}, {Modified(Row("0001", d(2), 5), Row("0001", d(2), 7.5))},
       {{"update", "0001", 2, "5", "7.5"}}},
      {"update to the same count", {Inserted(Row("0001", d(3), 5))}, {Modified(Row("0001", d(3), 5), Row("0001", d(3), 5))},
       {{"update", "0001", 3, "5", "5"}}},
      {"delete", {Inserted(Row("0001", d(4), 9))}, {Deleted(Row("0001", d(4), 9))}, {{"delete", "0001", 4, "9", ""}}},
      {"first count of a date, as date mode saves it", {}, {Modified(Row("0002", d(5), QJsonValue::Null), Row("0002", d(5), 0))},
       {{"insert", "0002", 5, "", "0"}}},
      {"moved to another date", {Inserted(Row("0001", d(6), 4))}, {Modified(Row("0001", d(6), 4), Row("0001", d(7), 4.25))},
       {{"delete", "0001", 6, "4", ""}, {"insert", "0001", 7, "", "4.25"}}},
      {"a delta of three rows",
       {},
       {Inserted(Row("0001", d(8), 1)), Inserted(Row("0002", d(8), 2)), Deleted(Row("0001", d(4), QJsonValue::Null)),
        Inserted(Row("0003", d(8), 3.5))},
       {{"insert", "0001", 8, "", "1"}, {"insert", "0002", 8, "", "2"}, {"insert", "0003", 8, "", "3.5"}}},
      {"a row never stored, deleted", {}, {Deleted(Row("0004", d(9), QJsonValue::Null))}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.setup.isEmpty()) {
      EXPECT_TRUE(Save(*client_, "setup", c.setup).value("ok").toBool());
    }
    // Counted after the setup, so that the setup's own rows are left out.
    const qsizetype before = Trail().size();
    const QString id = QStringLiteral("case %1").arg(++n);
    // The row's time must fall between start and end, to the millisecond, so the clock that stamps
    // it has to agree with this machine's.
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    const QJsonObject envelope = Save(*client_, id, c.save);
    const qint64 end = QDateTime::currentMSecsSinceEpoch();
    EXPECT_TRUE(envelope.value("ok").toBool()) << envelope.value("error").toString().toStdString();
    const QList<QStringList> rows = Trail().mid(before);
    // Stops here on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(rows.size(), c.rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
      const QStringList& r = rows.at(i);
      const Expected& e = c.rows.at(i);
      EXPECT_EQ(r.at(col::kOperation), e.operation);
      EXPECT_EQ(r.mid(col::kFilial, 5), (QStringList{kFilial, kClienteJ, kServico, e.dieta, Iso(e.day)}));
      EXPECT_EQ(r.at(col::kBefore), e.before);
      EXPECT_EQ(r.at(col::kAfter), e.after);
      EXPECT_EQ(r.at(col::kRequest), id);
      EXPECT_EQ(r.at(col::kPeer), "127.0.0.1");
      EXPECT_EQ(r.at(col::kUser), TestUser().name);
      const qint64 t = TrailTime(r.at(col::kTime));
      EXPECT_GE(t, start) << r.at(col::kTime).toStdString();
      EXPECT_LE(t, end) << r.at(col::kTime).toStdString();
    }
  }
}

// Stores a count of 6 for tomorrow, then sends saves that must each be refused and leave both the
// trail and the table as they were.
TEST_P(AuditTrail, NothingIsWrittenForARefusal) {
  const QDate tomorrow = today_.addDays(1);
  ASSERT_TRUE(Save(*client_, "setup", {Inserted(Row("0001", tomorrow, 6))}).value("ok").toBool());
  struct Case {
    const char* what;
    QList<QJsonObject> save;
  };
  // Each case is wrong against that stored 6: the stale ones claim to have read 7. Since no case
  // may change anything, the same 6 serves them all, in whatever order they stand.
  const Case cases[] = {
      {"closed date", {Inserted(Row("0001", today_.addDays(-23), 5))}},
      {"key stored already", {Inserted(Row("0001", tomorrow, 8))}},
      {"changed since read", {Modified(Row("0001", tomorrow, 7), Row("0001", tomorrow, 9))}},
      {"deleted after a stale read", {Deleted(Row("0001", tomorrow, 7))}},
      {"negative count", {Modified(Row("0001", tomorrow, 6), Row("0001", tomorrow, -1))}},
      {"unknown diet", {Inserted(Row("0009", tomorrow, 1))}},
      // The rows before the refused one were written, and go with it.
      {"the third row of a delta",
       {Inserted(Row("0002", tomorrow, 1)), Modified(Row("0001", tomorrow, 6), Row("0001", tomorrow, 2)),
        Inserted(Row("0003", today_.addDays(-23), 1))}},
  };
  // Taken once, before the loop: a row left behind by one case also fails those after it.
  const QList<QStringList> trail = Trail();
  const QStringList table = Table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Save(*client_, c.what, c.save).value("ok").toBool());
    EXPECT_EQ(Trail(), trail);
    EXPECT_EQ(Table(), table);
  }
}

// Saves that wait together are one batch on SQLite (each in a savepoint of one transaction)
// and concurrent transactions on PostgreSQL: each refused save takes its rows of the trail
// with it, each stored one keeps its own.
TEST_P(AuditTrail, InABatchEachSaveKeepsItsOwnRows) {
  const QDate day = today_.addDays(3);
  const QDate closed = today_.addDays(-23);
  // One connection for each save, so that four can be open at once and each answer is read from
  // its own client.
  std::unique_ptr<RpcClient> a = NewClient(), b = NewClient(), c = NewClient(), d = NewClient();
  const qsizetype before = Trail().size();
  {
    // Held until the end of this block. The answers are read after it, since the first save cannot
    // finish while the lock is held.
    DbLock lock(GetParam(), url_);
    // The first waits for the lock; the others come while it is under way.
    a->SendRaw(SaveLine("a", {Inserted(Row("0001", day, 1))}));
    // Waiting until the server has read each request fixes the order of arrival, and makes sure
    // that all four are in before the lock goes.
    ASSERT_TRUE(a->ServerHasRead());
    // The first row is valid and the second falls on a closed date, so the first has to be undone
    // with it.
    b->SendRaw(SaveLine("b", {Inserted(Row("0002", day, 2)), Inserted(Row("0002", closed, 2))}));
    ASSERT_TRUE(b->ServerHasRead());
    c->SendRaw(SaveLine("c", {Inserted(Row("0003", day, 3)), Inserted(Row("0004", day, 3))}));
    ASSERT_TRUE(c->ServerHasRead());
    // The same with an unknown diet as the second row: the count for day 4 must not survive.
    d->SendRaw(SaveLine("d", {Modified(Row("0001", today_.addDays(4), QJsonValue::Null), Row("0001", today_.addDays(4), 4)),
                              Inserted(Row("0009", day, 4))}));
    ASSERT_TRUE(d->ServerHasRead());
  }
  EXPECT_TRUE(Answer(*a, "a").value("ok").toBool());
  EXPECT_FALSE(Answer(*b, "b").value("ok").toBool());
  EXPECT_TRUE(Answer(*c, "c").value("ok").toBool());
  EXPECT_FALSE(Answer(*d, "d").value("ok").toBool());

  QStringList written;
  // The request id comes first, so each text tells whose row it is, as in "c 0003 3". The list is
  // sorted because concurrent transactions may number their rows in a different order.
  for (const QStringList& r : Trail().mid(before)) written << r.at(col::kRequest) + ' ' + r.at(col::kDieta) + ' ' + r.at(col::kAfter);
  written.sort();
  EXPECT_EQ(written, (QStringList{"a 0001 1", "c 0003 3", "c 0004 3"}));
  // Only days 3 and 4 are compared, which leaves out rows on other dates. Nothing of day 4 is
  // expected, since only the refused save d wrote there.
  QStringList stored;
  for (const QString& r : Table())
    if (r.contains(Iso(3)) || r.contains(Iso(4))) stored << r;
  const QString key = kFilial + "/" + kClienteJ + "/" + kServico + "/";
  EXPECT_EQ(stored, (QStringList{key + "0001/" + Iso(3) + "=1", key + "0003/" + Iso(3) + "=3", key + "0004/" + Iso(3) + "=3"}));
}

// RFC 4180: fields separated by commas, records by CRLF, a quoted field may hold either and
// doubles its quotes. False when the text breaks that.
bool ParseCsv(const QString& text, QList<QStringList>& records) {
  records.clear();
  QStringList record;
  QString field;
  // quoted is true between the quotes; wasQuoted stays true until the field ends, so that after
  // the closing quote only a comma or CRLF is accepted.
  bool quoted = false, wasQuoted = false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar ch = text.at(i);
    if (quoted) {
      // Commas and line breaks are plain text in here. Of a doubled quote one is kept and the
      // other skipped: "a""b" gives a"b.
      if (ch != '"') field += ch;
      else if (i + 1 < text.size() && text.at(i + 1) == '"') field += text.at(++i);
      else quoted = false;
    } else if (ch == '"') {
      // A quote may only open a field, so ab"c" is refused.
      if (!field.isEmpty() || wasQuoted) return false;
      quoted = wasQuoted = true;
    } else if (ch == ',') {
      record << field;
      field.clear();
      wasQuoted = false;
    } else if (ch == '\r') {
      // A CR outside quotes must have its LF right behind it; the pair closes the field and the
      // record.
      if (i + 1 >= text.size() || text.at(i + 1) != '\n') return false;
      ++i;
      record << field;
      records << record;
      record.clear();
      field.clear();
      wasQuoted = false;
    } else if (ch == '\n') {
      return false;  // a record ends with CRLF
    } else {
      if (wasQuoted) return false;
      field += ch;
    }
  }
  // Text left over means that the last record lacked its CRLF, so "a,b" alone is refused. An empty
  // text passes with no records, which callers have to check for themselves.
  return !quoted && field.isEmpty() && record.isEmpty();
}

// Stores six changes with awkward request ids, then runs the audit command with various filters
// and compares the ids that come out, as CSV and as a table.
TEST_P(AuditTrail, TheAuditCommandFiltersAndQuotes) {
  // Like Row, but with the other key columns open to change, so that each filter has rows to keep
  // and rows to drop.
  const auto in = [this](const QString& dieta, int day, double q, const QString& cliente = kClienteJ,
                         const QString& servico = kServico, const QString& filial = kFilial) {
    EfetRow r = Row(dieta, today_.addDays(day), q);
    r.cliente = cliente;
    r.servico = servico;
    r.filial = filial;
    return r;
  };
  const EfetRow first = in("0001", 1, 10), changed = in("0001", 1, 11), other = in("0005", 1, 3, kClienteJ, "00002"),
                person = in("0002", 2, 2, kClienteF), branch2 = in("0001", 3, 1, kClienteJ, kServico, "0002");
  struct Step {
    QJsonValue id;
    QJsonObject row;
  };
  // One save for each step, so the trail keeps this order and the expected lists follow it. The
  // ids hold a comma, quotes, a line break and a leading '=', the texts an export must quote or
  // guard; the numbers 1 and 7 are expected as plain text.
  const Step steps[] = {
      {1, Inserted(first)},
      {"a,b", Inserted(other)},
      {"say \"hi\"", Inserted(person)},
      {"two\nlines", Modified(first, changed)},
      {"=1+1", Inserted(branch2)},
      {7, Deleted(person)},
  };
  for (const Step& s : steps) ASSERT_TRUE(Save(*client_, s.id, {s.row}).value("ok").toBool());

  // As the CSV holds them: a text a spreadsheet would take for a formula starts with an apostrophe.
  const QString one = "1", ab = "a,b", hi = "say \"hi\"", two = "two\nlines", formula = "'=1+1", seven = "7";
  // The day/month/year form, to show that the date options take it as well as ISO.
  const QString dmy = today_.addDays(1).toString("dd/MM/yyyy");
  struct Case {
    QStringList filters;
    QStringList requests;
  };
  // Filters given together must all match, and both ends of a date range are included: from and to
  // on day 2 keep the insert and the delete of that day. A client written with dots and a dash
  // finds the same rows as kClienteF. A branch without rows still succeeds and prints just the
  // header.
  const Case cases[] = {
      {{}, {one, ab, hi, two, formula, seven}},
      {{"--branch", "0002"}, {formula}},
      {{"--client", kClienteF}, {hi, seven}},
      {{"--client", "F529.982.247-25"}, {hi, seven}},
      {{"--service", "00002"}, {ab}},
      {{"--diet", "0001"}, {one, two, formula}},
      {{"--from", Iso(2)}, {hi, formula, seven}},
      {{"--to", dmy}, {one, ab, two}},
      {{"--from", Iso(2), "--to", Iso(2)}, {hi, seven}},
      {{"--branch", kFilial, "--client", kClienteJ, "--service", kServico, "--diet", "0001", "--from", Iso(1), "--to", Iso(1)},
       {one, two}},
      {{"--branch", "9999"}, {}},
  };
  const QStringList header = {"time", "user", "peer", "operation", "branch", "client", "service", "diet", "date",
                              "before", "after", "request"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters.join(' ').toStdString());
    const CommandRun run = RunCommand(QStringList{"audit", "--database", url_, "--format", "csv"} + c.filters);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    QList<QStringList> records;
    ASSERT_TRUE(ParseCsv(run.out, records)) << run.out.toStdString();
    // takeFirst below needs a record, and ParseCsv also accepts an empty text.
    ASSERT_FALSE(records.isEmpty());
    EXPECT_EQ(records.takeFirst(), header);
    QStringList requests;
    for (const QStringList& r : records) {
      EXPECT_EQ(r.size(), header.size());
      // value() gives an empty text for a short record where at() would abort, so the size check
      // above can report it. 11 is the place of "request" in the header.
      requests << r.value(11);
    }
    EXPECT_EQ(requests, c.requests);
  }

  // Every field of a row, in both forms.
  const CommandRun csv = RunCommand({"audit", "--database", url_, "--format", "csv", "--service", "00002"});
  QList<QStringList> records;
  ASSERT_TRUE(ParseCsv(csv.out, records));
  // The header and one row: only the step with id "a,b" used service 00002.
  ASSERT_EQ(records.size(), 2);
  const QStringList row = records.at(1);
  EXPECT_GT(TrailTime(row.at(0)), 0) << row.at(0).toStdString();
  // The command is expected to mark the time as UTC with either database.
  EXPECT_TRUE(row.at(0).endsWith('Z'));
  EXPECT_EQ(row.mid(1), (QStringList{TestUser().name, "127.0.0.1", "insert", kFilial, kClienteJ, "00002", "0005", Iso(1), "", "3", ab}));

  const CommandRun table = RunCommand({"audit", "--database", url_});
  ASSERT_EQ(table.exitCode, 0) << table.err.toStdString();
  const QStringList lines = table.out.split('\n', Qt::SkipEmptyParts);
  // The header and six rows, which holds only if the line break inside an id does not split its
  // row.
  ASSERT_EQ(lines.size(), 7) << table.out.toStdString();
  EXPECT_TRUE(lines.at(0).startsWith("time")) << lines.at(0).toStdString();
  // The fourth change. The table writes the line break as an escape, where CSV keeps it inside
  // quotes.
  EXPECT_TRUE(lines.at(4).endsWith("two\\u000alines")) << lines.at(4).toStdString();
  // No apostrophe here: that guard belongs to the CSV form, which a spreadsheet may open.
  EXPECT_TRUE(lines.at(5).endsWith("=1+1")) << lines.at(5).toStdString();
  // The columns line up: each line has the operation where the header has it.
  const qsizetype at = lines.at(0).indexOf("operation");
  // In the order of the steps. Each word has six letters, which is why mid(at, 6) takes exactly
  // the operation.
  const char* const operations[] = {"insert", "insert", "insert", "update", "insert", "delete"};
  for (int i = 1; i < 7; ++i) EXPECT_EQ(lines.at(i).mid(at, 6), operations[i - 1]) << lines.at(i).toStdString();
}

// Each wrong command line must end with exit code 2, explain itself on the error stream and print
// nothing on the output, so that a script never takes a refusal for an empty trail.
TEST_P(AuditTrail, TheAuditCommandRefusesWhatItCannotDo) {
  struct Case {
    QStringList arguments;
    const char* message;  // a part of it
  };
  // "2026-13-01" has the right shape but no such month, so the date itself has to be checked, not
  // just its form.
  const Case cases[] = {
      {{"audit", "--database", url_, "--format", "xml"}, "--format wants table or csv"},
      {{"audit", "--database", url_, "--from", "2026-13-01"}, "--from wants a date"},
      {{"audit", "--database", url_, "--to", "amanhã"}, "--to wants a date"},
      {{"audit", "--database", url_, "--from", "2027-01-02", "--to", "2027-01-01"}, "--from is after --to"},
      {{"audit", "--database", url_, "--colour"}, "Unknown option"},
      {{"audit", "--database", url_, "extra"}, "unexpected argument"},
      {{"audit"}, "--database URL is required"},
      {{"audit", "--database", "sqlite:" + dir_.filePath("none.sqlite")}, "no database at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    const CommandRun run = RunCommand(c.arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains(c.message)) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
  }
  // Opening a missing SQLite file normally creates it; the refusal must come before that.
  EXPECT_FALSE(QFile::exists(dir_.filePath("none.sqlite")));
}

// Runs every test above once on each database, with GetParam() telling which.
INSTANTIATE_TEST_SUITE_P(Backends, AuditTrail, testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

}  // namespace

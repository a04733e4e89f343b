// PostgreSQL's plans of the server's statements on EFECLIFATPAH hold as the table grows past
// the statistics it was analysed with: every plan the server runs (auto_explain, custom and
// generic plans alike) reaches the table through an index whose condition covers each
// column the statement compares.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include "fixture.h"

using namespace demo;

namespace {

class Plans : public AppServerTest {
 protected:
  // Runs statements as the cluster's owner on the test's database; the first row's first value.
  QVariant Sql(const QString& sql) {
    UrlDb db(url_);
    EXPECT_TRUE(db.IsOpen()) << db.ErrorText();
    QSqlQuery q(db.Db());
    q.exec("SET auto_explain.log_min_duration = -1");  // the test's own statements stay out of the record
    EXPECT_TRUE(q.exec(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
    return q.next() ? q.value(0) : QVariant();
  }
  // The server's reads and saves, `n` times each: on the demo's closed dates, or on the grown
  // rows' (1995, all of them closed), whose answers are known.
  void Calls(int n, int first, bool grown) {
    const QDate from = grown ? QDate(1995, 6, 15) : today_.addDays(-29);
    const QDate open = today_.addDays(5);
    for (int i = first; i < first + n; ++i) {
      SCOPED_TRACE(i);
      const QJsonObject date = DateJson(from.addDays(i - first));
      const QJsonArray validacoes = Rows(client_->Payload("GetDadosValidacoes", {kFilial, kServico, kClienteJ, date, "0002"}));
      const QJsonArray all = client_->Payload("GetEfetData", {kFilial, kServico, kClienteJ, date, "", "S"}).toArray();
      const QJsonArray one = client_->Payload("GetEfetData", {kFilial, kServico, kClienteJ, date, "0003", "S"}).toArray();
      const QJsonArray month = Rows(client_->Payload("GetEfetData", {kFilial, kServico, kClienteJ, date, "0001", "N"}).toArray().at(0));
      const QJsonArray maior = Rows(client_->Payload("GetMaiorData", {kFilial, kClienteJ, kServico, "0001"}));
      if (grown) {
        EXPECT_EQ(validacoes.size(), 1);
        EXPECT_EQ(all.at(1).toString(), "N");
        EXPECT_EQ(Rows(one.at(0)).size(), 1);
        EXPECT_EQ(one.at(1).toString(), "N");
        EXPECT_GE(month.size(), 28);
        EXPECT_EQ(maior.size(), 1);
      }
      EfetRow r;
      r.dieta = "0004";
      r.data = open.addDays(i);
      r.quantidade = 3;
      EfetRow changed = r;
      changed.quantidade = 4;
      EXPECT_TRUE(client_->Call("SetEfeCliFatPah", Delta({Inserted(r)})).value("ok").toBool());
      EXPECT_TRUE(client_->Call("SetEfeCliFatPah", Delta({Modified(r, changed)})).value("ok").toBool());
      EXPECT_TRUE(client_->Call("SetEfeCliFatPah", Delta({Deleted(changed)})).value("ok").toBool());
    }
  }
};

// Every node of a plan that scans the table, with the text of the statement.
void Scans(const QJsonObject& node, QList<QJsonObject>& out) {
  if (node.value("Relation Name").toString() == "efeclifatpah" && node.value("Node Type").toString() != "ModifyTable") out << node;
  for (const QJsonValue child : node.value("Plans").toArray()) Scans(child.toObject(), out);
}

TEST_P(Plans, EveryStatementOnTheTableUsesAnIndexOnItsEqualityColumnsAsItGrows) {
  const QString database = QUrl(url_).path().mid(1);
  // The statistics of the demo's few rows (the server analysed them), which autovacuum is
  // kept from bringing up to date as the table grows.
  Sql("ALTER TABLE EFECLIFATPAH SET (autovacuum_enabled = false)");
  // Database names here are the fixture's own (kvr_test_N).
  for (const char* setting : {"session_preload_libraries = 'auto_explain'", "auto_explain.log_min_duration = 0",
                              "auto_explain.log_level = 'warning'", "auto_explain.log_format = 'json'"})
    Sql(QStringLiteral("ALTER DATABASE %1 SET %2").arg(database, setting));
  const QString log = Sql("SELECT regexp_replace(current_setting('data_directory'), '/data$', '/server.log')").toString();
  const qint64 logStart = Sql(QStringLiteral("SELECT (pg_stat_file('%1')).size").arg(log)).toLongLong();

  server_->Terminate();
  server_ = StartServer();
  ASSERT_TRUE(server_);
  client_ = NewClient();
  // The same calls while the table is small (the plans PostgreSQL caches are made then) and
  // once it has grown to tens of thousands of rows.
  Calls(8, 0, false);
  Sql("INSERT INTO EFECLIFATPAH (CDFILIAL, CDCLIENTE, CDSERVFILI, CDDIETPAD, DTEFETFATPAH, QTCOMEFATPAH)"
      " SELECT s.CDFILIAL, s.CDCLIENTE, s.CDSERVFILI, s.CDDIETPAD, DATE '1990-01-01' + g, g % 50"
      " FROM SERVDIET s CROSS JOIN generate_series(0, 3999) g");
  ASSERT_GE(Sql("SELECT count(*) FROM EFECLIFATPAH").toInt(), 40000);
  EXPECT_LT(Sql("SELECT reltuples FROM pg_class WHERE relname = 'efeclifatpah'").toDouble(), 1000.0);
  Calls(8, 8, true);
  server_->Terminate();

  const qint64 logEnd = Sql(QStringLiteral("SELECT (pg_stat_file('%1')).size").arg(log)).toLongLong();
  const QString text =
      Sql(QStringLiteral("SELECT pg_read_file('%1', %2, %3)").arg(log).arg(logStart).arg(logEnd - logStart)).toString();
  // A log entry starts at its time; the lines of a plan go on indented by a tab.
  QStringList plans;
  for (const QString& line : text.split('\n')) {
    if (line.startsWith('\t') && !plans.isEmpty()) plans.last() += line.mid(1) + '\n';
    else if (line.contains("plan:")) plans << QString();
  }
  struct Statement {
    const char* fragment;  // of the statement's text
    QStringList columns;   // the index condition holds each
    int seen = 0;
  };
  const QStringList key = {"cdfilial", "cdcliente", "cdservfili", "cddietpad", "dtefetfatpah"};
  const QStringList service = {"cdfilial", "cdcliente", "cdservfili", "cddietpad"};
  Statement statements[] = {
      {"ORDER BY e.DTEFETFATPAH", key},                                      // stored rows of a diet between two dates
      {"LEFT JOIN LATERAL", key},                                            // date mode: each diet's row
      {"CROSS JOIN LATERAL", key},                                           // date mode, one diet: any row of the date
      {"MAX(DTEFETFATPAH)", service},                                        // GetMaiorData
      {"SELECT QTCOMEFATPAH, CDFILIFATU, NRAPURACFAT FROM EFECLIFATPAH", key},  // the save's stored row
      {"UPDATE EFECLIFATPAH", key},
      {"DELETE FROM EFECLIFATPAH", key},
  };
  int scans = 0;
  for (const QString& plan : plans) {
    const QJsonObject o = QJsonDocument::fromJson(plan.toUtf8()).object();
    const QString query = o.value("Query Text").toString();
    QList<QJsonObject> nodes;
    Scans(o.value("Plan").toObject(), nodes);
    if (nodes.isEmpty()) continue;
    Statement* s = nullptr;
    for (Statement& candidate : statements)
      if (query.contains(QLatin1String(candidate.fragment))) s = &candidate;
    if (!s) {
      ADD_FAILURE() << "a statement on EFECLIFATPAH the test does not know: " << query.toStdString();
      continue;
    }
    ++s->seen;
    for (const QJsonObject& node : nodes) {
      ++scans;
      const QString type = node.value("Node Type").toString();
      // A bitmap scan's condition is its index scan's.
      const QJsonObject index = type == "Bitmap Heap Scan" ? node.value("Plans").toArray().at(0).toObject() : node;
      const QString cond = index.value("Index Cond").toString();
      EXPECT_TRUE(type == "Index Scan" || type == "Index Only Scan" || type == "Bitmap Heap Scan")
          << type.toStdString() << " for " << query.toStdString();
      for (const QString& column : s->columns)
        EXPECT_TRUE(cond.contains(column)) << column.toStdString() << " not in the index condition " << cond.toStdString()
                                           << " of " << query.toStdString();
    }
  }
  EXPECT_GT(scans, 0) << "no plan logged: " << text.left(2000).toStdString();
  // More than five runs each, before and after the growth: PostgreSQL has weighed a generic
  // plan too, and kept it.
  for (const Statement& s : statements) EXPECT_GE(s.seen, 12) << s.fragment;
}

INSTANTIATE_TEST_SUITE_P(Backends, Plans, testing::Values(Backend::PostgreSQL), BackendName);

}  // namespace

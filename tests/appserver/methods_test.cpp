// Answers of the eight methods on the demo data: shapes and rules, a table per method.
#include "fixture.h"

using namespace demo;

namespace {

// Checks the query methods on both backends by the columns, rows and row order they answer. Each
// test holds a local table of cases; its loop sends the arguments through client_->Payload,
// compares FieldSpecs with the expected columns, and takes one column out by position with Column
// to compare it as a whole list. Dates are counted back from today_, so the expectations move with
// the day of the run. Expected values in different tests lean on the same demo rows, so a change
// to the demo data can touch several tables at once.
QStringList Column(const QJsonArray& rows, int index) {
  QStringList values;
  for (const QJsonValue r : rows) values << r.toArray().at(index).toString();
  return values;
}

// Column order of the stored counts, as name:type:size, with a size for texts only. The tests read
// cells by these positions: 2 is the diet, 4 the service, 5 the date, 7 the closure number, 8 the
// weekday and 9 the count.
const QStringList kEfetSpecs = {"CDFILIAL:string:4",   "CDCLIENTE:string:21", "CDDIETPAD:string:4",
                                "DSDIETPAD:string:50", "CDSERVFILI:string:5", "DTEFETFATPAH:datetime",
                                "CDFILIFATU:string:4", "NRAPURACFAT:string:10", "DIASEMANA:string:8",
                                "QTCOMEFATPAH:float"};

// Adds nothing to AppServerTest; a type of its own lets the instantiation at the end give this
// group its backends.
class Methods : public AppServerTest {};

TEST_P(Methods, GetPesqClienteByRegistrationNumberOrAll) {
  struct Case {
    QString numero, filial;
    QStringList codes;  // in company-name order
  };
  // "T" asks for all the clients of the branch and is case-sensitive: "t" finds nothing, and
  // neither does an empty number. At branch 0002 the code J11444777000161 comes before kClienteJ,
  // which is not the order of the codes, so sorting by code would fail here.
  const Case cases[] = {
      {"11222333000181", kFilial, {kClienteJ}},
      {"52998224725", kFilial, {kClienteF}},
      {"11.222.333/0001-81", kFilial, {kClienteJ}},  // typed punctuation is not part of the number
      {"T", kFilial, {kClienteJ, kClienteF}},
      {"T", "0002", {"J11444777000161", kClienteJ}},
      {"11444777000161", kFilial, {}},  // a client that the branch does not serve
      {"", kFilial, {}},
      {"t", kFilial, {}},
      {"T", "9999", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.numero.toStdString() + " @" + c.filial.toStdString());
    const QJsonValue payload = client_->Payload("GetPesqCliente", {c.numero, c.filial});
    // Checked before the rows and for the empty answers too: a search that finds nothing still
    // describes its columns.
    EXPECT_EQ(FieldSpecs(payload), (QStringList{"CDCLIENTE:string:21", "IDTPIJURCLIE:string:1", "NRINSJURCLIE:string:20",
                                                "NMRAZSOCCLIE:string:50", "NMFANTCLIE:string:50"}));
    EXPECT_EQ(Column(Rows(payload), 0), c.codes);
  }
  // The client code is the type letter followed by the registration number.
  const QJsonArray row = Rows(client_->Payload("GetPesqCliente", {"52998224725", kFilial})).at(0).toArray();
  // Cells 1 and 2 hold the two parts that make up the code in cell 0: "F" and "52998224725".
  EXPECT_EQ(row.at(1).toString(), "F");
  EXPECT_EQ(row.at(2).toString(), "52998224725");
  EXPECT_EQ(row.at(3).toString(), "Maria Aparecida Souza");
}

TEST_P(Methods, GetPesqServOneOrAllOfTheClientAtTheBranch) {
  struct Case {
    QString filial, cliente, servico;
    QStringList codes;
  };
  // An empty service asks for all of them, but an empty client finds nothing instead of
  // everything. Client F has services at kFilial and none at 0002, so the branch takes part in the
  // filter.
  const Case cases[] = {
      {kFilial, kClienteJ, "", {"00001", "00002"}},
      {kFilial, kClienteJ, "00002", {"00002"}},
      {kFilial, "J11.222.333/0001-81", "", {"00001", "00002"}},  // the number as its mask shows it
      {kFilial, kClienteJ, "00003", {}},
      {kFilial, kClienteF, "", {"00001", "00003"}},
      {"0002", kClienteF, "", {}},
      {kFilial, "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cliente.toStdString() + "/" + c.servico.toStdString());
    const QJsonValue payload = client_->Payload("GetPesqServ", {c.filial, c.cliente, c.servico});
    EXPECT_EQ(FieldSpecs(payload), (QStringList{"CDSERVFILI:string:5", "NMSERVICO:string:40"}));
    EXPECT_EQ(Column(Rows(payload), 0), c.codes);
  }
}

TEST_P(Methods, GetDietaOneOrAllOfTheService) {
  struct Case {
    QString cliente, servico, dieta;
    QStringList codes;
  };
  // The list depends on client and service together: for kServico client J gets 0001 to 0004 while
  // client F gets 0001, 0002 and 0005. Diet 0005 does exist for client J, but under service 00002,
  // so asking for it under kServico gives no row.
  const Case cases[] = {
      {kClienteJ, kServico, "", {"0001", "0002", "0003", "0004"}},
      {kClienteJ, kServico, "0002", {"0002"}},
      {kClienteJ, kServico, "0005", {}},  // a diet of another service
      {kClienteJ, "00002", "", {"0001", "0005", "0006"}},
      {kClienteF, kServico, "", {"0001", "0002", "0005"}},
      {kClienteJ, "00009", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.servico.toStdString() + "/" + c.dieta.toStdString());
    const QJsonValue payload = client_->Payload("GetDieta", {kFilial, c.cliente, c.servico, c.dieta});
    EXPECT_EQ(FieldSpecs(payload), (QStringList{"CDDIETPAD:string:4", "DSDIETPAD:string:50"}));
    EXPECT_EQ(Column(Rows(payload), 0), c.codes);
  }
  EXPECT_EQ(Column(Rows(client_->Payload("GetDieta", {kFilial, kClienteJ, kServico, "0002"})), 1),
            QStringList{"Dieta branda"});
}

TEST_P(Methods, GetDadosValidacoesStoredRowsOfOneDietAndDate) {
  struct Case {
    QString dieta;
    int daysAgo;
    int rows;
    // Expected closure number of the row; left unchecked when rows is 0.
    QJsonValue nrApurac;
  };
  // The latest closure of this client ends 20 days ago, so the count of 22 days ago carries its
  // number and the one of 10 days ago has none. Diet 0004 is counted on even days back only:
  // nothing at 11, one row at 12.
  const Case cases[] = {
      {"0001", 10, 1, QJsonValue::Null},
      {"0001", 22, 1, "0000000042"},  // billed by the closure that covers it
      {"0001", 25, 0, QJsonValue::Null},
      {"0001", 0, 0, QJsonValue::Null},
      {"0004", 11, 0, QJsonValue::Null},
      {"0004", 12, 1, QJsonValue::Null},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dieta.toStdString() + " -" + std::to_string(c.daysAgo));
    const QDate date = today_.addDays(-c.daysAgo);
    const QJsonValue payload =
        client_->Payload("GetDadosValidacoes", {kFilial, kServico, kClienteJ, DateJson(date), c.dieta});
    // cdsAuxValidacoes: the count before the weekday.
    QStringList specs = kEfetSpecs;
    // Works on a copy, since GetEfetData answers in the unswapped order. After the swap the count
    // sits at index 8, which is the cell the last check of the row reads as a number.
    specs.swapItemsAt(8, 9);
    EXPECT_EQ(FieldSpecs(payload), specs);
    const QJsonArray rows = Rows(payload);
    ASSERT_EQ(rows.size(), c.rows);
    if (c.rows == 0) continue;
    const QJsonArray r = rows.at(0).toArray();
    EXPECT_EQ(r.at(0).toString(), kFilial);
    EXPECT_EQ(r.at(1).toString(), kClienteJ);
    EXPECT_EQ(r.at(2).toString(), c.dieta);
    EXPECT_EQ(r.at(4).toString(), kServico);
    EXPECT_EQ(r.at(5).toString(), IsoDate(date));
    // Compared as JSON values, so an unbilled row must hold a real null; an empty text would fail.
    EXPECT_EQ(r.at(7), c.nrApurac);
    EXPECT_TRUE(r.at(8).isDouble());
  }
}

TEST_P(Methods, GetMaiorApurLatestClosureEndOrNoRow) {
  struct Case {
    QString filial, cliente;
    std::optional<QDate> end;
  };
  const Case cases[] = {
      {kFilial, kClienteJ, today_.addDays(-20)},  // the later of two closures
      {kFilial, kClienteF, std::nullopt},
      {"0002", kClienteJ, today_.addDays(-20)},
      {"0002", "J11444777000161", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filial.toStdString() + "/" + c.cliente.toStdString());
    const QJsonValue payload = client_->Payload("GetMaiorApur", {c.filial, c.cliente});
    EXPECT_EQ(FieldSpecs(payload), QStringList{"DTFIMAPURAC:datetime"});
    const QJsonArray rows = Rows(payload);
    // A client without closures gets no row at all, not one row with a null date.
    if (!c.end) {
      EXPECT_TRUE(rows.isEmpty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.at(0).toArray().at(0).toString(), IsoDate(*c.end));
  }
}

TEST_P(Methods, GetEfetDataDateModeOneRowPerDietAndStatus) {
  struct Case {
    int daysAgo;
    QString status;
    // True where the diet has a stored count on that date; the row itself is expected either way.
    QList<bool> stored;  // per diet 0001..0004
  };
  // Status follows from closure and counts together. Days 20 and 21 lie within the closure and
  // have counts: "N". Day 25 lies within it with no count: "Dt_Fat_n_cad". Today and day 10 come
  // after its end, so the status is empty whether counts exist or not. Day 21 is odd, hence no
  // count for diet 0004.
  const Case cases[] = {
      {0, "", {false, false, false, false}},
      {10, "", {true, true, true, true}},
      {20, "N", {true, true, true, true}},  // the closure's last day is covered
      {21, "N", {true, true, true, false}},
      {25, "Dt_Fat_n_cad", {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.daysAgo) + " days ago");
    const QDate date = today_.addDays(-c.daysAgo);
    const QJsonValue payload =
        client_->Payload("GetEfetData", {kFilial, kServico, kClienteJ, DateJson(date), "", "S"});
    const QJsonArray pair = payload.toArray();
    // In this method the payload is a pair: the packet, then the status text.
    ASSERT_EQ(pair.size(), 2);
    EXPECT_EQ(FieldSpecs(pair.at(0)), kEfetSpecs);
    EXPECT_EQ(pair.at(1).toString(), c.status);
    const QJsonArray rows = Rows(pair.at(0));
    EXPECT_EQ(Column(rows, 2), (QStringList{"0001", "0002", "0003", "0004"}));
    // The column check above does not stop the test, so both bounds keep a wrong number of rows
    // from reading past the expected list.
    for (int i = 0; i < rows.size() && i < c.stored.size(); ++i) {
      const QJsonArray r = rows.at(i).toArray();
      EXPECT_EQ(r.at(0).toString(), kFilial);
      EXPECT_EQ(r.at(1).toString(), kClienteJ);
      EXPECT_EQ(r.at(4).toString(), kServico);
      EXPECT_EQ(r.at(5).toString(), IsoDate(date));
      // Description and weekday are filled in even for a diet with nothing stored.
      EXPECT_FALSE(r.at(3).toString().isEmpty());
      EXPECT_FALSE(r.at(8).toString().isEmpty());
      // Two checks, because a text or a missing cell is neither a number nor null and must fail as
      // well.
      EXPECT_EQ(r.at(9).isDouble(), c.stored[i]) << "diet " << i + 1;
      EXPECT_EQ(r.at(9).isNull(), !c.stored[i]) << "diet " << i + 1;
    }
  }
}

TEST_P(Methods, GetEfetDataDietModeStoredRowsOfTheMonth) {
  // Demo counts of diet 0001: 29 to 3 days ago, none 25 days ago.
  QStringList expected;
  // Counting down from 29 gives the dates in ascending order, as the rows are expected. Only days
  // in today's month stay: on the 10th these are d = 9 to 3, the 1st to the 7th; up to the 3rd of
  // a month the list is empty and so must be the answer.
  for (int d = 29; d >= 3; --d) {
    const QDate date = today_.addDays(-d);
    if (d != 25 && date.month() == today_.month() && date.year() == today_.year()) expected << IsoDate(date);
  }
  const QJsonValue payload =
      client_->Payload("GetEfetData", {kFilial, kServico, kClienteJ, DateJson(today_), "0001", "N"});
  const QJsonArray pair = payload.toArray();
  ASSERT_EQ(pair.size(), 2);
  EXPECT_EQ(FieldSpecs(pair.at(0)), kEfetSpecs);
  EXPECT_EQ(pair.at(1).toString(), "");
  EXPECT_EQ(Column(Rows(pair.at(0)), 5), expected);
  for (const QJsonValue r : Rows(pair.at(0))) EXPECT_EQ(r.toArray().at(2).toString(), "0001");

  // An unknown mode is refused by the method.
  const QJsonObject refused = client_->Call("GetEfetData", {kFilial, kServico, kClienteJ, DateJson(today_), "", "X"});
  // The refusal comes inside a normal result, as ok false with a text, so Call is used to see
  // both.
  EXPECT_FALSE(refused.value("ok").toBool());
  EXPECT_FALSE(refused.value("error").toString().isEmpty());
}

TEST_P(Methods, GetMaiorDataLatestStoredDateOrNoRow) {
  struct Case {
    QString cliente, dieta;
    std::optional<int> daysAgo;
  };
  // Diet 0004 skips day 3, so its latest date is 4 days ago. Client F has diet 0005 in GetDieta's
  // list but no count of it, hence no row.
  const Case cases[] = {
      {kClienteJ, "0001", 3},
      {kClienteJ, "0004", 4},  // every other day
      {kClienteF, "0005", std::nullopt},
      {kClienteF, "0001", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cliente.toStdString() + "/" + c.dieta.toStdString());
    const QJsonValue payload = client_->Payload("GetMaiorData", {kFilial, c.cliente, kServico, c.dieta});
    EXPECT_EQ(FieldSpecs(payload), QStringList{"DTEFETFATPAH:datetime"});
    const QJsonArray rows = Rows(payload);
    // Tests whether a date is expected at all; 0 would be a valid value meaning today.
    if (!c.daysAgo) {
      EXPECT_TRUE(rows.isEmpty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.at(0).toArray().at(0).toString(), IsoDate(today_.addDays(-*c.daysAgo)));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Methods, testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

}  // namespace

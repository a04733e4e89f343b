// SetEfeCliFatPah: all or nothing, the refusals that name the row, the closure lock held
// by the server, and the check against overwriting another clerk's change.
#include <QJsonDocument>

#include "fixture.h"

using namespace demo;

namespace {

// The tests send deltas through Save1 and then ask the server, through Stored or Read, what the
// table holds, so a refusal is judged by its text and by the data left behind. Row builds rows
// from scratch, while Read fetches one as a clerk would see it; that copy serves as the original
// of a Modified or Deleted row, which the server compares with what is stored. Dates are relative
// to today_: the closure reaches up to twenty days back, and the days after it are open. The suite
// runs on SQLite and on PostgreSQL, with extra rounds on SQLite where saves queue for the write
// lock.
class Save : public AppServerTest {
 protected:
  // The stored count of a row of client J, service 00001, or nullopt when none is stored.
  std::optional<double> Stored(RpcClient& c, const QString& dieta, const QDate& date,
                               const QString& cliente = kClienteJ, const QString& servico = kServico,
                               const QString& filial = kFilial) {
    // The read goes through the server's own method rather than straight to the database. An
    // absent row gives nullopt, which keeps it apart from a stored count of 0; several tests
    // depend on that difference.
    const QJsonArray rows = Rows(c.Payload("GetDadosValidacoes", {filial, servico, cliente, DateJson(date), dieta}));
    if (rows.isEmpty()) return std::nullopt;
    EXPECT_EQ(rows.size(), 1);
    return rows.at(0).toArray().at(8).toDouble();
  }
  // The row of cdsEfetData for a diet on a date, as date mode reads it.
  EfetRow Read(RpcClient& c, const QString& dieta, const QDate& date) {
    // With an empty diet and "S" the server lists the service's diets for the date, including
    // those with nothing stored, whose count is then null. Tests use such a row as the original of
    // a first save.
    const QJsonValue payload = c.Payload("GetEfetData", {kFilial, kServico, kClienteJ, DateJson(date), "", "S"});
    for (const QJsonValue r : Rows(payload.toArray().at(0)))
      if (r.toArray().at(2).toString() == dieta) return EfetRow::FromJson(r.toArray());
    // ADD_FAILURE marks the test as failed but does not stop it, so the caller goes on with a
    // default row.
    ADD_FAILURE() << "no row for diet " << dieta.toStdString();
    return {};
  }
  // The count is a QJsonValue so that a row without one can be built by passing Null. Branch,
  // client and service keep the defaults of EfetRow, which callers overwrite where a case needs
  // other codes.
  EfetRow Row(const QString& dieta, const QDate& date, QJsonValue quantidade) {
    EfetRow r;
    r.dieta = dieta;
    r.data = date;
    r.quantidade = quantidade;
    return r;
  }
  // Returns the whole envelope (ok, payload, error) instead of only the payload, so that refused
  // saves can be examined as well.
  QJsonObject Save1(RpcClient& c, const QList<QJsonObject>& rows) { return c.Call("SetEfeCliFatPah", Delta(rows)); }
};

TEST_P(Save, RefusalsNameTheRowAndStoreNothing) {
  const QDate tomorrow = today_.addDays(1);
  const EfetRow stored10 = Read(*client_, "0001", today_.addDays(-10));
  const EfetRow stored20 = Read(*client_, "0001", today_.addDays(-20));
  ASSERT_TRUE(stored10.quantidade.isDouble());
  ASSERT_TRUE(stored20.quantidade.isDouble());
  EfetRow changed10 = stored10;
  changed10.quantidade = stored10.quantidade.toDouble() + 1;
  // An original that differs from the stored count by 7 stands for a row that someone else changed
  // after it was read. Its key is right, so only the comparison of values can refuse it.
  EfetRow stale10 = stored10;
  stale10.quantidade = stored10.quantidade.toDouble() + 7;
  EfetRow changed20 = stored20;
  changed20.quantidade = 99;
  EfetRow otherDiet = Row("0005", tomorrow, 3), otherService = Row("0001", tomorrow, 3),
          otherClient = Row("0001", tomorrow, 3), otherBranch = Row("0001", tomorrow, 3);
  otherService.servico = "00009";
  otherClient.cliente = "J99999999000199";
  otherBranch.filial = "9999";
  const EfetRow gone = Row("0002", tomorrow, 5);  // read as stored, not stored any more

  struct Case {
    const char* what;
    QJsonObject row;
    QString expected;  // a part of the text
    QString dieta;
    QDate date;
  };
  // Each delta has a single row, so the answer must name "linha 1". The closure is tried three
  // days inside (-23) and on its last day (-20), and by insert, change and delete. Diet 0005
  // belongs to another service, and the row dated ten days back already exists, so inserting it
  // again clashes.
  const Case cases[] = {
      {"closed date", Inserted(Row("0004", today_.addDays(-23), 5)), "já apurada", "0004", today_.addDays(-23)},
      {"closure's last day", Modified(stored20, changed20), "já apurada", "0001", today_.addDays(-20)},
      {"closed date, delete", Deleted(stored20), "já apurada", "0001", today_.addDays(-20)},
      {"key stored already", Inserted(Row("0001", today_.addDays(-10), 8)), "já cadastrada", "0001", today_.addDays(-10)},
      {"negative count", Inserted(Row("0001", tomorrow, -1)), "negativos", "0001", tomorrow},
      {"no count", Inserted(Row("0001", tomorrow, QJsonValue::Null)), "devem ser informados", "0001", tomorrow},
      {"diet of another service", Inserted(otherDiet), "Dieta não cadastrada", "0005", tomorrow},
      {"unknown service", Inserted(otherService), "Serviço não cadastrado", "0001", tomorrow},
      {"unknown client", Inserted(otherClient), "Cliente não cadastrado", "0001", tomorrow},
      {"unknown branch", Inserted(otherBranch), "Filial não cadastrada", "0001", tomorrow},
      {"changed since read", Modified(stale10, changed10), "alterados por outro usuário", "0001", today_.addDays(-10)},
      {"changed since read, delete", Deleted(stale10), "alterados por outro usuário", "0001", today_.addDays(-10)},
      {"deleted since read", Modified(gone, Row("0002", tomorrow, 6)), "excluídos por outro usuário", "0002", tomorrow},
      {"deleted since read, delete", Deleted(gone), "excluídos por outro usuário", "0002", tomorrow},
  };
  const auto line = [](int id, const QJsonArray& params) {
    return QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", "SetEfeCliFatPah"}, {"params", params}})
               .toJson(QJsonDocument::Compact) +
           '\n';
  };
  // On SQLite each case again while another clerk's save waits for the write lock: the save
  // then waits for the writer's thread, and is checked first by the thread that read it.
  const bool queued[] = {false, true};
  std::unique_ptr<RpcClient> other = NewClient();
  int n = 0;
  for (const bool behind : queued) {
    if (behind && GetParam() != Backend::SQLite) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (behind ? ", behind another save" : ""));
      // May be nullopt. The check at the end of the loop then demands that the row is still
      // absent, not merely that some value is unchanged.
      const std::optional<double> before = Stored(*client_, c.dieta, c.date);
      QJsonObject envelope;
      if (!behind) {
        envelope = Save1(*client_, {c.row});
      } else {
        // A different day for each queued case, from 100 to 113 days ahead, so the other clerk's
        // insert never meets a key stored by an earlier round.
        const QDate date = today_.addDays(100 + n++);
        // The lock is taken on the database from outside the server, so a save that needs to write
        // has to wait until Release.
        DbLock lock(GetParam(), url_);
        // Sent raw because Call would wait for an answer that cannot come while the lock is held.
        other->SendRaw(line(1, Delta({Inserted(Row("0003", date, 4))})));
        // Waiting until the server has read this line fixes the order: the other clerk's save is
        // in before the case's own row is sent.
        ASSERT_TRUE(other->ServerHasRead());
        client_->SendRaw(line(2, Delta({c.row})));
        // What needs no write lock is refused without waiting for it.
        const bool early = c.expected == "negativos" || c.expected == "devem ser informados" ||
                           (c.expected.contains("não cadastrad"));
        std::optional<QJsonObject> answer;
        // The answer is read while the lock is still held, so receiving it proves that the refusal
        // did not wait. For the rest it is enough here that the server has taken the request.
        if (early) answer = client_->ReadAnswer();
        else ASSERT_TRUE(client_->ServerHasRead());
        lock.Release();
        if (!early) answer = client_->ReadAnswer();
        ASSERT_TRUE(answer);
        envelope = answer->value("result").toObject();
        // The other clerk's save must succeed: a refusal of the save queued behind it may not undo
        // or block it.
        const std::optional<QJsonObject> stored = other->ReadAnswer();
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->value("result").toObject().value("ok").toBool());
        EXPECT_EQ(Stored(*client_, "0003", date), 4.0);
      }
      EXPECT_FALSE(envelope.value("ok").toBool());
      const QString error = envelope.value("error").toString();
      EXPECT_TRUE(error.contains(c.expected)) << error.toStdString();
      EXPECT_TRUE(error.contains("linha 1")) << error.toStdString();
      EXPECT_TRUE(error.contains(c.date.toString("dd/MM/yyyy"))) << error.toStdString();
      EXPECT_TRUE(error.contains(c.dieta)) << error.toStdString();
      // Comparing the optionals covers both a changed count and a row that appeared or vanished.
      EXPECT_EQ(Stored(*client_, c.dieta, c.date), before);
    }
  }
}

// The whole text of each refusal: the rule, then the row as the server reads it (codes
// trimmed, the client code without its mask), and the first rule broken wins.
TEST_P(Save, RefusalTextsAreWhole) {
  const QDate tomorrow = today_.addDays(1), closed = today_.addDays(-23);
  // The closure text gives the last closed day, not the date of the refused row: for a row 23 days
  // back it still names the day 20 days back.
  const QString end = today_.addDays(-20).toString("dd/MM/yyyy");
  const EfetRow stored = Read(*client_, "0001", today_.addDays(-10));
  ASSERT_TRUE(stored.quantidade.isDouble());
  EfetRow stale = stored, changed = stored, moved = stored;
  stale.quantidade = stored.quantidade.toDouble() + 7;
  changed.quantidade = stored.quantidade.toDouble() + 1;
  moved.data = today_.addDays(-9);  // a key stored already
  // The count of -2 is there to get the row refused, since only a refusal shows how the server
  // reads the padded and masked codes.
  EfetRow padded = Row("0001", tomorrow, -2);
  padded.filial = " 0001 ";
  padded.dieta = "0001 ";
  padded.cliente = "J11.222.333/0001-81";
  // Each of these rows has a bad code on a closed date, and the first two also a bad count. The
  // text that comes back therefore reveals which rule is checked first.
  EfetRow badService = Row("0001", closed, -1), badDiet = Row("0005", closed, QJsonValue::Null),
          badBranch = Row("0001", closed, 1), badClient = Row("0001", closed, 1);
  badService.servico = "00009";
  badBranch.filial = "9999";
  badClient.cliente = "J99999999000199";
  // Built as JSON because the date, at position 5, has to be null in an otherwise valid row.
  QJsonObject undated = Inserted(Row("0002", tomorrow, 1));
  QJsonArray values = undated.value("values").toArray();
  values[5] = QJsonValue::Null;
  undated["values"] = values;

  // Branch and client are not taken from the row but default to their plain form, so the padded
  // row is expected as 0001 and J11222333000181. Cases with other codes pass them explicitly.
  const auto row = [](const EfetRow& r, const QString& filial = "0001", const QString& cliente = "J11222333000181") {
    return QStringLiteral("(filial %1, cliente %2, serviço %3, dieta %4, data %5)")
        .arg(filial, cliente, r.servico, r.dieta.trimmed(), r.data.toString("dd/MM/yyyy"));
  };
  struct Case {
    const char* what;
    QList<QJsonObject> rows;
    QString expected;
  };
  const Case cases[] = {
      {"closed date", {Inserted(Row("0004", closed, 5))},
       "Data de faturamento já apurada (apuração até " + end + "): linha 1 do pacote " + row(Row("0004", closed, 5)) + "."},
      {"no date", {undated},
       "Data de faturamento deve ser informada: linha 1 do pacote (filial 0001, cliente J11222333000181, serviço 00001, "
       "dieta 0002, data não informada)."},
      {"unknown branch before the closure", {Inserted(badBranch)},
       "Filial não cadastrada: linha 1 do pacote " + row(badBranch, "9999") + "."},
      {"unknown client before the closure", {Inserted(badClient)},
       "Cliente não cadastrado nesta filial: linha 1 do pacote " + row(badClient, "0001", "J99999999000199") + "."},
      {"unknown service before the closure and the count", {Inserted(badService)},
       "Serviço não cadastrado para este cliente: linha 1 do pacote " + row(badService) + "."},
      {"diet of another service before the closure and the count", {Inserted(badDiet)},
       "Dieta não cadastrada para este serviço: linha 1 do pacote " + row(badDiet) + "."},
      {"a known service, then an unknown one", {Inserted(Row("0002", tomorrow, 1)), Inserted(badService)},
       "Serviço não cadastrado para este cliente: linha 2 do pacote " + row(badService) + "."},
      {"two bad rows: the first in key order is answered, by its place in the packet",
       {Inserted(Row("0003", tomorrow, -1)), Inserted(Row("0001", tomorrow, -1))},
       "Comensais faturados não podem ser negativos: linha 2 do pacote " + row(Row("0001", tomorrow, -1)) + "."},
      {"codes trimmed, mask dropped", {Inserted(padded)},
       "Comensais faturados não podem ser negativos: linha 1 do pacote " + row(padded) + "."},
      {"no count, second row", {Inserted(Row("0002", tomorrow, 1)), Inserted(Row("0003", tomorrow, QJsonValue::Null))},
       "Comensais faturados devem ser informados: linha 2 do pacote " + row(Row("0003", tomorrow, 1)) + "."},
      {"key stored already", {Inserted(Row("0001", stored.data, 8))},
       "Data de faturamento já cadastrada: linha 1 do pacote " + row(stored) + "."},
      {"changed key stored already", {Modified(stored, moved)},
       "Data de faturamento já cadastrada: linha 1 do pacote " + row(moved) + "."},
      {"changed since read", {Modified(stale, changed)},
       "Os efetivos foram alterados por outro usuário depois de lidos: linha 1 do pacote " + row(stored) +
           ". Verifique novamente os efetivos."},
      {"deleted since read", {Modified(Row("0002", tomorrow, 5), Row("0002", tomorrow, 6))},
       "Os efetivos foram excluídos por outro usuário depois de lidos: linha 1 do pacote " + row(Row("0002", tomorrow, 5)) +
           ". Verifique novamente os efetivos."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QJsonObject envelope = Save1(*client_, c.rows);
    EXPECT_FALSE(envelope.value("ok").toBool());
    EXPECT_EQ(envelope.value("error").toString().toStdString(), c.expected.toStdString());
  }
}

TEST_P(Save, OneBadRowStoresNothingOfTheDelta) {
  const QDate d1 = today_.addDays(1), d2 = today_.addDays(2);
  const EfetRow stored = Read(*client_, "0002", today_.addDays(-5));
  EfetRow changed = stored;
  changed.quantidade = 123;
  // The bad row is third of four, with an insert and a change before it and an insert after it. A
  // server that wrote row by row would leave the first two behind.
  const QJsonObject envelope = Save1(*client_, {Inserted(Row("0001", d1, 4)), Modified(stored, changed),
                                               Inserted(Row("0003", d2, -2)), Inserted(Row("0002", d2, 1))});
  EXPECT_FALSE(envelope.value("ok").toBool());
  EXPECT_TRUE(envelope.value("error").toString().contains("linha 3")) << envelope.value("error").toString().toStdString();
  EXPECT_EQ(Stored(*client_, "0001", d1), std::nullopt);
  EXPECT_EQ(Stored(*client_, "0002", d2), std::nullopt);
  // The change to 123 came before the bad row in the packet, so the original count shows that it
  // was not kept.
  EXPECT_EQ(Stored(*client_, "0002", today_.addDays(-5)), stored.quantidade.toDouble());
}

TEST_P(Save, AppliesInsertsChangesAndDeletes) {
  const QDate d1 = today_.addDays(1);
  const EfetRow stored = Read(*client_, "0003", today_.addDays(-4));
  EfetRow changed = stored;
  // 42.125, like 12.5 below, is exact in binary, so the stored counts can be compared for
  // equality.
  changed.quantidade = 42.125;
  const EfetRow toDelete = Read(*client_, "0002", today_.addDays(-4));
  // Date mode offers a diet without a count; its first save is a modified row, stored as new.
  const EfetRow offered = Read(*client_, "0001", today_);
  // A null count in the original means that nothing was stored when the row was read. The save has
  // to create the row rather than look for one to update.
  ASSERT_TRUE(offered.quantidade.isNull());
  EfetRow zero = offered;
  // Zero is a real count, unlike null: the check further down expects a stored 0.0, not nullopt.
  zero.quantidade = 0;

  // A diet-mode row composes its client code from the field, which may show the mask.
  EfetRow masked = Row("0002", d1, 7);
  masked.cliente = "J11.222.333/0001-81";
  const QJsonObject envelope = Save1(*client_, {Inserted(Row("0001", d1, 12.5)), Modified(stored, changed),
                                               Deleted(toDelete), Modified(offered, zero), Inserted(masked)});
  ASSERT_TRUE(envelope.value("ok").toBool()) << envelope.value("error").toString().toStdString();
  // The payload counts the rows of the delta that were applied: two inserts, two changes and one
  // delete.
  EXPECT_EQ(envelope.value("payload").toDouble(), 5);
  EXPECT_EQ(Stored(*client_, "0001", d1), 12.5);
  // The masked row is found under the plain client code, so the mask was removed before storing.
  // Kept as sent, the row would be missing here.
  EXPECT_EQ(Stored(*client_, "0002", d1), 7.0);
  EXPECT_EQ(Stored(*client_, "0003", today_.addDays(-4)), 42.125);
  EXPECT_EQ(Stored(*client_, "0002", today_.addDays(-4)), std::nullopt);
  EXPECT_EQ(Stored(*client_, "0001", today_), 0.0);

  // Deleting a row that was offered and never stored leaves nothing to do.
  const EfetRow never = Read(*client_, "0002", today_);
  // Makes sure that the row really has no stored count; otherwise the delete below would test an
  // ordinary removal.
  ASSERT_TRUE(never.quantidade.isNull());
  EXPECT_TRUE(Save1(*client_, {Deleted(never)}).value("ok").toBool());
  // An empty delta changes nothing.
  const QJsonObject empty = Save1(*client_, {});
  EXPECT_TRUE(empty.value("ok").toBool());
  EXPECT_EQ(empty.value("payload").toDouble(), 0);
}

TEST_P(Save, TwoClerksOnTheSameRowNeverOverwriteEachOther) {
  auto other = NewClient();
  const QDate date = today_.addDays(-6);
  const EfetRow mine = Read(*client_, "0001", date);
  // Both clerks read before either saves, so they hold the same original. That is what makes the
  // second save stale.
  const EfetRow theirs = Read(*other, "0001", date);
  EfetRow mineNew = mine, theirsNew = theirs;
  mineNew.quantidade = 1;
  theirsNew.quantidade = 2;
  // This save sets the stored count to 1, so the original sent by the other clerk no longer
  // matches and the count of 2 is refused.
  ASSERT_TRUE(Save1(*client_, {Modified(mine, mineNew)}).value("ok").toBool());
  const QJsonObject late = Save1(*other, {Modified(theirs, theirsNew)});
  EXPECT_FALSE(late.value("ok").toBool());
  EXPECT_TRUE(late.value("error").toString().contains("outro usuário"));
  EXPECT_EQ(Stored(*client_, "0001", date), 1.0);

  // Both zero-filling the same offered row: the second finds it stored.
  const EfetRow a = Read(*client_, "0002", today_), b = Read(*other, "0002", today_);
  EfetRow a0 = a, b0 = b;
  a0.quantidade = 0;
  b0.quantidade = 3;
  EXPECT_TRUE(Save1(*client_, {Modified(a, a0)}).value("ok").toBool());
  // The original has no count, which claims that no row exists, but the first clerk has just
  // stored one with 0. The server has to tell that 0 from no row, or the 3 would replace it.
  EXPECT_FALSE(Save1(*other, {Modified(b, b0)}).value("ok").toBool());
  EXPECT_EQ(Stored(*client_, "0002", today_), 0.0);

  // Deleting a row another clerk changed is refused too.
  EXPECT_FALSE(Save1(*other, {Deleted(theirs)}).value("ok").toBool());
  // The first clerk's value is still there after both the late change and the late delete.
  EXPECT_EQ(Stored(*client_, "0001", date), 1.0);
}

TEST_P(Save, ChangesSurviveARestartOfTheServer) {
  const QDate d = today_.addDays(3);
  ASSERT_TRUE(Save1(*client_, {Inserted(Row("0002", d, 9))}).value("ok").toBool());
  // The client goes first, as its connection ends with the server it was opened on; a new one is
  // made after the restart.
  client_.reset();
  // An exit code of 0 shows an orderly shutdown rather than a crash, so the row read back below
  // was kept through a normal stop.
  EXPECT_EQ(server_->Terminate(), 0);
  server_ = StartServer({"--demo"});
  ASSERT_TRUE(server_);
  client_ = NewClient();
  EXPECT_EQ(Stored(*client_, "0002", d), 9.0);
  // Starting again with --demo keeps the data of a database that is not empty.
  EXPECT_EQ(Rows(client_->Payload("GetPesqCliente", {"T", kFilial})).size(), 2);
}

INSTANTIATE_TEST_SUITE_P(Backends, Save, testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

}  // namespace

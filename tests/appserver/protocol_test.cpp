// Protocol errors: each a clear JSON-RPC error, after which the server goes on serving.
#include <QJsonDocument>

#include "fixture.h"

using namespace demo;

namespace {

// These tests write request lines to the server, many of them by hand, and check the code, id and
// text of what comes back. After a refusal, ExpectServing sends a valid call to show that the
// connection, or a neighbouring one, still works. Most tests use the fixture's running server and
// its open client_; those about message size start a server with a small limit and then talk
// through clients of their own, since client_ belongs to the server that was stopped. The suite
// runs once on SQLite and once on PostgreSQL with the same expectations.
class Protocol : public AppServerTest {
 protected:
  void ExpectServing(RpcClient& c) {
    const QJsonValue payload = c.Payload("GetMaiorApur", {kFilial, kClienteJ});
    EXPECT_EQ(Rows(payload).size(), 1);
  }
};

// Compact output has no line breaks, which matters because a newline ends a message on the wire.
QByteArray Json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

TEST_P(Protocol, MalformedRequestsGetClearErrorsAndTheConnectionGoesOn) {
  const QJsonObject plainPacket{{"packet", QJsonObject{{"fields", EfetFieldsJson()}, {"rows", QJsonArray{}}}}};
  EfetRow valid;
  valid.data = today_.addDays(1);
  valid.quantidade = 1;
  // Starts as a valid delta and is then cut down: its row carries one value while the packet still
  // declares the full list of fields.
  QJsonObject shortRow = Delta({Inserted(valid)}).at(0).toObject();
  {
    // Qt's JSON getters return copies, so the inner packet is changed on its own and put back into
    // the outer object.
    QJsonObject p = shortRow.value("packet").toObject();
    p["rows"] = QJsonArray{QJsonObject{{"state", "inserted"}, {"values", QJsonArray{"0001"}}}};
    shortRow["packet"] = p;
  }
  QJsonObject stringDate = Delta({Inserted(valid)}).at(0).toObject();
  {
    QJsonObject p = stringDate.value("packet").toObject();
    QJsonArray fields = p.value("fields").toArray();
    // Only the declaration of the date field, at position 5, changes to a string; the row's values
    // stay valid. The refusal must therefore come from comparing field types, and it names the
    // field.
    fields[5] = QJsonObject{{"name", "DTEFETFATPAH"}, {"type", "string"}, {"size", 20}};
    p["fields"] = fields;
    stringDate["packet"] = p;
  }
  // The id is a QJsonValue so that the same helper can send both numbers and the text id used at
  // the end.
  const auto call = [](const QJsonValue& id, const char* method, const QJsonValue& params) {
    QJsonObject o{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.isUndefined()) o["params"] = params;
    return Json(o);
  };
  const QJsonArray goodArgs{kFilial, kClienteJ};
  struct Case {
    const char* what;
    QByteArray line;
    int code;
    // Null where no single id can be taken from the request: broken JSON, a batch, or a missing
    // id. Otherwise it is the id that was sent.
    QJsonValue id;
    QString fragment;
  };
  // The codes from -32700 to -32600 are those of JSON-RPC 2.0, while -32000, for an unknown
  // object, lies in the range left to servers. Batches and named parameters are valid JSON-RPC but
  // are refused here: the batch wraps a good call with id 2, yet gets one error with a null id.
  const Case cases[] = {
      {"not JSON", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":", -32700, QJsonValue::Null, "JSON"},
      {"a batch", "[" + call(2, "GetMaiorApur", goodArgs) + "]", -32600, QJsonValue::Null, "lotes"},
      {"no jsonrpc", Json({{"id", 3}, {"method", "GetMaiorApur"}, {"params", goodArgs}}), -32600, 3, "jsonrpc"},
      {"no id", Json({{"jsonrpc", "2.0"}, {"method", "GetMaiorApur"}, {"params", goodArgs}}), -32600, QJsonValue::Null, "id"},
      {"method not a text", Json({{"jsonrpc", "2.0"}, {"id", 4}, {"method", 5}}), -32600, 4, "method"},
      {"unknown method", call(5, "GetNada", QJsonArray{}), -32601, 5, "GetNada"},
      {"too few parameters", call(6, "GetMaiorApur", QJsonArray{kFilial}), -32602, 6, "GetMaiorApur espera 2"},
      {"too many parameters", call(7, "GetMaiorApur", QJsonArray{kFilial, kClienteJ, "x"}), -32602, 7, "recebeu 3"},
      {"number for a text", call(8, "GetMaiorApur", QJsonArray{kFilial, 42}), -32602, 8, "parâmetro 2 deve ser um texto"},
      {"null for a text", call(9, "GetPesqServ", QJsonArray{kFilial, kClienteJ, QJsonValue::Null}), -32602, 9, "parâmetro 3"},
      {"named parameters", call(10, "GetMaiorApur", QJsonObject{{"a", 1}}), -32602, 10, "lista"},
      {"text for a date",
       call(11, "GetDadosValidacoes", QJsonArray{kFilial, kServico, kClienteJ, "2026-12-10", "0001"}), -32602, 11,
       "parâmetro 4 deve ser uma data"},
      {"impossible date",
       call(12, "GetDadosValidacoes",
            QJsonArray{kFilial, kServico, kClienteJ, QJsonObject{{"date", "2026-13-45T00:00:00"}}, "0001"}),
       -32602, 12, "parâmetro 4"},
      {"text for the delta", call(13, "SetEfeCliFatPah", QJsonArray{"delta"}), -32602, 13, "pacote de alterações"},
      {"data packet for the delta", call(14, "SetEfeCliFatPah", QJsonArray{QJsonObject{
                                             {"packet", QJsonObject{{"fields", EfetFieldsJson()},
                                                                    {"rows", QJsonArray{valid.Json()}}}}}}),
       -32602, 14, "estado"},
      {"delta row too short", call(15, "SetEfeCliFatPah", QJsonArray{shortRow}), -32602, 15, "linha"},
      {"delta field of the wrong type", call(16, "SetEfeCliFatPah", QJsonArray{stringDate}), -32602, 16, "DTEFETFATPAH"},
      {"unknown object", call(17, "rpc.open", QJsonArray{"Kvr99999.rdmNada"}), -32000, 17, "Kvr99999.rdmNada"},
      {"rpc.open without a name", call(18, "rpc.open", QJsonArray{}), -32602, 18, "rpc.open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client_->SendRaw(c.line + '\n');
    const std::optional<QJsonObject> answer = client_->ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("jsonrpc").toString(), "2.0");
    EXPECT_FALSE(answer->contains("result"));
    const QJsonObject error = answer->value("error").toObject();
    EXPECT_EQ(error.value("code").toInt(), c.code);
    // A missing id would read as Undefined, which differs from Null, so the cases expecting null
    // also require the member to be present.
    EXPECT_EQ(answer->value("id"), c.id);
    EXPECT_TRUE(error.value("message").toString().contains(c.fragment)) << error.value("message").toString().toStdString();
    ExpectServing(*client_);
  }
  // An empty delta of the plain kind is no change, not a fault.
  EXPECT_TRUE(client_->Call("SetEfeCliFatPah", {plainPacket}).value("ok").toBool());
  // Text ids come back as they were sent.
  client_->SendRaw(call("abc", "GetMaiorApur", goodArgs) + '\n');
  EXPECT_EQ(client_->ReadAnswer()->value("id").toString(), "abc");
}

TEST_P(Protocol, CallsBeforeOpeningAreRefused) {
  // This client connects without calling rpc.open, so its first request meets the refusal. The
  // same connection then opens normally, which shows that the refusal did not close it.
  auto fresh = NewClient(false);
  const QJsonObject answer = fresh->Request("GetMaiorApur", {kFilial, kClienteJ});
  EXPECT_EQ(answer.value("error").toObject().value("code").toInt(), -32001);
  EXPECT_EQ(answer.value("error").toObject().value("message").toString(), "Usuário ou senha inválidos.");
  const QJsonObject opened = fresh->Request("rpc.open", OpenParams());
  EXPECT_EQ(opened.value("result").toArray().size(), 8);
  ExpectServing(*fresh);
}

TEST_P(Protocol, PipelinedRequestsAreAnsweredInOrder) {
  QByteArray lines;
  // Each request ends in CRLF and is followed by an empty line. The empty line must get no answer:
  // an error for it would carry a null id, read as 0, and put the sequence below out of step.
  for (int id = 100; id < 110; ++id)
    lines += Json({{"jsonrpc", "2.0"}, {"id", id}, {"method", "GetMaiorApur"}, {"params", QJsonArray{kFilial, kClienteJ}}}) + "\r\n\n";
  client_->SendRaw(lines);
  for (int id = 100; id < 110; ++id) {
    const std::optional<QJsonObject> answer = client_->ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("id").toInt(), id);
    EXPECT_TRUE(answer->value("result").toObject().value("ok").toBool());
  }
}

TEST_P(Protocol, AnOversizedMessageIsRefusedAndOnlyItsConnectionClosed) {
  server_.reset();
  server_ = StartServer({"--max-message", "4096"});
  ASSERT_TRUE(server_);
  auto bystander = NewClient();
  // Without the newline the server has to refuse on the bytes received so far, as the end of the
  // message never comes. With it, the complete line is over the limit.
  for (const bool withNewline : {false, true}) {
    SCOPED_TRACE(withNewline ? "whole line" : "no newline yet");
    // A new client for each round, because the server closes the connection after refusing.
    auto big = NewClient();
    QByteArray line = Json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "GetPesqCliente"},
                            {"params", QJsonArray{QString(8000, '1'), kFilial}}});
    if (withNewline) line += '\n';
    big->SendRaw(line);
    const std::optional<QJsonObject> answer = big->ReadAnswer();
    ASSERT_TRUE(answer);
    // The id is null although the request carried 1.
    EXPECT_EQ(answer->value("id"), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(answer->value("error").toObject().value("code").toInt(), -32600);
    EXPECT_TRUE(answer->value("error").toObject().value("message").toString().contains("4096"));
    EXPECT_TRUE(big->ClosedByServer());
    ExpectServing(*bystander);
  }
  // A message just under the limit is served.
  const QJsonValue payload = bystander->Payload("GetPesqCliente", {QString(3000, '1'), kFilial});
  // No client matches 3000 ones, so an empty result shows that the search was run; the request, a
  // little over 3000 bytes, stays below 4096.
  EXPECT_TRUE(Rows(payload).isEmpty());
}

TEST_P(Protocol, TheSizeLimitLeavesOutTheCrOfACrlfEnding) {
  server_.reset();
  server_ = StartServer({"--max-message", "1024"});
  ASSERT_TRUE(server_);
  auto c = NewClient();
  const auto request = [](qsizetype digits) {
    return Json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "GetPesqCliente"}, {"params", QJsonArray{QString(digits, '1'), kFilial}}});
  };
  // request(0) measures the envelope, and each digit adds one byte. An envelope of 71 bytes, for
  // example, takes 953 digits to reach exactly 1024.
  const QByteArray line = request(1024 - request(0).size());
  ASSERT_EQ(line.size(), 1024);
  // With its ending the message is 1026 bytes on the wire and is still served, so neither CR nor
  // LF counts. One digit more, below, makes 1025 and is refused.
  c->SendRaw(line + "\r\n");
  const std::optional<QJsonObject> answer = c->ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->value("result").toObject().value("ok").toBool()) << Json(*answer).toStdString();
  c->SendRaw(request(1025 - request(0).size()) + "\r\n");
  const std::optional<QJsonObject> over = c->ReadAnswer();
  ASSERT_TRUE(over);
  EXPECT_EQ(over->value("error").toObject().value("code").toInt(), -32600);
}

TEST_P(Protocol, FractionsBeyondTheMillisecondNeverRollTheDate) {
  const QDate day = today_.addDays(3);
  // Ten nines after the second: rounding to milliseconds instead of cutting would give midnight of
  // the next day and store the row under the wrong date.
  const QString lastInstant = day.toString(Qt::ISODate) + "T23:59:59.9999999999";
  EfetRow row;
  row.data = day;
  row.quantidade = 9;
  QJsonArray delta = Delta({Inserted(row)});
  {
    QJsonObject packet = delta[0].toObject().value("packet").toObject();
    QJsonArray rows = packet.value("rows").toArray();
    QJsonObject inserted = rows[0].toObject();
    QJsonArray values = inserted.value("values").toArray();
    // Position 5 holds DTEFETFATPAH. Each level above it is a copy and has to be written back in
    // turn.
    values[5] = lastInstant;
    inserted["values"] = values;
    rows[0] = inserted;
    packet["rows"] = rows;
    delta[0] = QJsonObject{{"packet", packet}};
  }
  ASSERT_EQ(client_->Payload("SetEfeCliFatPah", delta).toDouble(), 1.0);
  const auto stored = [&](const QJsonValue& date) {
    return Rows(client_->Payload("GetDadosValidacoes", {kFilial, kServico, kClienteJ, date, "0001"}));
  };
  EXPECT_EQ(stored(DateJson(day)).size(), 1);
  EXPECT_TRUE(stored(DateJson(day.addDays(1))).isEmpty());
  // The same fraction sent as a parameter must find the row too, so parameters and delta values
  // have to be cut alike.
  EXPECT_EQ(stored(QJsonObject{{"date", lastInstant}}).size(), 1);
  // The last instant of the last year is a date like any other.
  const QJsonObject end{{"date", "9999-12-31T23:59:59.99999999"}};
  const QJsonObject answer = client_->Call("GetEfetData", {kFilial, kServico, kClienteJ, end, "", "S"});
  ASSERT_TRUE(answer.value("ok").toBool()) << answer.value("error").toString().toStdString();
  const QJsonArray rows = Rows(answer.value("payload").toArray().at(0));
  ASSERT_FALSE(rows.isEmpty());
  // Rounding up here would leave the four-digit years altogether; instead the row comes back with
  // the date at midnight.
  EXPECT_EQ(rows.at(0).toArray().at(5).toString(), "9999-12-31T00:00:00");
  // A year past it is a parameter fault, not a database one.
  const QJsonObject after = client_->Request("GetEfetData", {kFilial, kServico, kClienteJ, QJsonObject{{"date", "10000-01-01T00:00:00"}}, "", "S"});
  EXPECT_EQ(after.value("error").toObject().value("code").toInt(), -32602);
}

TEST_P(Protocol, TheAnswerCarriesTheIdAsTheRequestSentIt) {
  auto c = NewClient();
  for (const QByteArray& id : {QByteArray("1.50"), QByteArray("12345678901234567890123"), QByteArray(R"("a\u0062 c")")}) {
    SCOPED_TRACE(id.toStdString());
    c->SendRaw(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"GetMaiorApur","params":["0001","J11222333000181"]})" + "\n");
    // The raw bytes are read from the socket because a parsed answer would hide how the id was
    // spelled. Reading stops at the newline, or when nothing arrives for ten seconds.
    QByteArray line;
    while (!line.contains('\n') && c->Socket().waitForReadyRead(10000)) line += c->Socket().readAll();
    EXPECT_TRUE(line.startsWith(R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"ok":true,)")) << line.toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Protocol, testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

}  // namespace

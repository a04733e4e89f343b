// The screen's catalogue of remote methods against payloads of the wrong shape: the text
// says what the server got wrong.
#include <gtest/gtest.h>

#include "screen/remote/remotecalls.h"
#include "suite/net/netconnection.h"
#include "tests/common/scriptserver.h"

namespace {

// Smallest packet the cases need: one float field X and no rows. Cases that pair it with a bad
// status differ from the accepted ones in the status alone.
QJsonObject packet() {
  return QJsonObject{{"packet", QJsonObject{{"fields", QJsonArray{QJsonObject{{"name", "X"}, {"type", "float"}}}},
                                            {"rows", QJsonArray{}}}}};
}

}  // namespace

TEST(RdmPayload, AWrongShapeSaysWhatCameInsteadOfWhat) {
  struct Case {
    const char* name;
    QJsonValue payload;
    // Compared with the whole exception message, so any change of wording, quoting or punctuation
    // in the catalogue's texts has to be repeated here.
    QString text;  // "" when taken
  };
  const QString efet = QStringLiteral("Resposta inválida do servidor de aplicação a GetEfetData: ");
  const std::vector<Case> cases = {
      {"packet and status", QJsonArray{packet(), "Dt_Fat_n_cad"}, ""},
      {"packet and null status", QJsonArray{packet(), QJsonValue::Null}, ""},
      {"empty list", QJsonArray{},
       efet + "veio uma lista vazia em vez dos efetivos e da situação da data [pacote, situação]."},
      {"no payload", QJsonValue::Null,
       efet + "veio nada em vez dos efetivos e da situação da data [pacote, situação]."},
      {"numeric status", QJsonArray{packet(), 42},
       efet + "a situação da data veio como um número (42) em vez de um texto."},
      {"text for the packet", QJsonArray{"x", ""},
       efet + "os efetivos vieram como um texto (\"x\") em vez de um pacote de dados."},
      {"three values", QJsonArray{packet(), "", ""},
       efet + "veio uma lista de 3 valores em vez dos efetivos e da situação da data [pacote, situação]."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case answers whatever method is called with this payload. The lambda
    // holds c by reference, which works because the server ends with the loop pass.
    ScriptServer server([&](const QString&, const QJsonArray&) { return ScriptReply::Ok(c.payload); });
    TNetConnection net;
    net.ServerName = QStringLiteral("Kvr21500.rdmEfeFatHosp");
    net.Host = QStringLiteral("127.0.0.1");
    net.Port = server.port();
    try {
      const Variant result = RdmEfeFatHosp::GetEfetData(net, "0001", "00001", "J1", 0, "", "S");
      // Reached only when the call returns. For "numeric status" the expected text is not empty,
      // so a return fails here under that case's name.
      EXPECT_TRUE(c.text.isEmpty()) << "taken";
      EXPECT_TRUE(result[0].IsPacket());
    } catch (const Exception& e) {
      // Also covers the accepted payloads: their text is empty, so an exception with any message
      // fails the comparison.
      EXPECT_EQ(e.Message(), c.text);
    }
  }
  // A method of a packet given something else.
  ScriptServer server([](const QString&, const QJsonArray&) { return ScriptReply::Ok(7); });
  TNetConnection net;
  net.ServerName = QStringLiteral("Kvr21500.rdmEfeFatHosp");
  net.Host = QStringLiteral("127.0.0.1");
  net.Port = server.port();
  try {
    RdmEfeFatHosp::GetMaiorApur(net, "0001", "J1");
    // Needed because the only other check sits in the catch: if 7 were accepted as a packet, the
    // test would otherwise pass without comparing anything.
    ADD_FAILURE() << "taken";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Resposta inválida do servidor de aplicação a GetMaiorApur: veio um número (7) em vez de um pacote de dados.");
  }
}

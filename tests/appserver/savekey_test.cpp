// A save sent with a key of its own runs once: the same key is answered with the outcome
// recorded the first time, a store or a refusal. And a clerk's save whose answer is lost
// (the server stopped past the timeout, the connection cut after the request went out)
// ends as the database has it.
#include <thread>

#include "classlib/data/clientdataset.h"
#include "fixture.h"
#include "suite/net/netconnection.h"
#include "tests/common/cutproxy.h"
#include "tests/common/tcpqueues.h"

#include <QJsonDocument>

using namespace demo;

namespace {

class SaveKey : public AppServerTest {
 protected:
  // The answer to SetEfeCliFatPah sent with `key` on a new connection.
  QJsonObject KeyedSave(const QString& key, const QList<QJsonObject>& rows) {
    auto c = NewClient();
    const QJsonObject request{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "SetEfeCliFatPah"}, {"params", Delta(rows)}, {"key", key}};
    c->SendRaw(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    const std::optional<QJsonObject> answer = c->ReadAnswer();
    EXPECT_TRUE(answer.has_value());
    if (!answer) return {};
    EXPECT_EQ(answer->value("id").toInt(), 7);
    return *answer;
  }
  std::optional<double> Stored(const QString& dieta, const QDate& date) {
    const QJsonArray rows = Rows(client_->Payload("GetDadosValidacoes", {kFilial, kServico, kClienteJ, DateJson(date), dieta}));
    if (rows.isEmpty()) return std::nullopt;
    return rows.at(0).toArray().at(8).toDouble();
  }
  EfetRow Row(const QString& dieta, const QDate& date, QJsonValue quantidade) {
    EfetRow r;
    r.dieta = dieta;
    r.data = date;
    r.quantidade = quantidade;
    return r;
  }
  // Date mode's counts of client J into the dataset, as the screen loads them.
  static void Load(TNetConnection& net, TClientDataSet& cds, const QDate& date) {
    const Variant result = net.AppServer().Call(
        "GetEfetData", {kFilial, kServico, kClienteJ, Variant::FromDateTime(DateTimeFromQDate(date)), "", "S"});
    ASSERT_TRUE(result[0].AsBoolean()) << result[1].AsString().toStdString();
    cds.SetData(result[1][0]);
  }
  std::unique_ptr<TNetConnection> Connection(quint16 port) {
    auto net = std::make_unique<TNetConnection>();
    net->ServerName = QStringLiteral("Kvr21500.rdmEfeFatHosp");
    net->Host = QStringLiteral("127.0.0.1");
    net->Port = port;
    net->User = TestUser().name;
    net->Password = TestUser().password;
    return net;
  }
};

const QString kKey1 = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kKey2 = QStringLiteral("fedcba9876543210fedcba9876543210");

TEST_P(SaveKey, AKnownKeyIsAnsweredWithWhatWasRecordedWithoutRunningAgain) {
  const QDate d = today_.addDays(2);
  const QJsonObject insert = Inserted(Row("0001", d, 5));
  const QJsonObject first = KeyedSave(kKey1, {insert});
  ASSERT_TRUE(first.value("result").toObject().value("ok").toBool()) << QJsonDocument(first).toJson().toStdString();
  // The same insert sent again without its key is refused (the row is there); with it, it
  // is answered as the first time.
  const QJsonObject plain = client_->Call("SetEfeCliFatPah", Delta({insert}));
  EXPECT_FALSE(plain.value("ok").toBool());
  const QJsonObject again = KeyedSave(kKey1, {insert});
  EXPECT_EQ(again.value("result"), first.value("result"));
  EXPECT_EQ(Stored("0001", d), 5.0);

  // A refusal is recorded too: once the cause is gone, the key still gets it.
  const QJsonObject refused = KeyedSave(kKey2, {insert});
  const QJsonObject refusal = refused.value("result").toObject();
  ASSERT_FALSE(refusal.value("ok").toBool());
  ASSERT_TRUE(client_->Call("SetEfeCliFatPah", Delta({Deleted(Row("0001", d, 5))})).value("ok").toBool());
  EXPECT_EQ(KeyedSave(kKey2, {insert}).value("result").toObject(), refusal);
  EXPECT_EQ(Stored("0001", d), std::nullopt);
}

TEST_P(SaveKey, AKeyThatIsNoKeyIsAnInvalidRequest) {
  for (const QJsonValue& key : {QJsonValue("0123"), QJsonValue(kKey1.toUpper()), QJsonValue(42), QJsonValue(kKey1 + "0")}) {
    SCOPED_TRACE(QJsonDocument(QJsonArray{key}).toJson().toStdString());
    auto c = NewClient();
    const QJsonObject request{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "SetEfeCliFatPah"}, {"params", Delta({})}, {"key", key}};
    c->SendRaw(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    const std::optional<QJsonObject> answer = c->ReadAnswer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->value("error").toObject().value("code").toInt(), -32600);
    EXPECT_EQ(answer->value("error").toObject().value("message").toString(),
              "Requisição inválida: \"key\" deve ser um texto de 32 dígitos hexadecimais minúsculos.");
  }
}

TEST_P(SaveKey, AClerksSaveWhoseAnswerIsLostEndsAsTheDatabaseHasIt) {
  enum class Loss { Stopped, Cut };
  struct Case {
    const char* name;
    Loss loss;
    bool otherClerkFirst;  // the row changed by another clerk since it was read: a true refusal
  };
  const Case cases[] = {
      {"server stopped past the timeout", Loss::Stopped, false},
      {"connection cut after the request", Loss::Cut, false},
      {"connection cut, the save refused", Loss::Cut, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QDate date = today_.addDays(-6 - n++);
    TCutProxy proxy(server_->Port());
    auto net = Connection(c.loss == Loss::Cut ? proxy.Port() : server_->Port());
    net->CallTimeout = 1000;
    TClientDataSet cds;
    Load(*net, cds, date);
    ASSERT_TRUE(cds.Locate("CDDIETPAD", Variant("0001")));
    if (c.otherClerkFirst) {
      TClientDataSet other;
      Load(*net, other, date);
      ASSERT_TRUE(other.Locate("CDDIETPAD", Variant("0001")));
      other.Edit();
      other.FieldByName("QTCOMEFATPAH")->SetAsFloat(99);
      other.Post();
      ASSERT_TRUE(net->AppServer().Call("SetEfeCliFatPah", {other.Delta()})[0].AsBoolean());
    }
    cds.Edit();
    cds.FieldByName("QTCOMEFATPAH")->SetAsFloat(17);
    cds.Post();

    std::thread resume;
    if (c.loss == Loss::Stopped) {
      ASSERT_TRUE(server_->Pause());
      // Resumed once the clerk's first attempt has given up on it.
      resume = std::thread([&] {
        EXPECT_TRUE(TcpQueues::ClosedByClientAt(server_->Port()));
        server_->Resume();
      });
    } else {
      proxy.CutAnswerTo("SetEfeCliFatPah");
    }
    const Variant result = net->AppServer().CallOnce("SetEfeCliFatPah", {cds.Delta()});
    if (resume.joinable()) resume.join();
    if (c.loss == Loss::Cut) {
      EXPECT_EQ(proxy.Cuts(), 1);
    }

    TClientDataSet reread;
    Load(*net, reread, date);
    ASSERT_TRUE(reread.Locate("CDDIETPAD", Variant("0001")));
    if (c.otherClerkFirst) {
      ASSERT_FALSE(result[0].AsBoolean());
      EXPECT_TRUE(result[1].AsString().contains("outro usuário")) << result[1].AsString().toStdString();
      cds.CancelUpdates();
      EXPECT_EQ(reread.FieldByName("QTCOMEFATPAH")->AsFloat(), 99.0);
    } else {
      ASSERT_TRUE(result[0].AsBoolean()) << result[1].AsString().toStdString();
      cds.MergeChangeLog();
      ASSERT_TRUE(cds.Locate("CDDIETPAD", Variant("0001")));
      EXPECT_EQ(reread.FieldByName("QTCOMEFATPAH")->AsFloat(), 17.0);
      EXPECT_EQ(cds.FieldByName("QTCOMEFATPAH")->AsFloat(), reread.FieldByName("QTCOMEFATPAH")->AsFloat());
    }
  }
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Backends, SaveKey, testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

// 32 clerks making mixed calls with saves while the server is killed once and started again
// on the same database: afterwards the database holds every acknowledged save once and
// whole, nothing that was refused, and each save in doubt whole or not at all; and the audit
// trail, replayed over the rows stored before, gives exactly the rows stored after.
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include "fixture.h"

using namespace demo;

namespace {

constexpr int kClerks = 32, kCallsEach = 2000, kSaveEvery = 10;

enum class Fate { Acknowledged, Refused, InDoubt };

struct Save {
  QDate date;
  double quantidade = 0;
  Fate fate = Fate::InDoubt;
};

QByteArray Line(int id, const QString& method, const QJsonArray& params) {
  return QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}})
             .toJson(QJsonDocument::Compact) +
         '\n';
}

class Soak : public AppServerTest {
 protected:
  // (diet, ISO date) -> count, for the rows of the test's service.
  std::map<std::pair<QString, QString>, double> StoredRows() {
    std::map<std::pair<QString, QString>, double> rows;
    DirectDb db(GetParam(), url_);
    QSqlQuery q = db.Exec(QStringLiteral("SELECT CDDIETPAD, DTEFETFATPAH, QTCOMEFATPAH FROM EFECLIFATPAH"
                                         " WHERE CDFILIAL = ? AND CDCLIENTE = ? AND CDSERVFILI = ? AND DTEFETFATPAH >= ?"),
                          {kFilial, kClienteJ, kServico, today_.addDays(100)});
    while (q.next()) rows[{q.value(0).toString(), DirectDb::Date(q.value(1)).toString(Qt::ISODate)}] = q.value(2).toDouble();
    return rows;
  }
  // Every stored row: "filial/cliente/servico/dieta/data" -> count.
  std::map<QString, QString> Table() {
    SqlSession db(GetParam(), url_);
    std::map<QString, QString> rows;
    for (const QStringList& r : db.Rows(QStringLiteral("SELECT CDFILIAL, CDCLIENTE, CDSERVFILI, CDDIETPAD, DTEFETFATPAH,"
                                                       " QTCOMEFATPAH FROM EFECLIFATPAH")))
      rows[r.mid(0, 5).join('/')] = r.at(5);
    return rows;
  }
  // The changes of the audit trail applied in its order; a change that does not fit the
  // row as the trail left it is a fault.
  std::map<QString, QString> Replayed(std::map<QString, QString> rows, QStringList& faults) {
    SqlSession db(GetParam(), url_);
    for (const QStringList& r : db.Rows(QStringLiteral("SELECT IDOPERACAO, CDFILIAL, CDCLIENTE, CDSERVFILI, CDDIETPAD, DTEFETFATPAH,"
                                                       " QTANTERIOR, QTPOSTERIOR FROM KVRAUDITORIA ORDER BY NRAUDITORIA"))) {
      const QString key = r.mid(1, 5).join('/');
      const auto it = rows.find(key);
      const bool fits = r.at(0) == "insert" ? it == rows.end() && r.at(6).isNull()
                                            : it != rows.end() && it->second == r.at(6);
      if (!fits) faults << r.join(' ');
      if (r.at(0) == "delete") rows.erase(key);
      else rows[key] = r.at(7);
    }
    return rows;
  }
};

TEST_P(Soak, AKilledServerLosesNoAcknowledgedSaveAndStoresNoneHalfOrTwice) {
  std::atomic<quint16> port{server_->Port()};
  std::atomic<int> acknowledged{0}, lost{0};
  std::vector<std::vector<Save>> saves(kClerks);
  std::vector<QString> faults(kClerks);
  std::atomic<int> ownChanges{0};
  const std::map<QString, QString> startingRows = Table();

  const auto clerk = [&](int t) {
    const auto connect = [&](std::unique_ptr<RpcClient>& c) {
      for (int attempt = 0; attempt < 600; ++attempt) {
        c = std::make_unique<RpcClient>();
        if (c->Connect(port)) {
          c->SendRaw(Line(0, "rpc.open", OpenParams()));
          const std::optional<QJsonObject> opened = c->ReadAnswer(10000);
          if (opened && opened->value("result").isArray()) return true;
        }
        QThread::msleep(50);
      }
      return false;
    };
    std::unique_ptr<RpcClient> c;
    if (!connect(c)) {
      faults[t] = "no connection";
      return;
    }
    // A row of the clerk's own, inserted, changed and deleted in turn; read again whenever
    // a save of it is in doubt or refused.
    EfetRow own;
    own.servico = "00002";
    own.data = today_.addDays(100 + t);
    bool ownKnown = false;
    std::optional<double> ownStored;
    for (int j = 1; j <= kCallsEach; ++j) {
      QByteArray request;
      Save* save = nullptr;
      enum class Own { No, Read, Save } ownCall = Own::No;
      std::optional<double> ownNext;
      if (j % kSaveEvery == kSaveEvery / 2) {
        if (!ownKnown) {
          ownCall = Own::Read;
          request = Line(j, "GetDadosValidacoes", {kFilial, own.servico, kClienteJ, DateJson(own.data), own.dieta});
        } else {
          ownCall = Own::Save;
          EfetRow stored = own, next = own;
          stored.quantidade = ownStored ? QJsonValue(*ownStored) : QJsonValue();
          const int turn = j / kSaveEvery % 3;
          if (!ownStored) {
            ownNext = j;
            next.quantidade = j;
            request = Line(j, "SetEfeCliFatPah", Delta({Inserted(next)}));
          } else if (turn != 0) {
            ownNext = j + 0.25;
            next.quantidade = j + 0.25;
            request = Line(j, "SetEfeCliFatPah", Delta({Modified(stored, next)}));
          } else {
            request = Line(j, "SetEfeCliFatPah", Delta({Deleted(stored)}));
          }
        }
      } else if (j % kSaveEvery == 0) {
        // A delta of two rows on one date: stored whole or not at all.
        saves[t].push_back({today_.addDays(100 + t * (kCallsEach / kSaveEvery) + j / kSaveEvery), t * 10000.0 + j});
        save = &saves[t].back();
        EfetRow a, b;
        a.data = b.data = save->date;
        a.dieta = "0001";
        b.dieta = "0002";
        a.quantidade = save->quantidade;
        b.quantidade = save->quantidade + 0.5;
        request = Line(j, "SetEfeCliFatPah", Delta({Inserted(a), Inserted(b)}));
      } else if (j % 3 == 0) {
        request = Line(j, "GetEfetData", {kFilial, kServico, kClienteJ, DateJson(today_.addDays(-(j % 28))), "", "S"});
      } else if (j % 3 == 1) {
        request = Line(j, "GetMaiorApur", {kFilial, kClienteJ});
      } else {
        request = Line(j, "GetDadosValidacoes", {kFilial, kServico, kClienteJ, DateJson(today_.addDays(-(j % 28))), "0001"});
      }
      c->SendRaw(request);
      const std::optional<QJsonObject> answer = c->ReadAnswer(30000);
      if (!answer) {
        // The connection died with the server: a save sent is in doubt, and the clerk knows it failed.
        ++lost;
        ownKnown = false;
        if (!connect(c)) {
          faults[t] = "no reconnection";
          return;
        }
        continue;
      }
      if (answer->value("id").toInt() != j) {
        faults[t] = QStringLiteral("answer %1 to request %2").arg(answer->value("id").toInt()).arg(j);
        return;
      }
      const QJsonObject envelope = answer->value("result").toObject();
      if (!envelope.value("ok").isBool()) {
        faults[t] = QString::fromUtf8(QJsonDocument(*answer).toJson(QJsonDocument::Compact));
        return;
      }
      if (save) {
        save->fate = envelope.value("ok").toBool() ? Fate::Acknowledged : Fate::Refused;
        if (save->fate == Fate::Acknowledged) ++acknowledged;
      }
      if (ownCall == Own::Read) {
        const QJsonArray rows = Rows(envelope.value("payload"));
        ownKnown = envelope.value("ok").toBool();
        ownStored = rows.isEmpty() ? std::nullopt : std::optional<double>(rows.at(0).toArray().at(8).toDouble());
      } else if (ownCall == Own::Save) {
        ownKnown = envelope.value("ok").toBool();
        ownStored = ownNext;
        if (ownKnown) ++ownChanges;
      }
    }
  };

  std::vector<std::thread> clerks;
  for (int t = 0; t < kClerks; ++t) clerks.emplace_back(clerk, t);
  // Once a third of the saves is in, the server dies with calls under way and comes back.
  const int third = kClerks * kCallsEach / kSaveEvery / 3;
  for (int i = 0; i < 6000 && acknowledged < third; ++i) QThread::msleep(10);
  ::kill(pid_t(server_->Pid()), SIGKILL);
  auto next = StartServer();
  ASSERT_TRUE(next);
  port = next->Port();
  for (std::thread& t : clerks) t.join();
  EXPECT_GT(lost, 0) << "the kill cut no call";

  const auto rows = StoredRows();
  size_t expectedRows = 0;
  int inDoubt = 0, stored = 0;
  for (int t = 0; t < kClerks; ++t) {
    EXPECT_TRUE(faults[t].isEmpty()) << "clerk " << t << ": " << faults[t].toStdString();
    for (const Save& s : saves[t]) {
      const QString iso = s.date.toString(Qt::ISODate);
      const auto a = rows.find({"0001", iso}), b = rows.find({"0002", iso});
      const bool hasA = a != rows.end(), hasB = b != rows.end();
      EXPECT_EQ(hasA, hasB) << "half a delta stored on " << iso.toStdString();
      if (hasA) {
        EXPECT_EQ(a->second, s.quantidade);
      }
      if (hasB) {
        EXPECT_EQ(b->second, s.quantidade + 0.5);
      }
      switch (s.fate) {
        case Fate::Acknowledged: EXPECT_TRUE(hasA && hasB) << "acknowledged save lost: " << iso.toStdString(); break;
        case Fate::Refused: EXPECT_FALSE(hasA || hasB) << "refused save stored: " << iso.toStdString(); break;
        case Fate::InDoubt: ++inDoubt; break;
      }
      if (hasA && hasB) {
        expectedRows += 2;
        ++stored;
      }
    }
  }
  // Nothing but the clerks' saves, and at most the one call under way per clerk in doubt.
  EXPECT_EQ(rows.size(), expectedRows);
  EXPECT_LE(inDoubt, kClerks);
  EXPECT_GE(stored, acknowledged.load());

  EXPECT_GT(ownChanges, kClerks * kCallsEach / kSaveEvery / 2);
  QStringList replayFaults;
  EXPECT_EQ(Replayed(startingRows, replayFaults), Table());
  EXPECT_TRUE(replayFaults.isEmpty()) << replayFaults.join('\n').toStdString();
  server_ = std::move(next);
}

INSTANTIATE_TEST_SUITE_P(Backends, Soak, testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

}  // namespace

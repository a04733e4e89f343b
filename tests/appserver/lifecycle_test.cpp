// The server as a process: a graceful stop with a call under way, and many clerks saving
// at once with every acknowledged row stored exactly once.
#include <QFile>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QJsonDocument>
#include <QUrl>
#include <QTcpSocket>
#include <QThread>
#include <csignal>
#include <thread>

#include "fixture.h"

using namespace demo;

namespace {

// Runs a real server process and checks what survives a stop, concurrent saves and hostile text in
// requests. Tests send a delta with SetEfeCliFatPah and then read the row back through Stored, so
// an acknowledgement is compared with what the database holds. Line builds raw requests for cases
// that must not wait for the answer. The log tests start a server of their own with a log file and
// stop it before reading that file. The Lifecycle tests run once per backend, and the file
// permission test is SQLite only.
class Lifecycle : public AppServerTest {
 protected:
  // Reads the quantity back from column 8 of the matching row. No row gives nullopt, which lets
  // callers tell "not stored" from a stored zero; a second row for the same diet and date fails
  // the test.
  std::optional<double> Stored(RpcClient& c, const QString& dieta, const QDate& date) {
    const QJsonArray rows = Rows(c.Payload("GetDadosValidacoes", {kFilial, kServico, kClienteJ, DateJson(date), dieta}));
    if (rows.isEmpty()) return std::nullopt;
    EXPECT_EQ(rows.size(), 1) << "stored more than once";
    return rows.at(0).toArray().at(8).toDouble();
  }
  // Filial, client and service keep the EfetRow defaults, the same ones Stored queries with, so
  // diet and date alone pick out a row.
  EfetRow Row(const QString& dieta, const QDate& date, double quantidade) {
    EfetRow r;
    r.dieta = dieta;
    r.data = date;
    r.quantidade = quantidade;
    return r;
  }
};

// Compact JSON holds no line break of its own, so the final newline is the only one and ends the
// request.
QByteArray Line(int id, const QString& method, const QJsonArray& params) {
  return QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}})
             .toJson(QJsonDocument::Compact) +
         '\n';
}

// The order matters: take the lock, send the save, wait until it is read, signal, see new
// connections refused, then release. Only then is the save certain to be pending while the server
// stops.
TEST_P(Lifecycle, SigtermLetsTheCallUnderWayFinish) {
  const QDate date = today_.addDays(2);
  {
    DbLock lock(GetParam(), url_);
    // The save waits for the lock; once the server has read it, it is under way.
    client_->SendRaw(Line(1001, "SetEfeCliFatPah", Delta({Inserted(Row("0003", date, 17))})));
    // A signal sent before the request was read could stop the server with nothing under way, and
    // the test would prove nothing.
    ASSERT_TRUE(client_->ServerHasRead());

    ::kill(pid_t(server_->Pid()), SIGTERM);
    // Once stopping, the server takes no new connection.
    bool refused = false;
    // The signal is handled asynchronously, so early probes may still connect. Up to 600 tries
    // with 20 ms pauses leave about 12 seconds for the listener to close.
    for (int i = 0; i < 600 && !refused; ++i) {
      QTcpSocket probe;
      probe.connectToHost(QHostAddress::LocalHost, server_->Port());
      refused = !probe.waitForConnected(1000);
      if (!refused) QThread::msleep(20);
    }
    EXPECT_TRUE(refused);
    // The blocked save must keep the process alive even though it has stopped listening.
    EXPECT_TRUE(server_->Running());
    // Must come before ReadAnswer: while the lock is held the save cannot finish, and the read
    // would just time out.
    lock.Release();
    const std::optional<QJsonObject> second = client_->ReadAnswer();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->value("id").toInt(), 1001);
    EXPECT_TRUE(second->value("result").toObject().value("ok").toBool())
        << QJsonDocument(*second).toJson(QJsonDocument::Compact).toStdString();
  }
  EXPECT_TRUE(client_->ClosedByServer());
  EXPECT_EQ(server_->Terminate(), 0);  // already exiting: just its exit code

  // A new process reads the row from the database, which shows that the acknowledged save was
  // stored and not just held in the old server's memory.
  server_ = StartServer();
  ASSERT_TRUE(server_);
  client_ = NewClient();
  EXPECT_EQ(Stored(*client_, "0003", date), 17.0);
}

// Each clerk inserts 12 rows of its own, which must all succeed, and halfway through makes two
// saves that all 16 clerks compete for. Quantities encode the clerk, so the stored value tells who
// won.
TEST_P(Lifecycle, ManyClerksSavingAtOnceStoreEveryAcknowledgedRowOnce) {
  constexpr int kClerks = 16, kRowsEach = 12;
  const QString diets[] = {"0001", "0002", "0003", "0004"};
  const QDate contestedDate = today_.addDays(1);
  const QDate changedDate = today_.addDays(-7);
  // Every clerk read the same stored row before any of them saved.
  const QJsonValue read = client_->Payload("GetEfetData", {kFilial, kServico, kClienteJ, DateJson(changedDate), "", "S"});
  const EfetRow changedOriginal = EfetRow::FromJson(Rows(read.toArray().at(0)).at(0).toArray());
  ASSERT_TRUE(changedOriginal.quantidade.isDouble());

  struct Result {
    QList<bool> own;
    bool contested = false, changed = false;
    QStringList refusals;  // of the contested and the changed row
    int failures = 0;
  };
  // Sized before the threads start, and each thread writes only its own element, so no mutex is
  // needed. The vector must not grow while they run, and it is read only after the joins.
  std::vector<Result> results(kClerks);
  std::vector<std::thread> clerks;
  const quint16 port = server_->Port();
  for (int t = 0; t < kClerks; ++t) {
    clerks.emplace_back([&, t] {
      // The client is created inside the thread because a QTcpSocket belongs to the thread that
      // makes it.
      RpcClient c;
      if (!c.Connect(port)) {
        ++results[t].failures;
        return;
      }
      c.Open();
      // Separates two outcomes: an envelope without a boolean "ok", as after a JSON-RPC error,
      // counts as a failure, while "ok": false is a proper refusal. Refusal texts are kept only
      // for the two contested saves.
      const auto ok = [&](const QJsonObject& answer, bool contested = false) {
        const QJsonObject envelope = answer.value("result").toObject();
        if (!envelope.value("ok").isBool()) ++results[t].failures;
        if (contested && !envelope.value("ok").toBool()) results[t].refusals << envelope.value("error").toString();
        return envelope.value("ok").toBool();
      };
      for (int j = 0; j < kRowsEach; ++j) {
        // Gives each clerk a block of 12 days that no other clerk touches. Clerk 2, row 3 gets day
        // 10 + 24 + 3 = 37, diet "0004" and quantity 203.
        const QDate date = today_.addDays(10 + t * kRowsEach + j);
        results[t].own << ok(c.Request("SetEfeCliFatPah", Delta({Inserted(Row(diets[j % 4], date, t * 100 + j))})));
        // At j == 6 the clerks are in the middle of their own saves, so the contested ones meet
        // real traffic.
        if (j == kRowsEach / 2) {
          // The same diet and date for all clerks, with the clerk's number as quantity: only one
          // insert may succeed.
          results[t].contested = ok(c.Request("SetEfeCliFatPah", Delta({Inserted(Row("0001", contestedDate, t))})), true);
          EfetRow mine = changedOriginal;
          mine.quantidade = 1000 + t;
          // All clerks send the same original row, so once one has changed it the others' original
          // no longer matches what is stored.
          results[t].changed = ok(c.Request("SetEfeCliFatPah", Delta({Modified(changedOriginal, mine)})), true);
        }
        // Mixes reads in with the saves; the answer itself is not checked.
        c.Request("GetMaiorApur", {kFilial, kClienteJ});
      }
    });
  }
  for (std::thread& t : clerks) t.join();

  int contestedWinner = -1, changedWinner = -1, contestedWins = 0, changedWins = 0;
  for (int t = 0; t < kClerks; ++t) {
    EXPECT_EQ(results[t].failures, 0) << "clerk " << t;
    ASSERT_EQ(results[t].own.size(), kRowsEach);
    for (int j = 0; j < kRowsEach; ++j) {
      EXPECT_TRUE(results[t].own[j]) << "clerk " << t << " row " << j;
      const QDate date = today_.addDays(10 + t * kRowsEach + j);
      // Compares both ways: an acknowledged row must be there with its exact quantity, and a
      // refused one must be absent.
      EXPECT_EQ(Stored(*client_, diets[j % 4], date), results[t].own[j] ? std::optional<double>(t * 100 + j) : std::nullopt);
    }
    // The losers are told which row another clerk saved first.
    EXPECT_EQ(results[t].refusals.size(), int(!results[t].contested) + int(!results[t].changed)) << "clerk " << t;
    for (const QString& text : results[t].refusals)
      EXPECT_TRUE(text.contains("linha 1") && (text.contains(contestedDate.toString("dd/MM/yyyy")) ||
                                               text.contains(changedDate.toString("dd/MM/yyyy"))))
          << text.toStdString();
    if (results[t].contested) contestedWinner = t, ++contestedWins;
    if (results[t].changed) changedWinner = t, ++changedWins;
  }
  EXPECT_EQ(contestedWins, 1);
  EXPECT_EQ(changedWins, 1);
  // If clerk 4 won the insert, 4.0 must be stored; the change below would give 1004.0 for the same
  // clerk.
  EXPECT_EQ(Stored(*client_, "0001", contestedDate), double(contestedWinner));
  EXPECT_EQ(Stored(*client_, changedOriginal.dieta, changedDate), 1000.0 + changedWinner);
}

TEST_P(Lifecycle, TheLogNamesCallsButNoRowValuesNorPassword) {
  QString url = url_;
  if (GetParam() == Backend::PostgreSQL) {
    QUrl u(url_);
    u.setPassword("s3cr3tXYZ");  // the test cluster trusts loopback, any password passes
    url = u.toString();
  }
  const QString log = dir_.filePath("server.log");
  auto server = std::make_unique<ServerProcess>();
  QString error;
  ASSERT_TRUE(server->Start({"--database", url, "--log-file", log}, error)) << error.toStdString();
  RpcClient c;
  ASSERT_TRUE(c.Connect(server->Port()));
  c.Open();
  const QDate date = today_.addDays(40);
  // Both quantities are exact in binary and unlikely to occur by chance, so finding either in the
  // log means that a row value leaked. The second insert repeats the diet and date to get a
  // refusal logged.
  EXPECT_TRUE(c.Call("SetEfeCliFatPah", Delta({Inserted(Row("0002", date, 7777.125))})).value("ok").toBool());
  EXPECT_FALSE(c.Call("SetEfeCliFatPah", Delta({Inserted(Row("0002", date, 7878.375))})).value("ok").toBool());
  // A name or a text from the request cannot forge a line of the log.
  c.Request("GetNada\nFORGED ok", {});
  c.Request("GetEfetData", {kFilial, kServico, kClienteJ, DateJson(date), "", "X\rFORGED\nFORGED"});
  // Stopping the server first means that the log is complete when it is read.
  EXPECT_EQ(server->Terminate(), 0);

  QFile file(log);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  EXPECT_TRUE(text.contains("SetEfeCliFatPah")) << text.toStdString();
  EXPECT_TRUE(text.contains(" ok")) << text.toStdString();
  EXPECT_TRUE(text.contains("refused")) << text.toStdString();
  // The date is searched for in both spellings, since refusal texts use dd/MM/yyyy and ISO is the
  // other likely form.
  for (const QString& secret : {QString("7777.125"), QString("7878.375"), date.toString("dd/MM/yyyy"), date.toString(Qt::ISODate),
                                QString("s3cr3tXYZ")})
    EXPECT_FALSE(text.contains(secret)) << secret.toStdString() << " in\n" << text.toStdString();
  // After splitting on line feeds, a break let through from a request would leave a line starting
  // with FORGED.
  for (const QString& line : text.split('\n', Qt::SkipEmptyParts))
    EXPECT_FALSE(line.startsWith("FORGED") || line.contains('\r')) << line.toStdString();
  // A password on the command line is visible to every local user: the log says where else to give it.
  if (GetParam() == Backend::PostgreSQL) {
    EXPECT_TRUE(text.contains("PGPASSFILE")) << text.toStdString();
  }
}

TEST_P(Lifecycle, TheLogQuotesWhatARequestNamesAndNeverItsParameters) {
  const QString log = dir_.filePath("quoted.log");
  auto server = std::make_unique<ServerProcess>();
  QString error;
  ASSERT_TRUE(server->Start({"--database", url_, "--log-file", log}, error)) << error.toStdString();
  RpcClient c;
  ASSERT_TRUE(c.Connect(server->Port()));
  c.Open();
  // A mode of a megabyte is refused without being echoed, in the answer or in the log.
  const QString mode = "MODEMARK" + QString(1 << 20, 'Z');
  const QJsonObject refused = c.Call("GetEfetData", {kFilial, kServico, kClienteJ, DateJson(today_), "", mode});
  EXPECT_FALSE(refused.value("ok").toBool());
  EXPECT_FALSE(refused.value("error").toString().contains("MODEMARK"));
  // Spaces, quotes and Unicode separators in an id or a method name cannot forge fields or lines.
  const QString forged = QString::fromUtf8("x ok\" method=\"GetMaiorApur\" 1 ms ok\u2028FORGED\u2029\u202E");
  c.SendRaw(QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", forged}, {"method", "GetMaiorApur"}, {"params", QJsonArray{kFilial, kClienteJ}}})
                .toJson(QJsonDocument::Compact) + '\n');
  // Any answer will do, result or error; waiting for it ensures that the request was handled
  // before the stop.
  ASSERT_TRUE(c.ReadAnswer());
  c.SendRaw(QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", 5}, {"method", forged}, {"params", QJsonArray{}}}).toJson(QJsonDocument::Compact) + '\n');
  ASSERT_TRUE(c.ReadAnswer());
  EXPECT_EQ(server->Terminate(), 0);

  QFile file(log);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  EXPECT_FALSE(text.contains("MODEMARK"));
  EXPECT_LT(text.size(), 100000);
  for (const char16_t separator : {u'\u2028', u'\u2029', u'\u202E', u'\r'}) EXPECT_FALSE(text.contains(QChar(separator)));
  int calls = 0;
  for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
    // FORGED may appear inside a quoted field of a genuine call line, but not on a line without a
    // connection number.
    EXPECT_FALSE(line.contains("FORGED") && !line.contains(" conn=")) << line.toStdString();
    if (!line.contains(" conn=") || !line.contains(" id=")) continue;
    ++calls;
    // Every field a request names is one quoted string: after it come the duration and the outcome.
    static const QRegularExpression shape(
        QStringLiteral(R"(^\S+ conn=\d+ id=("(?:[^"\\]|\\.)*"|-) method=("(?:[^"\\]|\\.)*") \d+\.\d{3} ms \S.*$)"));
    // Inside the quotes a quote or backslash must be escaped, so a forged quote cannot end the
    // field. An id may also be a bare "-".
    EXPECT_TRUE(shape.match(line).hasMatch()) << line.toStdString();
  }
  // rpc.open, GetEfetData and the two forged requests make four; without this count the loop could
  // pass on a log with no call lines.
  EXPECT_GE(calls, 4);
}

TEST(LifecycleFiles, TheDatabaseIsReadableByItsOwnerOnly) {
  QTemporaryDir dir;
  // The "fresh" directory does not exist yet, so the server has to create it as well as the
  // database.
  const QString path = dir.filePath("fresh/appserver.sqlite");
  ServerProcess server;
  QString error;
  ASSERT_TRUE(server.Start({"--database", "sqlite:" + path, "--demo"}, error)) << error.toStdString();
  RpcClient c;
  ASSERT_TRUE(c.Connect(server.Port()));
  c.Open();
  EXPECT_EQ(Rows(c.Payload("GetMaiorApur", {kFilial, kClienteJ})).size(), 1);
  // Checked while the server runs, because SQLite normally removes the -wal and -shm files when
  // the last connection closes. Those that do not exist are skipped.
  for (const QString& file : {path, path + "-wal", path + "-shm"}) {
    if (!QFile::exists(file)) continue;
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther;
    EXPECT_EQ(QFile::permissions(file) & others, QFileDevice::Permissions()) << file.toStdString();
  }
  EXPECT_EQ(server.Terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, Lifecycle, testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

}  // namespace

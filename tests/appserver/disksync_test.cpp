// A save is answered only once the disk has its commit, and the next saves are written
// meanwhile; a disk that refuses an fsync leaves no save answered as stored. The server runs
// with a preloaded shim that holds or fails the fsyncs of its WAL.
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

#include "fixture.h"

using namespace demo;

namespace {

class DiskSync : public AppServerTest {
 protected:
  void SetUp() override {
    AppServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    disk_ = dir_.filePath("disk");
    ASSERT_TRUE(QDir().mkpath(disk_));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LD_PRELOAD", KVR_DISKSYNC_SHIM);
    env.insert("KVR_TEST_DISK_DIR", disk_);
    // Under AddressSanitizer its runtime must otherwise be the first library loaded.
    const QString asan = env.value("ASAN_OPTIONS");
    env.insert("ASAN_OPTIONS", asan + (asan.isEmpty() ? "" : ":") + "verify_asan_link_order=0");
    client_.reset();
    server_.reset();
    server_ = std::make_unique<ServerProcess>();
    server_->SetEnvironment(env);
    QString error;
    // Four workers, so that each of the test's clients has one of its own.
    ASSERT_TRUE(server_->Start({"--database", url_, "--workers", "4", "--log-file", LogPath()}, error)) << error.toStdString();
  }
  QString LogPath() const { return dir_.filePath("server.log"); }
  void Set(const char* name, bool on) {
    QFile f(disk_ + '/' + name);
    if (on) {
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    } else {
      f.remove();
    }
  }
  bool Await(const std::function<bool()>& condition) {
    for (QDeadlineTimer deadline(30000); !deadline.hasExpired(); QThread::msleep(2))
      if (condition()) return true;
    return condition();
  }
  static QByteArray SaveLine(int id, const QString& dieta, const QDate& date, double count) {
    EfetRow r;
    r.dieta = dieta;
    r.data = date;
    r.quantidade = count;
    const QJsonObject request{{"jsonrpc", "2.0"}, {"id", id}, {"method", "SetEfeCliFatPah"}, {"params", Delta({Inserted(r)})}};
    return QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
  }
  // The count date mode reads for a diet, or null.
  static QJsonValue Count(RpcClient& c, const QString& dieta, const QDate& date) {
    const QJsonValue payload = c.Payload("GetEfetData", {kFilial, kServico, kClienteJ, DateJson(date), "", "S"});
    for (const QJsonValue r : Rows(payload.toArray().at(0)))
      if (r.toArray().at(2).toString() == dieta) return EfetRow::FromJson(r.toArray()).quantidade;
    return QJsonValue::Null;
  }
  static QString LogText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  QString disk_;
};

TEST_P(DiskSync, AnAnswerWaitsForTheWalsFsyncWhileTheNextSaveIsWritten) {
  auto a = NewClient(), b = NewClient(), reader = NewClient();
  const QDate date = today_.addDays(3);
  Set("hold", true);
  a->SendRaw(SaveLine(1, "0001", date, 7));
  ASSERT_TRUE(Await([&] { return QFile::exists(disk_ + "/held"); })) << "the WAL was never synced";
  // A bounded look: nothing may come while the disk holds the sync.
  EXPECT_FALSE(a->ReadAnswer(300)) << "answered before the disk had the commit";

  // The write lock is free meanwhile: the next clerk's save is written, and read by others,
  // while the first one's fsync is still under way.
  b->SendRaw(SaveLine(1, "0002", date, 9));
  EXPECT_TRUE(Await([&] { return Count(*reader, "0002", date) == QJsonValue(9.0); }))
      << "the second save waited for the first one's fsync";
  EXPECT_FALSE(b->ReadAnswer(100)) << "answered before the disk had the commit";

  Set("hold", false);
  for (RpcClient* c : {a.get(), b.get()}) {
    const std::optional<QJsonObject> answer = c->ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->value("result").toObject().value("ok").toBool()) << QJsonDocument(*answer).toJson().toStdString();
  }
  EXPECT_EQ(Count(*reader, "0001", date), QJsonValue(7.0));
}

TEST_P(DiskSync, AnFsyncTheDiskRefusesLeavesNoSaveAnsweredAsStored) {
  auto a = NewClient();
  const QDate date = today_.addDays(3);
  Set("fail", true);
  const auto expectRefused = [&](int id, const QString& dieta) {
    a->SendRaw(SaveLine(id, dieta, date, 5));
    const std::optional<QJsonObject> answer = a->ReadAnswer();
    ASSERT_TRUE(answer);
    const QJsonObject envelope = answer->value("result").toObject();
    EXPECT_FALSE(envelope.value("ok").toBool());
    EXPECT_TRUE(envelope.value("error").toString().contains("não confirmou a gravação")) << envelope.value("error").toString().toStdString();
  };
  expectRefused(1, "0001");
  // What the disk dropped cannot be told: no later save is trusted to it either.
  Set("fail", false);
  expectRefused(2, "0002");
  // Reads go on.
  EXPECT_TRUE(Count(*a, "0003", date).isNull());
  EXPECT_TRUE(Await([&] { return LogText(LogPath()).contains("fsync of the WAL failed"); }));
}

INSTANTIATE_TEST_SUITE_P(Backends, DiskSync, testing::Values(Backend::SQLite), BackendName);

}  // namespace

#include "tests/ger/pgcluster.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <memory>

namespace {

const QString kScript = QStringLiteral(KVR_SOURCE_DIR "/scripts/pg-test-server.sh");

class Cluster {
 public:
  Cluster() {
    if (!dir_.isValid()) {
      why_ = "no temporary folder";
      return;
    }
    // The cluster may run as another user (postgres, under root), who must reach the folder.
    QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                           QFileDevice::ExeOther);
    QProcess p;
    p.start("bash", {kScript, "start", dir_.filePath("pg")});
    if (!p.waitForFinished(180000) || p.exitCode() != 0) {
      notInstalled_ = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 3;
      why_ = QString::fromUtf8(p.readAllStandardError()).trimmed();
      if (why_.isEmpty()) why_ = "pg-test-server.sh failed";
      return;
    }
    url_ = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  }
  ~Cluster() {
    if (!url_.isEmpty()) QProcess::execute("bash", {kScript, "stop", dir_.filePath("pg")});
  }

  QTemporaryDir dir_;
  QString url_, why_;
  bool notInstalled_ = false;
};

}  // namespace

QString TestPostgresUrl(QString* why, bool* notInstalled) {
  const QString fromEnv = qEnvironmentVariable("KVR_TEST_PG_URL");
  if (notInstalled) *notInstalled = false;
  if (!fromEnv.isEmpty()) return fromEnv;
  static std::unique_ptr<Cluster> cluster;
  if (!cluster) {
    cluster = std::make_unique<Cluster>();
    // Stopped while the application object still exists (QProcess needs it).
    qAddPostRoutine([] { cluster.reset(); });
  }
  if (why) *why = cluster->why_;
  if (notInstalled) *notInstalled = cluster->notInstalled_;
  return cluster->url_;
}

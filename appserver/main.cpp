// kvr-appserver: hosts the remote object "Kvr21500.rdmEfeFatHosp".

#include <QCoreApplication>
#include <QSocketNotifier>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>
#include <cstdio>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include "appserver/calllog.h"
#include "appserver/commands.h"
#include "appserver/database.h"
#include "appserver/demo.h"
#include "appserver/options.h"
#include "appserver/rdmefefathosp.h"
#include "appserver/rpcserver.h"

using namespace appserver;

namespace {

int signalPipe[2] = {-1, -1};
constexpr int kStopBound = 40;  // seconds; the peers that take no answers are cut off after 10

void onSignal(int signal) {
  const char c = char(signal);
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
}

int Fail(const QString& message) {
  std::fprintf(stderr, "kvr-appserver: %s\n", message.toLocal8Bit().constData());
  return 2;
}

// Creates the schema (and the demo data) on a connection of the main thread.
bool PrepareDatabase(const DatabaseConfig& config, bool demo, QString& error) {
  try {
    Db db(config, QStringLiteral("kvr-setup"));
    CreateSchema(db);
    if (demo) {
      if (LoadDemoData(db, QDate::currentDate()))
        calllog::Line(QStringLiteral("demo data loaded"));
      else
        calllog::Line(QStringLiteral("demo data not loaded: the database is not empty"));
    }
    return true;
  } catch (const EDbFailure& e) {
    error = e.Detail();
    return false;
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  // Qt's own event dispatcher is lighter than the GLib one, and a server needs nothing of GLib.
  if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("kvr"));
  QCoreApplication::setApplicationName(QStringLiteral("kvr-appserver"));
  std::signal(SIGPIPE, SIG_IGN);
  // A file size limit makes a write fail (the log counts the lines lost) instead of killing.
  std::signal(SIGXFSZ, SIG_IGN);
  // Large buffers are mapped of their own, so that memory given back leaves the process.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // The database and the log hold the billing data: readable by their owner only.
  ::umask(077);

  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() > 1)
    if (const Command* command = FindCommand(arguments.at(1))) return command->run(arguments.mid(2));

  ServerOptions options;
  QString error;
  if (!ParseServerOptions(arguments, options, error)) return Fail(error);
  DatabaseConfig database;
  if (!ParseDatabaseUrl(options.databaseUrl, database, error)) return Fail(error);
  if (!calllog::Open(options.logFile, error)) return Fail(QStringLiteral("--log-file: ") + error);

  calllog::Line(QStringLiteral("database %1").arg(database.Describe()));
  if (!database.password.isEmpty())
    calllog::Line(QStringLiteral("warning: a password in --database is visible to every local user; "
                                 "give it in PGPASSFILE or PGPASSWORD instead"));
  if (!PrepareDatabase(database, options.demo, error))
    return Fail(QStringLiteral("cannot open the database %1: %2").arg(database.Describe(), error));

  if (::pipe(signalPipe) != 0) return Fail(QStringLiteral("cannot create the signal pipe"));
  QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);

  auto server = std::make_unique<RpcServer>(options, database, QList<RemoteObject>{MakeRdmEfeFatHosp()});
  if (!server->Listen(error)) return Fail(QStringLiteral("cannot listen on %1:%2: %3").arg(options.host).arg(options.port).arg(error));
  QObject::connect(&notifier, &QSocketNotifier::activated, server.get(), [&] {
    char c = 0;
    if (::read(signalPipe[0], &c, 1) == 1 && c == SIGHUP) {
      // logrotate moved the file: new lines go to a new one at the same path.
      QString failure;
      if (calllog::Reopen(failure)) calllog::Line(QStringLiteral("log file reopened"));
      else calllog::Line(QStringLiteral("log file not reopened: %1").arg(failure));
      return;
    }
    server->Stop();
    // A call that never ends (a database that does not answer) must not hold the stop
    // forever: nothing unanswered was acknowledged, so the process may go.
    static std::once_flag watchdog;
    std::call_once(watchdog, [] {
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(kStopBound));
        calllog::Line(QStringLiteral("stop took longer than %1 s: exiting with calls under way").arg(kStopBound));
        std::_Exit(1);
      }).detach();
    });
  });
  QObject::connect(server.get(), &RpcServer::Stopped, &app, [] { QCoreApplication::exit(0); });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);

  calllog::Line(QStringLiteral("listening on %1: %2 workers, at most %3 connections")
                    .arg(server->Address())
                    .arg(WorkerCount(options))
                    .arg(server->MaxConnections()));
  std::printf("listening on %s\n", server->Address().toUtf8().constData());
  std::fflush(stdout);

  const int rc = QCoreApplication::exec();
  server.reset();
  calllog::Line(QStringLiteral("stopped"));
  return rc;
}

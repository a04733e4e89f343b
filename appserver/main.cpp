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
#include "appserver/signin.h"
#include "appserver/users.h"
#include "appserver/tls.h"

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

// The workers' connections count against the cluster's slots: said at the start, and
// warned about when they cannot all be had.
void ReportConnections(Db& db, int pool, int signIn) {
  Query& q = db.Exec(QStringLiteral(
      "SELECT current_setting('max_connections')::int, current_setting('superuser_reserved_connections')::int,"
      " (SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'),"
      " (SELECT rolsuper FROM pg_roles WHERE rolname = current_user)"));
  if (!q.next()) return;
  const int max = q.value(0).toInt(), reserved = q.value(1).toInt();
  const int used = q.value(2).toInt() - 1;  // this connection closes before serving
  const int free = max - (q.value(3).toBool() ? 0 : reserved) - used;
  db.FinishUsed();
  calllog::Line(QStringLiteral("database connections: up to %1 (PostgreSQL's max_connections %2, %3 in use by others)")
                    .arg(pool)
                    .arg(max)
                    .arg(used) +
                QStringLiteral(", and %1 of the sign-in threads").arg(signIn));
  if (pool + signIn > free)
    calllog::Line(QStringLiteral("warning: only %1 of PostgreSQL's connections are free for the %2 of --db-connections and the %3 "
                                 "of --sign-in-threads; calls will be refused when more are needed: lower --db-connections or "
                                 "raise max_connections")
                      .arg(free)
                      .arg(pool)
                      .arg(signIn));
}

// Creates the schema (and the demo data) on a connection of the main thread.
bool PrepareDatabase(const DatabaseConfig& config, const ServerOptions& options, QString& error) {
  const bool demo = options.demo;
  const bool pg = config.kind == DbKind::PostgreSQL;
  try {
    Db db(config, QStringLiteral("kvr-setup"));
    bool fresh = false;
    if (pg) {
      Query& q = db.Exec(QStringLiteral("SELECT to_regclass('efeclifatpah') IS NULL"));
      fresh = q.next() && q.value(0).toBool();
      db.FinishUsed();
    }
    CreateSchema(db);
    if (pg) ReportConnections(db, DbConnectionCount(options, config.kind), SignInThreadCount(options));
    bool loaded = false;
    if (demo) {
      loaded = LoadDemoData(db, QDate::currentDate());
      if (loaded)
        calllog::Line(QStringLiteral("demo data loaded"));
      else
        calllog::Line(QStringLiteral("demo data not loaded: the database is not empty"));
      // Only into a database without users: a known password must never reach a real site's.
      if (!AnyUser(db)) {
        QStringList branches;
        Query& q = db.Exec(QStringLiteral("SELECT CDFILIAL FROM FILIAL ORDER BY CDFILIAL"));
        while (q.next()) branches << q.text(0);
        db.FinishUsed();
        AddUser(db, QStringLiteral("demo"), HashPassword(QByteArrayLiteral("demo")), branches);
        calllog::Line(QStringLiteral("warning: demo user \"demo\" created with the password \"demo\" and branches %1")
                          .arg(branches.join(QLatin1Char(','))));
      }
    }
    // Statistics of new tables, for the planner's first plans: autovacuum may take minutes.
    if (pg && (fresh || loaded))
      db.Exec(QStringLiteral("ANALYZE FILIAL, CLIENTE, FILICLIE, SERVFILI, DIETPAD, SERVDIET, APURACFAT, EFECLIFATPAH"));
    return true;
  } catch (const EDbFailure& e) {
    error = e.Detail();
    return false;
  } catch (const Exception& e) {
    error = e.Message();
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

  if (!InitPasswords()) return Fail(QStringLiteral("libsodium cannot be initialised"));
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() > 1)
    if (const Command* command = FindCommand(arguments.at(1))) return command->run(arguments.mid(2));

  ServerOptions options;
  QString error;
  if (!ParseServerOptions(arguments, options, error)) return Fail(error);
  DatabaseConfig database;
  if (!ParseDatabaseUrl(options.databaseUrl, database, error)) return Fail(error);
  if (!calllog::Open(options.logFile, error)) return Fail(QStringLiteral("--log-file: ") + error);
  std::unique_ptr<TlsContext> tls;
  if (!options.tlsCert.isEmpty() && !(tls = TlsContext::Load(options.tlsCert, options.tlsKey, error))) return Fail(error);

  calllog::Line(QStringLiteral("database %1").arg(database.Describe()));
  if (!database.password.isEmpty())
    calllog::Line(QStringLiteral("warning: a password in --database is visible to every local user; "
                                 "give it in PGPASSFILE or PGPASSWORD instead"));
  if (!PrepareDatabase(database, options, error))
    return Fail(QStringLiteral("cannot open the database %1: %2").arg(database.Describe(), error));

  if (::pipe(signalPipe) != 0) return Fail(QStringLiteral("cannot create the signal pipe"));
  QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);

  auto server = std::make_unique<RpcServer>(options, database, QList<RemoteObject>{MakeRdmEfeFatHosp()});
  if (tls) {
    calllog::Line(QStringLiteral("TLS 1.2 and newer, %1").arg(tls->Summary()));
    if (tls->Expired()) calllog::Line(QStringLiteral("warning: the certificate of --tls-cert is not valid now: clients will refuse it"));
    server->UseTls(std::move(tls));
  } else if (!IsLoopback(options.host)) {
    calllog::Line(QStringLiteral("warning: serving plain text on %1 (--allow-plaintext): anyone on the network can read and "
                                 "change the traffic, passwords included")
                      .arg(options.host));
  }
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

  calllog::Line(QStringLiteral("listening on %1: %2 workers, %3 database connections, at most %4 connections")
                    .arg(server->Address())
                    .arg(WorkerCount(options))
                    .arg(DbConnectionCount(options, database.kind))
                    .arg(server->MaxConnections()));
  std::printf("listening on %s\n", server->Address().toUtf8().constData());
  std::fflush(stdout);

  const int rc = QCoreApplication::exec();
  server.reset();
  calllog::Line(QStringLiteral("stopped"));
  return rc;
}

/*
 * Turns the command line into a filled ServerOptions and settles the counts that were left at 0.
 * ParseServerOptions registers the options, parses the arguments, and then checks and stores the
 * values in stages: the listening address, the certificate pair, the rule on plain text, and last
 * the plain numbers. The first bad value ends it with a message in error; nothing is printed here
 * and the process is not ended. WorkerCount and DbConnectionCount read the finished struct
 * afterwards, the second building on the first, so a change of the worker default moves the
 * connection default too.
 */
#include "appserver/options.h"

#include <QCommandLineParser>
#include <QThread>
#include <algorithm>

#include "appserver/database.h"

namespace appserver {

// Only "localhost" in exactly this spelling and literal addresses can match: setAddress parses
// text and looks up no names, so any other host name gives false.
bool IsLoopback(const QString& host) {
  if (host == QLatin1String("localhost")) return true;
  QHostAddress address;
  return address.setAddress(host) && address.isLoopback();
}

// A set count is used as it is; the clamp bounds only the detected one, so 1 core gives 2 workers
// and 64 cores give 32.
int WorkerCount(const ServerOptions& options) {
  if (options.workers > 0) return options.workers;
  return std::clamp(QThread::idealThreadCount(), 2, 32);
}

// For PostgreSQL 8 workers give 32 connections, and from 16 workers on the default stays at 64, a
// cap that a set number may exceed. For the other kind a set number can only lower the count: 10
// asked for with 4 workers gives 4.
int DbConnectionCount(const ServerOptions& options, DbKind kind) {
  const int workers = WorkerCount(options);
  if (kind == DbKind::PostgreSQL) return options.dbConnections > 0 ? options.dbConnections : std::min(64, 4 * workers);
  return options.dbConnections > 0 ? std::min(options.dbConnections, workers) : workers;
}

// Fields are written as their options pass, so after a false return the struct may be partly
// filled and is not to be used. Options that are not given keep the struct's own defaults.
bool ParseServerOptions(const QStringList& arguments, ServerOptions& options, QString& error) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Application server of the billing suite."));
  parser.addHelpOption();
  // An option with a third argument takes a value; one without it is a flag. The defaults named in
  // these descriptions are only help text: the values in force come from ServerOptions'
  // initialisers and the count functions, so both must be changed together.
  const QCommandLineOption listen(QStringLiteral("listen"), QStringLiteral("Address to listen on (default 127.0.0.1:8211; port 0 takes a free port)."),
                                  QStringLiteral("HOST:PORT"));
  const QCommandLineOption database(QStringLiteral("database"),
                                    QStringLiteral("sqlite:PATH or postgresql://user@host:port/dbname (the password in PGPASSFILE or PGPASSWORD)."),
                                    QStringLiteral("URL"));
  const QCommandLineOption demo(QStringLiteral("demo"), QStringLiteral("Load the demo data into an empty database."));
  const QCommandLineOption maxMessage(QStringLiteral("max-message"), QStringLiteral("Largest message accepted, in bytes (default 64 MiB)."),
                                      QStringLiteral("BYTES"));
  const QCommandLineOption logFile(QStringLiteral("log-file"), QStringLiteral("Write the call log there instead of standard error."),
                                   QStringLiteral("PATH"));
  const QCommandLineOption workers(QStringLiteral("workers"), QStringLiteral("Threads serving the connections, and on SQLite running their calls (default: the cores, 2 to 32)."),
                                   QStringLiteral("N"));
  const QCommandLineOption dbConnections(
      QStringLiteral("db-connections"),
      QStringLiteral("Database connections at most (SQLite: one per worker; PostgreSQL: 4 per worker, up to 64); count them against PostgreSQL's max_connections."),
      QStringLiteral("N"));
  const QCommandLineOption maxConnections(QStringLiteral("max-connections"), QStringLiteral("Connections served at once (default 1000); more are refused."),
                                          QStringLiteral("N"));
  const QCommandLineOption idleTimeout(QStringLiteral("idle-timeout"), QStringLiteral("Seconds a connection may stay without a request (default 600)."),
                                       QStringLiteral("SECONDS"));
  const QCommandLineOption messageTimeout(QStringLiteral("message-timeout"),
                                          QStringLiteral("Seconds a message may take to arrive whole, and an answer to be taken (default 30)."),
                                          QStringLiteral("SECONDS"));
  const QCommandLineOption maxUnsent(QStringLiteral("max-unsent"), QStringLiteral("Unsent answer bytes beyond which a connection is not read (default 8 MiB)."),
                                     QStringLiteral("BYTES"));
  const QCommandLineOption maxDeltaRows(QStringLiteral("max-delta-rows"), QStringLiteral("Rows one save may carry (default 10000)."),
                                        QStringLiteral("N"));
  const QCommandLineOption maxBuffered(QStringLiteral("max-buffered"),
                                       QStringLiteral("Bytes all connections' buffers may hold together (default 128 MiB)."),
                                       QStringLiteral("BYTES"));
  const QCommandLineOption maxPerAddress(QStringLiteral("max-per-address"),
                                         QStringLiteral("Connections served at once from one address (default 100)."), QStringLiteral("N"));
  const QCommandLineOption openTimeout(QStringLiteral("open-timeout"),
                                       QStringLiteral("Seconds a connection has to open its object (default 10)."), QStringLiteral("SECONDS"));
  const QCommandLineOption signInThreads(
      QStringLiteral("sign-in-threads"),
      QStringLiteral("Threads checking password hashes, each taking the hash's memory while it checks (default: a quarter of the cores, 1 to 4)."),
      QStringLiteral("N"));
  const QCommandLineOption tlsCert(QStringLiteral("tls-cert"), QStringLiteral("Serve TLS with this certificate (PEM; the chain after it)."),
                                   QStringLiteral("FILE"));
  const QCommandLineOption tlsKey(QStringLiteral("tls-key"), QStringLiteral("The certificate's private key (PEM, without passphrase)."),
                                  QStringLiteral("FILE"));
  const QCommandLineOption allowPlaintext(QStringLiteral("allow-plaintext"),
                                          QStringLiteral("Serve plain text on an address other than loopback."));
  parser.addOptions({listen, database, demo, maxMessage, logFile, workers, dbConnections, maxConnections, idleTimeout, messageTimeout,
                     maxUnsent, maxDeltaRows, maxBuffered, maxPerAddress, openTimeout, tlsCert, tlsKey, allowPlaintext,
                     signInThreads});
  // parse() reports a bad argument through its return value, where process() would print and exit
  // by itself.
  if (!parser.parse(arguments)) {
    error = parser.errorText();
    return false;
  }
  // The help text travels in error with a false return, so the caller stops before it starts
  // anything.
  if (parser.isSet(QStringLiteral("help"))) {
    error = parser.helpText();
    return false;
  }
  if (!parser.positionalArguments().isEmpty()) {
    error = QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first());
    return false;
  }
  if (parser.isSet(listen)) {
    const QString value = parser.value(listen);
    // The last colon separates the port, as an IPv6 address has colons of its own: "[::1]:8211"
    // splits into "[::1]" and 8211, and the brackets are dropped below. With no colon, or with
    // nothing before it, ok stays false and the value is refused.
    const int colon = value.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const uint port = colon > 0 ? value.mid(colon + 1).toUInt(&ok) : 0;
    QString host = colon > 0 ? value.left(colon) : QString();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
    // The port is checked while still a uint, since the cast to quint16 below would turn 65537
    // into 1.
    if (!ok || port > 65535 || host.isEmpty()) {
      error = QStringLiteral("--listen wants HOST:PORT, got '%1'").arg(value);
      return false;
    }
    options.host = host;
    options.port = static_cast<quint16>(port);
  }
  if (parser.isSet(database)) options.databaseUrl = parser.value(database);
  options.demo = parser.isSet(demo);
  if (parser.isSet(maxMessage)) {
    bool ok = false;
    // Unlike the numbers at the end, this one has only a lower limit, besides what fits in a
    // qint64.
    const qint64 value = parser.value(maxMessage).toLongLong(&ok);
    if (!ok || value < 1024) {
      error = QStringLiteral("--max-message wants a number of bytes of at least 1024");
      return false;
    }
    options.maxMessage = value;
  }
  if (parser.isSet(logFile)) options.logFile = parser.value(logFile);
  // value() gives an empty string for an option that was not set, so from here on an empty tlsCert
  // means no TLS.
  options.tlsCert = parser.value(tlsCert);
  options.tlsKey = parser.value(tlsKey);
  options.allowPlaintext = parser.isSet(allowPlaintext);
  if (options.tlsCert.isEmpty() != options.tlsKey.isEmpty()) {
    error = QStringLiteral("--tls-cert and --tls-key go together");
    return false;
  }
  QHostAddress address;
  if (options.tlsCert.isEmpty() && !options.allowPlaintext && address.setAddress(options.host) && !address.isLoopback()) {
    error = QStringLiteral("refusing to listen on %1 without TLS: on the network anyone could read and change the traffic. "
                           "Give --tls-cert and --tls-key, or --allow-plaintext to serve plain text anyway")
                .arg(options.host);
    return false;
  }
  // Reads one optional number into out; an option not given counts as success and leaves out
  // alone. The value is parsed and compared as 64 bits before the cast, so a number too big for an
  // int is refused, not cut down. Each max passed in must therefore fit the type of its field.
  const auto number = [&](const QCommandLineOption& option, qint64 min, qint64 max, auto& out) {
    if (!parser.isSet(option)) return true;
    bool ok = false;
    const qint64 value = parser.value(option).toLongLong(&ok);
    if (!ok || value < min || value > max) {
      error = QStringLiteral("--%1 wants a number from %2 to %3").arg(option.names().first()).arg(min).arg(max);
      return false;
    }
    out = static_cast<std::remove_reference_t<decltype(out)>>(value);
    return true;
  };
  // The && chain stops at the first failure, so error names the first bad option in this order. A
  // minimum of 1 keeps 0 out of workers, dbConnections and signInThreads, where it stands for "not
  // set": the default is had by leaving the option out, and "--workers 0" is an error. The limits
  // of 1LL << 40 go to qint64 fields only.
  return number(workers, 1, 64, options.workers) && number(dbConnections, 1, 1024, options.dbConnections) &&
         number(maxConnections, 1, 1000000, options.maxConnections) &&
         number(idleTimeout, 1, 86400 * 7, options.idleTimeout) && number(messageTimeout, 1, 86400, options.messageTimeout) &&
         number(maxUnsent, 1024, 1LL << 40, options.maxUnsent) && number(maxDeltaRows, 1, 100000000, options.maxDeltaRows) &&
         number(maxBuffered, 65536, 1LL << 40, options.maxBuffered) &&
         number(maxPerAddress, 1, 1000000, options.maxPerAddress) && number(openTimeout, 1, 86400, options.openTimeout) &&
         number(signInThreads, 1, 64, options.signInThreads);
}

}  // namespace appserver

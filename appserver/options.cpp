#include "appserver/options.h"

#include <QCommandLineParser>

bool ParseServerOptions(const QStringList& arguments, ServerOptions& options, QString& error) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Application server of the billing suite."));
  parser.addHelpOption();
  const QCommandLineOption listen(QStringLiteral("listen"), QStringLiteral("Address to listen on (default 127.0.0.1:8211; port 0 takes a free port)."),
                                  QStringLiteral("HOST:PORT"));
  const QCommandLineOption database(QStringLiteral("database"),
                                    QStringLiteral("sqlite:PATH or postgresql://user:password@host:port/dbname."),
                                    QStringLiteral("URL"));
  const QCommandLineOption demo(QStringLiteral("demo"), QStringLiteral("Load the demo data into an empty database."));
  const QCommandLineOption maxMessage(QStringLiteral("max-message"), QStringLiteral("Largest message accepted, in bytes (default 64 MiB)."),
                                      QStringLiteral("BYTES"));
  const QCommandLineOption logFile(QStringLiteral("log-file"), QStringLiteral("Write the call log there instead of standard error."),
                                   QStringLiteral("PATH"));
  parser.addOptions({listen, database, demo, maxMessage, logFile});
  if (!parser.parse(arguments)) {
    error = parser.errorText();
    return false;
  }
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
    const int colon = value.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const uint port = colon > 0 ? value.mid(colon + 1).toUInt(&ok) : 0;
    QString host = colon > 0 ? value.left(colon) : QString();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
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
    const qint64 value = parser.value(maxMessage).toLongLong(&ok);
    if (!ok || value < 1024) {
      error = QStringLiteral("--max-message wants a number of bytes of at least 1024");
      return false;
    }
    options.maxMessage = value;
  }
  if (parser.isSet(logFile)) options.logFile = parser.value(logFile);
  return true;
}

#pragma once
// Command line of kvr-appserver.

#include <QHostAddress>
#include <QString>
#include <QStringList>

struct ServerOptions {
  QString host = QStringLiteral("127.0.0.1");
  quint16 port = 8211;
  QString databaseUrl;  // empty: the default SQLite file
  bool demo = false;
  qint64 maxMessage = 64LL * 1024 * 1024;
  QString logFile;      // empty: standard error
};

// Fills options from the arguments (argv[0] first); returns false with a message on error.
bool ParseServerOptions(const QStringList& arguments, ServerOptions& options, QString& error);

#pragma once
// Command line of kvr-appserver.

#include <QHostAddress>
#include <QString>
#include <QStringList>

namespace appserver {

enum class DbKind;

struct ServerOptions {
  QString host = QStringLiteral("127.0.0.1");
  quint16 port = 8211;
  QString databaseUrl;  // empty: the default SQLite file
  bool demo = false;
  qint64 maxMessage = 64LL * 1024 * 1024;
  QString logFile;      // empty: standard error
  int workers = 0;             // threads running calls; 0: the cores
  int dbConnections = 0;       // the database connections at most; 0: the default (DbConnectionCount)
  int maxConnections = 1000;   // lowered to what the open-file limit allows
  int idleTimeout = 600;       // seconds a connection may stay without a request
  int messageTimeout = 30;     // seconds a message may take to arrive whole, an answer to be taken
  qint64 maxUnsent = 8LL * 1024 * 1024;  // unsent answers beyond which a connection is not read
  int maxDeltaRows = 10000;    // rows of one save
  qint64 maxBuffered = 128LL * 1024 * 1024;  // bytes all connections' buffers may hold together
  int maxPerAddress = 100;     // connections from one peer address
  int openTimeout = 10;        // seconds a connection has to open its object
  int signInThreads = 0;       // threads checking password hashes; 0: a quarter of the cores, 1 to 4
  QString tlsCert, tlsKey;     // PEM files; both or neither
  bool allowPlaintext = false; // plain text on an address other than loopback
};

// Loopback addresses (and "localhost"), where plain text is served without --allow-plaintext.
bool IsLoopback(const QString& host);

// Threads that serve the connections (and on SQLite run their calls): the cores, 2 to 32.
int WorkerCount(const ServerOptions& options);

// The database connections a server holds at most. SQLite: one per worker, or fewer when set.
// PostgreSQL: its database threads', as set, else 4 per worker up to 64.
int DbConnectionCount(const ServerOptions& options, DbKind kind);

// Fills options from the arguments (argv[0] first); returns false with a message on error.
bool ParseServerOptions(const QStringList& arguments, ServerOptions& options, QString& error);

}  // namespace appserver

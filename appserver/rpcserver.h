#pragma once
// The TCP side of the server. The main thread accepts; each connection is handed to one of
// a fixed set of worker threads (worker_p.h), so that threads and database connections stay
// bounded however many clients connect. On SQLite a worker runs its connections' calls
// itself, one at a time, on its own database connection (no hand-over between threads on
// the way of a call); on PostgreSQL it hands them to the database threads (dbthreads.h). A graceful
// stop lets the call under way on every connection finish and be answered.

#include <QList>
#include <QObject>
#include <QString>
#include <memory>

#include "appserver/database.h"
#include "appserver/options.h"
#include "appserver/remoteobject.h"

namespace appserver {

class TlsContext;
namespace Internal {
class ServerCore;
}

class RpcServer : public QObject {
  Q_OBJECT
 public:
  RpcServer(const ServerOptions& options, const DatabaseConfig& database, QList<RemoteObject> objects);
  ~RpcServer() override;

  // Before Listen: every connection then speaks TLS.
  void UseTls(std::unique_ptr<const TlsContext> tls);
  bool Listen(QString& error);
  QString Address() const;  // HOST:PORT actually bound
  int MaxConnections() const;
  void Stop();  // Stopped once every connection has had its answers and closed

 Q_SIGNALS:
  void Stopped();

 private:
  std::unique_ptr<Internal::ServerCore> core_;
};

}  // namespace appserver

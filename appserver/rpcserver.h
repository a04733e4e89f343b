#pragma once
// The TCP side of the server. The main thread accepts; each connection is handed to one of
// a fixed set of worker threads (worker.h), so that threads and database connections stay
// bounded however many clients connect. On SQLite a worker runs its connections' calls
// itself, one at a time, on its own database connection (no hand-over between threads on
// the way of a call); on PostgreSQL it hands them to the database threads (dbthreads.h). A graceful
// stop lets the call under way on every connection finish and be answered.

#include <QHash>
#include <QObject>
#include <QTcpServer>
#include <QTimer>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "appserver/database.h"
#include "appserver/options.h"
#include "appserver/remoteobject.h"
#include "appserver/worker.h"

namespace appserver {

class DbThreads;
class SaveWriter;

// Hands accepted sockets over as descriptors, so that a refusal costs no socket object.
class Listener : public QTcpServer {
  Q_OBJECT
 Q_SIGNALS:
  void Accepted(qintptr descriptor);

 protected:
  void incomingConnection(qintptr descriptor) override { Q_EMIT Accepted(descriptor); }
};

class RpcServer : public QObject, public WorkerHost {
  Q_OBJECT
 public:
  RpcServer(const ServerOptions& options, const DatabaseConfig& database, QList<RemoteObject> objects);
  ~RpcServer() override;

  // Before Listen: every connection then speaks TLS.
  void UseTls(std::unique_ptr<const TlsContext> tls);
  const TlsContext* Tls() const override { return tls_.get(); }
  bool Listen(QString& error);
  QString Address() const;  // HOST:PORT actually bound
  int MaxConnections() const { return maxConnections_; }
  void Stop();
  bool Stopping() const override { return stopping_.load(); }
  const ServerContext& Context() const override { return *context_; }
  SaveWriter* Writer() override { return writer_.get(); }
  DbThreads* Calls() override { return calls_.get(); }
  SignInService& SignIns() override { return *signIns_; }
  void ConnectionClosed(quint64 id) override;
  BufferBudget& Buffers() override { return buffers_; }

 Q_SIGNALS:
  void Stopped();

 private:
  void onAccepted(qintptr descriptor);
  void checkStopped();

  std::shared_ptr<const ServerContext> context_;
  std::unique_ptr<const TlsContext> tls_;
  Listener listener_;
  std::unique_ptr<SaveWriter> writer_;
  std::unique_ptr<DbThreads> calls_;
  std::unique_ptr<SignInService> signIns_;
  std::vector<std::unique_ptr<WorkerThread>> threads_;
  std::atomic<int> open_{0};
  BufferBudget buffers_;
  std::mutex addressesMutex_;
  QHash<QString, int> perAddress_;     // connections open from each address
  QHash<quint64, QString> addressOf_;  // the address of each connection open
  quint64 nextId_ = 1;
  size_t nextWorker_ = 0;
  int maxConnections_ = 0;
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;
  QTimer stopTimeout_;
};

}  // namespace appserver

#pragma once
// The TCP side of the server. Each connection gets a thread of its own with its own
// database connection: calls of different connections run concurrently, the calls of one
// connection in the order received. A graceful stop lets the call under way on every
// connection finish and be answered.

#include <QHash>
#include <QObject>
#include <QTcpServer>
#include <QTimer>
#include <memory>

#include "appserver/database.h"
#include "appserver/options.h"
#include "appserver/remoteobject.h"

class QThread;
class Connection;

// Hands accepted sockets over as descriptors, so that each is opened in its own thread.
class Listener : public QTcpServer {
  Q_OBJECT
 Q_SIGNALS:
  void Accepted(qintptr descriptor);

 protected:
  void incomingConnection(qintptr descriptor) override { Q_EMIT Accepted(descriptor); }
};

// What every connection shares, read-only.
struct ServerContext {
  ServerOptions options;
  DatabaseConfig database;
  QList<RemoteObject> objects;
};

class RpcServer : public QObject {
  Q_OBJECT
 public:
  RpcServer(const ServerOptions& options, const DatabaseConfig& database, QList<RemoteObject> objects);
  ~RpcServer() override;

  bool Listen(QString& error);
  QString Address() const;  // HOST:PORT actually bound
  void Stop();

 Q_SIGNALS:
  void Stopped();

 private:
  void onAccepted(qintptr descriptor);
  void onFinished(quint64 id);
  void checkStopped();

  std::shared_ptr<const ServerContext> context_;
  Listener listener_;
  struct Worker {
    QThread* thread = nullptr;
    Connection* connection = nullptr;
  };
  QHash<quint64, Worker> workers_;
  quint64 nextId_ = 1;
  bool stopping_ = false, stopped_ = false;
  QTimer stopTimeout_;
};

// One client connection, living in its own thread.
class Connection : public QObject {
  Q_OBJECT
 public:
  Connection(quint64 id, qintptr descriptor, std::shared_ptr<const ServerContext> context);
  ~Connection() override;

 public Q_SLOTS:
  void Start();  // in the connection's thread
  void Stop();   // answers nothing more, closes once the answers written are sent
  void Abort();

 private:
  void onReadyRead();
  void closeAfterWrites();
  void finish();

  quint64 id_;
  qintptr descriptor_;
  std::shared_ptr<const ServerContext> context_;
  class QTcpSocket* socket_ = nullptr;
  QByteArray buffer_;
  qsizetype scanFrom_ = 0;
  const RemoteObject* opened_ = nullptr;
  bool closing_ = false, finished_ = false;
};

#pragma once
// The TCP side of the server: frames JSON lines, runs each call on a worker thread with
// that thread's own database connection, answers the calls of a connection in order,
// and stops gracefully (calls under way finish and are answered).

#include <QHash>
#include <QObject>
#include <QQueue>
#include <QTcpServer>
#include <QThreadPool>
#include <QTimer>
#include <memory>

#include "appserver/database.h"
#include "appserver/options.h"
#include "appserver/remoteobject.h"

class QTcpSocket;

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
  struct Session;
  struct Item {
    QByteArray line;
    bool oversized = false;
  };
  struct Conn {
    quint64 id = 0;
    QTcpSocket* socket = nullptr;
    QByteArray buffer;
    qsizetype scanFrom = 0;
    QQueue<Item> queue;
    bool busy = false;
    bool closing = false;
    std::shared_ptr<Session> session;
  };

  void onNewConnection();
  void onReadyRead(quint64 id);
  void onDisconnected(quint64 id);
  void startNext(Conn& conn);
  void onDone(quint64 id, const QByteArray& response);
  void checkStopped();

  ServerOptions options_;
  std::shared_ptr<const DatabaseConfig> database_;
  std::shared_ptr<const QList<RemoteObject>> objects_;
  QTcpServer server_;
  QThreadPool pool_;
  QHash<quint64, Conn> conns_;
  quint64 nextId_ = 1;
  int inFlight_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
  QTimer stopTimeout_;
};

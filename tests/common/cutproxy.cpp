/*
 * Relays bytes both ways between loopback clients and one upstream port, pairing each accepted
 * client with a socket to the server. The sockets live on a worker thread with its own event loop;
 * the test's thread arms a cut and reads the count through a mutex-guarded Shared.
 */
#include "tests/common/cutproxy.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <future>
#include <mutex>

struct TCutProxy::Shared {
  std::mutex mutex;
  QByteArray needle;
  int cuts = 0;
};

class TCutProxy::Thread : public QThread {
 public:
  Thread(std::shared_ptr<Shared> shared, quint16 upstream) : shared_(std::move(shared)), upstream_(upstream) {}
  // Blocks until run has tried to listen; 0 means that it failed.
  quint16 start() {
    QThread::start();
    return ready_.get_future().get();
  }

 protected:
  void run() override {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
      ready_.set_value(0);
      return;
    }
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
      while (QTcpSocket* client = server.nextPendingConnection()) {
        // A child of the client socket, so both go together.
        auto* up = new QTcpSocket(client);
        auto losing = std::make_shared<bool>(false);  // this connection's next answer is lost
        up->connectToHost(QHostAddress::LocalHost, upstream_);
        QObject::connect(client, &QTcpSocket::readyRead, up, [this, client, up, losing] {
          const QByteArray bytes = client->readAll();
          {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->needle.isEmpty() && bytes.contains(shared_->needle)) {
              // Clearing the text disarms the proxy, so one arming costs one answer.
              shared_->needle.clear();
              *losing = true;
            }
          }
          // The marked request is forwarded too: the server carries it out and only the answer is
          // lost.
          up->write(bytes);
        });
        QObject::connect(up, &QTcpSocket::readyRead, client, [this, client, up, losing] {
          const QByteArray bytes = up->readAll();
          if (*losing) {
            {
              std::lock_guard lock(shared_->mutex);
              // Counted before the cut, so a client that notices the loss already finds it in
              // Cuts().
              ++shared_->cuts;
            }
            client->abort();
            client->deleteLater();
            return;
          }
          client->write(bytes);
        });
        QObject::connect(up, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        QObject::connect(client, &QTcpSocket::disconnected, client, [client] { client->deleteLater(); });
      }
    });
    ready_.set_value(server.serverPort());
    exec();
  }

 private:
  std::shared_ptr<Shared> shared_;
  quint16 upstream_;
  std::promise<quint16> ready_;
};

TCutProxy::TCutProxy(quint16 upstream) : shared_(std::make_shared<Shared>()) {
  thread_ = std::make_unique<Thread>(shared_, upstream);
  port_ = thread_->start();
}

TCutProxy::~TCutProxy() {
  // The event loop must end and the thread finish before the QThread object is destroyed.
  thread_->quit();
  thread_->wait();
}

void TCutProxy::CutAnswerTo(const QByteArray& needle) {
  std::lock_guard lock(shared_->mutex);
  shared_->needle = needle;
}

int TCutProxy::Cuts() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->cuts;
}

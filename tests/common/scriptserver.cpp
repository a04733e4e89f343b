/*
 * Plays a JSON-RPC server for client tests, with one JSON text per line and the answers supplied
 * by the test. A worker thread owns the listener, plain or TLS, and the sockets; its serve method
 * cuts the incoming bytes into lines, records each request, asks for a reply and writes it in the
 * form the reply's kind demands. The public methods run on the test's thread and reach the script
 * and the records through Shared.
 */
#include "tests/common/scriptserver.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <future>
#include <optional>

// The constructors set handler and tls before the thread starts and nothing changes them later, so
// they are read without the mutex. The other members are used by both threads and need it.
struct ScriptServer::Shared {
  Handler handler;
  std::mutex mutex;
  std::optional<ScriptReply> openReply;
  Handler openHandler;
  std::optional<Tls> tls;
  QStringList handshakeFailures;
  QList<QJsonObject> requests;
  int connections = 0;
};

class ScriptServer::Thread : public QThread {
 public:
  Thread(std::shared_ptr<Shared> shared, quint16 port) : shared_(std::move(shared)), port_(port) {}

  // Waits for run to report its port, or 0 for a failure. An early return in run must therefore
  // set the promise first, or this call would hang.
  quint16 start() {
    QThread::start();
    return ready_.get_future().get();
  }

 protected:
  void run() override {
    std::unique_ptr<QTcpServer> owned;
    if (shared_->tls) {
      auto ssl = std::make_unique<QSslServer>();
      QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
      QFile certFile(shared_->tls->certificateFile), keyFile(shared_->tls->keyFile);
      if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        ready_.set_value(0);
        return;
      }
      const QList<QSslCertificate> chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
      // The key is read as an EC key in PEM form, so the test's key file has to be of that kind.
      const QSslKey key(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
      // Unreadable PEM text gives an empty list or a null key rather than an error, so both are
      // checked here.
      if (chain.isEmpty() || key.isNull()) {
        ready_.set_value(0);
        return;
      }
      conf.setLocalCertificateChain(chain);
      conf.setPrivateKey(key);
      conf.setProtocol(QSsl::TlsV1_2OrLater);
      conf.setPeerVerifyMode(QSslSocket::VerifyNone);
      ssl->setSslConfiguration(conf);
      // A connection whose handshake fails does not reach the pending queue, so its error is
      // recorded here and it is not counted in connections.
      QObject::connect(ssl.get(), &QSslServer::errorOccurred, ssl.get(),
                       [this](QSslSocket* socket, QAbstractSocket::SocketError) {
                         std::lock_guard lock(shared_->mutex);
                         shared_->handshakeFailures << socket->errorString();
                       });
      owned = std::move(ssl);
    } else {
      owned = std::make_unique<QTcpServer>();
    }
    QTcpServer& server = *owned;
    if (!server.listen(QHostAddress::LocalHost, port_)) {
      ready_.set_value(0);
      return;
    }
    // This signal comes once a connection is in the queue. newConnection can come while a TLS
    // handshake is still running, when there is nothing to fetch yet.
    QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, &server, [&] {
      while (QTcpSocket* socket = server.nextPendingConnection()) {
        {
          std::lock_guard lock(shared_->mutex);
          ++shared_->connections;
        }
        // Held by the handler below, so a line that is cut between two reads survives until its
        // rest arrives.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket,
                         [this, socket, buffer] { serve(*socket, *buffer); });
      }
    });
    ready_.set_value(server.serverPort());
    exec();
  }

 private:
  void serve(QTcpSocket& socket, QByteArray& buffer) {
    buffer.append(socket.readAll());
    qsizetype nl;
    // One read may hold several lines or none: with "A\nB\nC", A and B are served now and C waits
    // for its newline.
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const QByteArray line = buffer.left(nl);
      buffer.remove(0, nl + 1);
      // A line that is not a JSON object becomes an empty one; it is still recorded and reaches
      // the handler with an empty method name.
      const QJsonObject request = QJsonDocument::fromJson(line).object();
      const QString method = request.value("method").toString();
      ScriptReply reply;
      Handler openHandler;
      {
        // The lock ends before a handler is called, so a handler may itself call requests() or the
        // setters without a deadlock. That is also why openHandler is copied.
        std::lock_guard lock(shared_->mutex);
        shared_->requests.append(request);
        openHandler = shared_->openHandler;
        if (method == QLatin1String("rpc.open"))
          reply = shared_->openReply.value_or(
              ScriptReply::Result(QJsonArray{"GetPesqCliente", "GetMaiorApur"}));
      }
      // For rpc.open an open handler wins over the fixed open reply, which wins over the default
      // list of two methods. Other calls go to the main handler.
      if (method != QLatin1String("rpc.open"))
        reply = shared_->handler(method, request.value("params").toArray());
      else if (openHandler)
        reply = openHandler(method, request.value("params").toArray());
      if (reply.stale != ScriptReply::Stale::None) {
        // The late answer goes out ahead of the real one, under the preceding id: a request with
        // id 7 first gets an answer for 6.
        const qint64 old = request.value("id").toInteger() - 1;
        socket.write(R"({"jsonrpc":"2.0","id":)" + QByteArray::number(old) +
                     R"(,"result":{"ok":true,"payload":"resposta atrasada"})" +
                     (reply.stale == ScriptReply::Stale::Tree ? R"(,"extra":0})" : "}") + "\n");
      }
      QJsonObject response{{"jsonrpc", "2.0"}, {"id", request.value("id")}};
      switch (reply.kind) {
        case ScriptReply::Kind::Result:
          response.insert("result", reply.result);
          break;
        case ScriptReply::Kind::Error:
          response.insert("error", QJsonObject{{"code", reply.code}, {"message", reply.message}});
          break;
        case ScriptReply::Kind::RawResult:
          // A JSON document needs an array or object at the top, so the id is wrapped and the
          // brackets are cut off again: [7] becomes 7. The raw result is inserted unparsed, so a
          // test can send text that QJsonDocument would not write.
          socket.write(R"({"jsonrpc":"2.0","id":)" +
                       QJsonDocument(QJsonArray{request.value("id")}).toJson(QJsonDocument::Compact).mid(1).chopped(1) +
                       R"(,"result":)" + reply.raw + "}\n");
          // Inside the switch this continues the while loop: it skips the common write below and
          // takes the next buffered line.
          continue;
        case ScriptReply::Kind::Raw:
          socket.write(reply.raw + '\n');
          continue;
        case ScriptReply::Kind::Silent:
          continue;
        case ScriptReply::Kind::Close:
          // Lines still in the buffer go unanswered. The abort triggers deleteLater, which takes
          // effect back in the event loop, so the socket still exists while this call returns.
          socket.abort();
          return;
      }
      socket.write(QJsonDocument(response).toJson(QJsonDocument::Compact) + '\n');
    }
  }

  std::shared_ptr<Shared> shared_;
  quint16 port_;
  std::promise<quint16> ready_;
};

ScriptServer::ScriptServer(Handler handler, quint16 port)
    : shared_(std::make_shared<Shared>()) {
  // Set before the thread starts, because a client may connect as soon as the port is open. The
  // handler runs on the server's thread, not the test's.
  shared_->handler = std::move(handler);
  thread_ = std::make_unique<Thread>(shared_, port);
  port_ = thread_->start();
}

ScriptServer::ScriptServer(Handler handler, const Tls& tls, quint16 port)
    : shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  shared_->tls = tls;
  thread_ = std::make_unique<Thread>(shared_, port);
  port_ = thread_->start();
}

ScriptServer::~ScriptServer() {
  // A handler that is still running is waited for, so what it captured must outlive this
  // destructor.
  thread_->quit();
  thread_->wait();
}

void ScriptServer::setOpenReply(const ScriptReply& reply) {
  std::lock_guard lock(shared_->mutex);
  shared_->openReply = reply;
}

QList<QJsonObject> ScriptServer::requests() const {
  std::lock_guard lock(shared_->mutex);
  // A copy, so the caller can go through it while further requests arrive.
  return shared_->requests;
}

void ScriptServer::setOpenHandler(Handler handler) {
  std::lock_guard lock(shared_->mutex);
  shared_->openHandler = std::move(handler);
}

QStringList ScriptServer::handshakeFailures() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->handshakeFailures;
}

int ScriptServer::connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->connections;
}

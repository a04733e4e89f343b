#include "appserver/rpcserver.h"

#include <QHash>
#include <QHostAddress>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "appserver/calllog.h"
#include "appserver/dbpool.h"
#include "appserver/dbthreads.h"
#include "appserver/dispatch.h"
#include "appserver/savewriter.h"
#include "appserver/signin.h"
#include "appserver/tls.h"
#include "appserver/worker_p.h"

namespace appserver {
namespace Internal {

// Hands accepted sockets over as descriptors, so that a refusal costs no socket object.
class KVR_INTERNAL Listener : public QTcpServer {
 public:
  std::function<void(qintptr descriptor)> accepted;

 protected:
  void incomingConnection(qintptr descriptor) override { accepted(descriptor); }
};

// All of the server but its Qt face: the listener, its limits and the stop, and what the
// workers are handed of it (WorkerHost), so that they see nothing else.
class KVR_INTERNAL ServerCore final : public WorkerHost {
 public:
  ServerCore(RpcServer& owner, const ServerOptions& options, const DatabaseConfig& database, QList<RemoteObject> objects);
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  void UseTls(std::unique_ptr<const TlsContext> tls);
  bool Listen(QString& error);
  QString Address() const;
  int MaxConnections() const { return maxConnections_; }
  void Stop();

  const TlsContext* Tls() const override { return tls_.get(); }
  bool Stopping() const override { return stopping_.load(); }
  const ServerContext& Context() const override { return *context_; }
  SaveWriter* Writer() override { return writer_.get(); }
  DbThreads* Calls() override { return calls_.get(); }
  SignInService& SignIns() override { return *signIns_; }
  void ConnectionClosed(quint64 id) override;
  BufferBudget& Buffers() override { return buffers_; }

 private:
  void onAccepted(qintptr descriptor);
  void checkStopped();

  RpcServer& owner_;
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

ServerCore::ServerCore(RpcServer& owner, const ServerOptions& options, const DatabaseConfig& database, QList<RemoteObject> objects)
    : owner_(owner),
      context_(std::make_shared<const ServerContext>(ServerContext{
          options, database, std::move(objects),
          // SQLite, fewer connections than workers: the workers share them, call by call.
          database.kind == DbKind::SQLite && DbConnectionCount(options, database.kind) < WorkerCount(options)
              ? std::make_shared<DbPool>(database, DbConnectionCount(options, database.kind))
              : nullptr})),
      buffers_(options.maxBuffered) {
  const int workers = WorkerCount(options), dbConnections = DbConnectionCount(options, database.kind);
  // Each connection takes one descriptor; the rest is kept for the database, the log and Qt.
  rlimit limit{};
  qint64 files = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    if (limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    files = limit.rlim_cur == RLIM_INFINITY ? (1LL << 20) : qint64(limit.rlim_cur);
  }
  maxConnections_ = int(std::max<qint64>(1, std::min<qint64>(options.maxConnections, files - 32 - 6LL * workers - dbConnections)));
  if (database.kind == DbKind::SQLite) writer_ = std::make_unique<SaveWriter>(*context_);
  else calls_ = std::make_unique<DbThreads>(*context_, dbConnections);
  signIns_ = std::make_unique<SignInService>(*context_, writer_.get(), SignInThreadCount(options));
  for (int i = 0; i < workers; ++i) {
    auto t = std::make_unique<WorkerThread>(*this);
    t->start();
    threads_.push_back(std::move(t));
  }
  for (const auto& t : threads_)
    while (!t->worker.load()) QThread::yieldCurrentThread();
  listener_.accepted = [this](qintptr descriptor) { onAccepted(descriptor); };
  stopTimeout_.setSingleShot(true);
  QObject::connect(&stopTimeout_, &QTimer::timeout, &owner_, [this] {
    // Peers that do not take their answers must not hold the stop forever.
    for (const auto& t : threads_) {
      Worker* w = t->worker.load();
      w->Post([w] { w->AbortAll(); });
    }
  });
}

ServerCore::~ServerCore() {
  listener_.close();
  // The saves still queued are written and their answers posted to the workers, which run on.
  // The sign-ins still queued are checked first: the writer takes their times.
  // Likewise the calls handed over to the database threads, first: they may lead to either.
  if (calls_) calls_->Shutdown();
  signIns_->Shutdown();
  if (writer_) writer_->Shutdown();
  // Each worker deletes its own connections as its loop ends, after the call under way.
  for (const auto& t : threads_) t->worker.load()->Quit();
  for (const auto& t : threads_) t->wait();
}

void ServerCore::UseTls(std::unique_ptr<const TlsContext> tls) { tls_ = std::move(tls); }

bool ServerCore::Listen(QString& error) {
  QHostAddress address;
  if (context_->options.host == QLatin1String("localhost"))
    address = QHostAddress::LocalHost;
  else if (!address.setAddress(context_->options.host)) {
    error = QStringLiteral("--listen: '%1' is not an IP address").arg(context_->options.host);
    return false;
  }
  listener_.setListenBacklogSize(1024);
  if (!listener_.listen(address, context_->options.port)) {
    error = listener_.errorString();
    return false;
  }
  return true;
}

QString ServerCore::Address() const {
  const QHostAddress a = listener_.serverAddress();
  const QString host = a.protocol() == QAbstractSocket::IPv6Protocol ? QLatin1Char('[') + a.toString() + QLatin1Char(']')
                                                                     : a.toString();
  return host + QLatin1Char(':') + QString::number(listener_.serverPort());
}

namespace {

QString PeerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return QString();
  return QHostAddress(reinterpret_cast<const sockaddr*>(&peer)).toString();
}

// A clear refusal instead of a connection that is never served.
void Refuse(int fd, bool tell, const QString& message) {
  if (tell) {
    const QByteArray refusal = ErrorLine(QJsonValue::Null, kRemoteObject, message);
    [[maybe_unused]] const ssize_t n = ::send(fd, refusal.constData(), size_t(refusal.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  ::close(fd);
}

}  // namespace

void ServerCore::onAccepted(qintptr descriptor) {
  const int fd = int(descriptor);
  if (stopping_) {
    ::close(fd);
    return;
  }
  const QString address = PeerAddress(fd);
  if (open_.load() >= maxConnections_) {
    // (A TLS client is only closed: it would need a handshake to read the refusal.)
    Refuse(fd, !tls_, QStringLiteral("O servidor de aplicação atingiu o limite de %1 conexões; tente novamente mais tarde.").arg(maxConnections_));
    calllog::PeerLine(address, QStringLiteral("connection refused from %1: %2 open, the limit").arg(address).arg(open_.load()));
    return;
  }
  // One peer must not take every connection.
  const int perAddress = context_->options.maxPerAddress;
  int fromThere = 0;
  const quint64 id = nextId_;
  {
    const std::lock_guard lock(addressesMutex_);
    int& count = perAddress_[address];
    fromThere = count;
    if (count < perAddress) {
      ++count;
      addressOf_.insert(id, address);
    }
  }
  if (fromThere >= perAddress) {
    Refuse(fd, !tls_, QStringLiteral("O servidor de aplicação atingiu o limite de %1 conexões deste endereço; tente novamente mais tarde.").arg(perAddress));
    calllog::PeerLine(address, QStringLiteral("connection refused from %1: %2 open from there, the limit per address").arg(address).arg(fromThere));
    return;
  }
  ++nextId_;
  ++open_;
  Worker* w = threads_[nextWorker_++ % threads_.size()]->worker.load();
  w->Post([w, descriptor, id] { w->Adopt(descriptor, id); });
}

void ServerCore::ConnectionClosed(quint64 id) {
  {
    const std::lock_guard lock(addressesMutex_);
    const auto it = addressOf_.find(id);
    if (it != addressOf_.end()) {
      const auto count = perAddress_.find(*it);
      if (count != perAddress_.end() && --*count <= 0) perAddress_.erase(count);
      addressOf_.erase(it);
    }
  }
  --open_;
  if (stopping_) QMetaObject::invokeMethod(&owner_, [this] { checkStopped(); }, Qt::QueuedConnection);
}

void ServerCore::Stop() {
  if (stopping_) return;
  stopping_ = true;
  listener_.close();
  calllog::Line(QStringLiteral("stopping: %1 connection(s) open").arg(open_.load()));
  for (const auto& t : threads_) {
    Worker* w = t->worker.load();
    w->Post([w] { w->StopAll(); });
  }
  stopTimeout_.start(10000);
  checkStopped();
}

void ServerCore::checkStopped() {
  if (!stopping_ || stopped_ || open_.load() > 0) return;
  stopped_ = true;
  Q_EMIT owner_.Stopped();
}

}  // namespace Internal

RpcServer::RpcServer(const ServerOptions& options, const DatabaseConfig& database, QList<RemoteObject> objects)
    : core_(std::make_unique<Internal::ServerCore>(*this, options, database, std::move(objects))) {}

RpcServer::~RpcServer() = default;

void RpcServer::UseTls(std::unique_ptr<const TlsContext> tls) { core_->UseTls(std::move(tls)); }
bool RpcServer::Listen(QString& error) { return core_->Listen(error); }
QString RpcServer::Address() const { return core_->Address(); }
int RpcServer::MaxConnections() const { return core_->MaxConnections(); }
void RpcServer::Stop() { core_->Stop(); }

}  // namespace appserver

#include "appserver/rpcserver.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QThread>
#include <atomic>
#include <unistd.h>

#include "appserver/calllog.h"

namespace {

enum ErrorCode {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kUnknownMethod = -32601,
  kBadParams = -32602,
  kRemoteObject = -32000,
};

QByteArray Line(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n'; }

QByteArray ErrorLine(const QJsonValue& id, int code, const QString& message) {
  return Line({{"jsonrpc", "2.0"}, {"id", id}, {"error", QJsonObject{{"code", code}, {"message", message}}}});
}

QByteArray ResultLine(const QJsonValue& id, const QJsonValue& result) {
  return Line({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

QString IdText(const QJsonValue& id) {
  if (id.isString()) return id.toString().left(40);
  if (id.isDouble()) return QString::number(id.toDouble(), 'g', 17);
  return QStringLiteral("-");
}

// Set once the server stops: every connection closes after the answer it is writing.
std::atomic<bool> stopRequested{false};

// The calling thread's connection, opened on first use and again after a failure.
std::atomic<int> dbCounter{0};
thread_local std::unique_ptr<Db> threadDb;

Db& ThreadDb(const DatabaseConfig& config) {
  if (!threadDb) threadDb = std::make_unique<Db>(config, QStringLiteral("kvr-worker-%1").arg(++dbCounter));
  return *threadDb;
}

struct Outcome {
  QByteArray response;
  QString method = QStringLiteral("-");
  QString id = QStringLiteral("-");
  QString text;  // for the log
};

class ParamFault {
 public:
  explicit ParamFault(QString m) : message(std::move(m)) {}
  QString message;
};

Variant ConvertParam(const RemoteMethod& m, int index, const QJsonValue& json) {
  const int n = index + 1;
  switch (m.params.at(index)) {
    case ParamKind::Text:
      if (!json.isString()) throw ParamFault(QStringLiteral("%1: o parâmetro %2 deve ser um texto.").arg(m.name).arg(n));
      return Variant(json.toString());
    case ParamKind::Date: {
      const QString want = QStringLiteral("%1: o parâmetro %2 deve ser uma data ({\"date\":\"AAAA-MM-DDThh:mm:ss\"})").arg(m.name).arg(n);
      if (!json.isObject() || !json.toObject().contains(QLatin1String("date"))) throw ParamFault(want + QLatin1Char('.'));
      try {
        const Variant v = VariantFromJson(json);
        if (v.type() != Variant::Type::DateTime) throw ParamFault(want + QLatin1Char('.'));
        return v;
      } catch (const EConvertError& e) {
        throw ParamFault(want + QStringLiteral(": ") + e.Message());
      }
    }
    case ParamKind::Delta: {
      const QString want = QStringLiteral("%1: o parâmetro %2 deve ser um pacote de alterações ({\"packet\":{...}})").arg(m.name).arg(n);
      if (!json.isObject() || !json.toObject().contains(QLatin1String("packet"))) throw ParamFault(want + QLatin1Char('.'));
      try {
        const Variant v = VariantFromJson(json);
        if (!v.IsPacket()) throw ParamFault(want + QLatin1Char('.'));
        const DataPacket& p = v.AsPacket();
        if (!p.isDelta && !p.rows.isEmpty()) throw ParamFault(want + QStringLiteral(": as linhas não têm estado."));
        return v;
      } catch (const EConvertError& e) {
        throw ParamFault(want + QStringLiteral(": ") + e.Message());
      }
    }
  }
  throw ParamFault(QStringLiteral("%1: parâmetro %2 inválido.").arg(m.name).arg(n));
}

QJsonObject Refused(const QString& text) { return {{"ok", false}, {"error", text}}; }

Outcome Handle(const QByteArray& line, const QList<RemoteObject>& objects, const RemoteObject*& opened,
               const DatabaseConfig& database) {
  Outcome out;
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
  if (parseError.error != QJsonParseError::NoError) {
    out.text = QStringLiteral("error %1").arg(kParseError);
    out.response = ErrorLine(QJsonValue::Null, kParseError,
                             QStringLiteral("Mensagem que não é JSON válido: %1 (posição %2).")
                                 .arg(parseError.errorString())
                                 .arg(parseError.offset));
    return out;
  }
  const auto invalid = [&out](const QJsonValue& id, int code, const QString& message) {
    out.text = QStringLiteral("error %1").arg(code);
    out.response = ErrorLine(id, code, message);
    return out;
  };
  if (!doc.isObject())
    return invalid(QJsonValue::Null, kInvalidRequest, QStringLiteral("Requisição inválida: lotes de requisições não são aceitos."));
  const QJsonObject request = doc.object();
  const QJsonValue rawId = request.value(QLatin1String("id"));
  const QJsonValue id = rawId.isDouble() || rawId.isString() ? rawId : QJsonValue(QJsonValue::Null);
  out.id = IdText(id);
  if (request.value(QLatin1String("jsonrpc")) != QLatin1String("2.0"))
    return invalid(id, kInvalidRequest, QStringLiteral("Requisição inválida: \"jsonrpc\" deve ser \"2.0\"."));
  if (id.isNull())
    return invalid(id, kInvalidRequest, QStringLiteral("Requisição inválida: \"id\" deve ser um número ou um texto."));
  const QJsonValue methodJson = request.value(QLatin1String("method"));
  if (!methodJson.isString())
    return invalid(id, kInvalidRequest, QStringLiteral("Requisição inválida: \"method\" deve ser um texto."));
  const QString method = methodJson.toString();
  out.method = method.left(64);
  const QJsonValue paramsJson = request.value(QLatin1String("params"));
  if (!paramsJson.isUndefined() && !paramsJson.isArray())
    return invalid(id, kBadParams, QStringLiteral("Os parâmetros de %1 devem ser uma lista (parâmetros posicionais).").arg(out.method));
  const QJsonArray params = paramsJson.toArray();

  if (method == QLatin1String("rpc.open")) {
    if (params.size() != 1 || !params.at(0).isString())
      return invalid(id, kBadParams, QStringLiteral("rpc.open espera 1 parâmetro: o nome do objeto remoto."));
    const QString name = params.at(0).toString();
    for (const RemoteObject& o : objects) {
      if (o.name != name) continue;
      opened = &o;
      QJsonArray names;
      for (const RemoteMethod& m : o.methods) names.append(m.name);
      out.text = QStringLiteral("ok ") + name;
      out.response = ResultLine(id, names);
      return out;
    }
    return invalid(id, kRemoteObject, QStringLiteral("Objeto remoto desconhecido: \"%1\".").arg(name.left(200)));
  }
  if (!opened)
    return invalid(id, kRemoteObject,
                   QStringLiteral("Nenhum objeto remoto aberto nesta conexão: envie rpc.open primeiro."));
  const RemoteMethod* m = opened->Find(method);
  if (!m)
    return invalid(id, kUnknownMethod,
                   QStringLiteral("Método desconhecido em \"%1\": \"%2\".").arg(opened->name, method.left(200)));
  if (params.size() != m->params.size())
    return invalid(id, kBadParams,
                   QStringLiteral("%1 espera %2 parâmetros e recebeu %3.").arg(m->name).arg(m->params.size()).arg(params.size()));
  QList<Variant> args;
  try {
    for (int i = 0; i < params.size(); ++i) args.append(ConvertParam(*m, i, params.at(i)));
  } catch (const ParamFault& f) {
    return invalid(id, kBadParams, f.message);
  }

  QJsonObject envelope;
  for (int attempt = 1;; ++attempt) {
    try {
      Db& db = ThreadDb(database);
      Transaction tx(db, m->saves);
      const Variant payload = m->run(db, args);
      tx.Commit();
      envelope = {{"ok", true}, {"payload", VariantToJson(payload)}};
      out.text = QStringLiteral("ok");
      break;
    } catch (const ERefusal& e) {
      envelope = Refused(e.Message());
      out.text = QStringLiteral("refused");
      // The text of a refused save names the row; it stays out of the log.
      if (!m->saves) out.text += QStringLiteral(": ") + e.Message();
      break;
    } catch (const EParamError& e) {
      return invalid(id, kBadParams, e.Message());
    } catch (const EDbFailure& e) {
      if (!e.UniqueViolation()) threadDb.reset();
      if (e.Retryable() && attempt < 5) {
        QThread::msleep(10 * attempt);
        continue;
      }
      envelope = Refused(e.Message());
      out.text = QStringLiteral("failed: database error %1").arg(e.NativeCode());
      if (!m->saves) out.text += QStringLiteral(" ") + e.Detail();
      break;
    } catch (const Exception& e) {
      envelope = Refused(e.Message());
      out.text = QStringLiteral("failed");
      if (!m->saves) out.text += QStringLiteral(": ") + e.Message();
      break;
    }
  }
  out.response = ResultLine(id, envelope);
  return out;
}

}  // namespace


RpcServer::RpcServer(const ServerOptions& options, const DatabaseConfig& database, QList<RemoteObject> objects)
    : context_(std::make_shared<const ServerContext>(ServerContext{options, database, std::move(objects)})) {
  connect(&listener_, &Listener::Accepted, this, &RpcServer::onAccepted);
  stopTimeout_.setSingleShot(true);
  connect(&stopTimeout_, &QTimer::timeout, this, [this] {
    // Peers that do not take their answers must not hold the stop forever.
    for (const Worker& w : std::as_const(workers_)) QMetaObject::invokeMethod(w.connection, &Connection::Abort);
  });
}

RpcServer::~RpcServer() {
  listener_.close();
  for (const Worker& w : std::as_const(workers_)) {
    QMetaObject::invokeMethod(w.connection, &Connection::Abort);
    w.thread->quit();
  }
  for (const Worker& w : std::as_const(workers_)) {
    w.thread->wait();
    delete w.thread;
  }
}

bool RpcServer::Listen(QString& error) {
  QHostAddress address;
  if (context_->options.host == QLatin1String("localhost"))
    address = QHostAddress::LocalHost;
  else if (!address.setAddress(context_->options.host)) {
    error = QStringLiteral("--listen: '%1' is not an IP address").arg(context_->options.host);
    return false;
  }
  if (!listener_.listen(address, context_->options.port)) {
    error = listener_.errorString();
    return false;
  }
  return true;
}

QString RpcServer::Address() const {
  const QHostAddress a = listener_.serverAddress();
  const QString host = a.protocol() == QAbstractSocket::IPv6Protocol ? QLatin1Char('[') + a.toString() + QLatin1Char(']')
                                                                     : a.toString();
  return host + QLatin1Char(':') + QString::number(listener_.serverPort());
}

void RpcServer::onAccepted(qintptr descriptor) {
  if (stopping_) {
    ::close(int(descriptor));
    return;
  }
  const quint64 id = nextId_++;
  Worker w;
  w.thread = new QThread;
  w.connection = new Connection(id, descriptor, context_);
  w.connection->moveToThread(w.thread);
  connect(w.thread, &QThread::started, w.connection, &Connection::Start);
  connect(w.thread, &QThread::finished, w.connection, &QObject::deleteLater);
  connect(w.thread, &QThread::finished, this, [this, id] { onFinished(id); });
  workers_.insert(id, w);
  w.thread->start();
}

void RpcServer::onFinished(quint64 id) {
  auto it = workers_.find(id);
  if (it == workers_.end()) return;
  QThread* thread = it->thread;
  workers_.erase(it);
  thread->wait();
  thread->deleteLater();
  checkStopped();
}

void RpcServer::Stop() {
  if (stopping_) return;
  stopping_ = true;
  stopRequested = true;
  listener_.close();
  calllog::Line(QStringLiteral("stopping: %1 connection(s) open").arg(workers_.size()));
  for (const Worker& w : std::as_const(workers_)) QMetaObject::invokeMethod(w.connection, &Connection::Stop);
  stopTimeout_.start(10000);
  checkStopped();
}

void RpcServer::checkStopped() {
  if (!stopping_ || stopped_ || !workers_.isEmpty()) return;
  stopped_ = true;
  Q_EMIT Stopped();
}

// ---- Connection ----

Connection::Connection(quint64 id, qintptr descriptor, std::shared_ptr<const ServerContext> context)
    : id_(id), descriptor_(descriptor), context_(std::move(context)) {}

Connection::~Connection() {
  // The thread's database connection goes with the thread.
  threadDb.reset();
}

void Connection::Start() {
  socket_ = new QTcpSocket(this);
  if (!socket_->setSocketDescriptor(descriptor_)) {
    ::close(int(descriptor_));
    finish();
    return;
  }
  socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  connect(socket_, &QTcpSocket::readyRead, this, &Connection::onReadyRead);
  connect(socket_, &QTcpSocket::disconnected, this, [this] {
    calllog::Line(QStringLiteral("conn=%1 closed").arg(id_));
    threadDb.reset();
    finish();
  });
  calllog::Line(QStringLiteral("conn=%1 open from %2:%3").arg(id_).arg(socket_->peerAddress().toString()).arg(socket_->peerPort()));
  if (stopRequested) Stop();
  else onReadyRead();
}

// Ends the connection's thread; the connection is deleted as the thread finishes.
void Connection::finish() {
  if (finished_) return;
  finished_ = true;
  QThread::currentThread()->quit();
}

void Connection::closeAfterWrites() {
  closing_ = true;
  socket_->disconnectFromHost();  // sends what was written first
  if (socket_->state() == QAbstractSocket::UnconnectedState) finish();
}

void Connection::Stop() {
  if (!socket_ || closing_) return;
  closeAfterWrites();
}

void Connection::Abort() {
  if (!socket_) return;
  closing_ = true;
  socket_->abort();
  finish();
}

void Connection::onReadyRead() {
  if (closing_) {
    socket_->readAll();
    return;
  }
  buffer_ += socket_->readAll();
  const qint64 max = context_->options.maxMessage;
  for (;;) {
    const qsizetype nl = buffer_.indexOf('\n', scanFrom_);
    if (nl < 0 ? buffer_.size() > max : nl > max) {
      // Refused before the rest of it is read; then the connection is closed.
      buffer_.clear();
      calllog::Line(QStringLiteral("conn=%1 id=- - 0.000 ms error %2 (message over %3 bytes)").arg(id_).arg(kInvalidRequest).arg(max));
      socket_->write(ErrorLine(QJsonValue::Null, kInvalidRequest,
                               QStringLiteral("Mensagem maior que o limite de %1 bytes; conexão encerrada.").arg(max)));
      closeAfterWrites();
      return;
    }
    if (nl < 0) {
      scanFrom_ = buffer_.size();
      return;
    }
    QByteArray line = buffer_.left(nl);
    buffer_.remove(0, nl + 1);
    scanFrom_ = 0;
    if (line.endsWith('\r')) line.chop(1);
    if (line.trimmed().isEmpty()) continue;

    QElapsedTimer timer;
    timer.start();
    const Outcome out = Handle(line, context_->objects, opened_, context_->database);
    socket_->write(out.response);
    socket_->flush();
    calllog::Line(QStringLiteral("conn=%1 id=%2 %3 %4 ms %5")
                      .arg(id_)
                      .arg(out.id, out.method)
                      .arg(timer.nsecsElapsed() / 1e6, 0, 'f', 3)
                      .arg(out.text));
    // A stop asked for meanwhile ends the connection after this answer.
    if (stopRequested.load()) {
      closeAfterWrites();
      return;
    }
  }
}

#include "appserver/rpcserver.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QThread>
#include <atomic>

#include "appserver/calllog.h"

struct RpcServer::Session {
  const RemoteObject* object = nullptr;  // the object of the last rpc.open
};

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
    : options_(options),
      database_(std::make_shared<const DatabaseConfig>(database)),
      objects_(std::make_shared<const QList<RemoteObject>>(std::move(objects))) {
  pool_.setMaxThreadCount(options.workers);
  pool_.setExpiryTimeout(-1);
  connect(&server_, &QTcpServer::newConnection, this, &RpcServer::onNewConnection);
  stopTimeout_.setSingleShot(true);
  connect(&stopTimeout_, &QTimer::timeout, this, [this] {
    // Peers that do not take their answers must not hold the stop forever.
    const auto ids = conns_.keys();
    for (quint64 id : ids)
      if (auto it = conns_.find(id); it != conns_.end() && !it->busy) it->socket->abort();
  });
}

RpcServer::~RpcServer() {
  server_.close();
  pool_.waitForDone();
}

bool RpcServer::Listen(QString& error) {
  QHostAddress address;
  if (options_.host == QLatin1String("localhost"))
    address = QHostAddress::LocalHost;
  else if (!address.setAddress(options_.host)) {
    error = QStringLiteral("--listen: '%1' is not an IP address").arg(options_.host);
    return false;
  }
  if (!server_.listen(address, options_.port)) {
    error = server_.errorString();
    return false;
  }
  return true;
}

QString RpcServer::Address() const {
  const QHostAddress a = server_.serverAddress();
  const QString host = a.protocol() == QAbstractSocket::IPv6Protocol ? QLatin1Char('[') + a.toString() + QLatin1Char(']')
                                                                     : a.toString();
  return host + QLatin1Char(':') + QString::number(server_.serverPort());
}

void RpcServer::onNewConnection() {
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    if (stopping_) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    const quint64 id = nextId_++;
    socket->setParent(this);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    Conn& c = conns_[id];
    c.id = id;
    c.socket = socket;
    c.session = std::make_shared<Session>();
    connect(socket, &QTcpSocket::readyRead, this, [this, id] { onReadyRead(id); });
    connect(socket, &QTcpSocket::disconnected, this, [this, id] { onDisconnected(id); });
    calllog::Line(QStringLiteral("conn=%1 open from %2:%3").arg(id).arg(socket->peerAddress().toString()).arg(socket->peerPort()));
  }
}

void RpcServer::onReadyRead(quint64 id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = *it;
  if (stopping_ || c.closing) {
    c.socket->readAll();
    return;
  }
  c.buffer += c.socket->readAll();
  for (;;) {
    const qsizetype nl = c.buffer.indexOf('\n', c.scanFrom);
    if (nl < 0 ? c.buffer.size() > options_.maxMessage : nl > options_.maxMessage) {
      // Refused before the rest of it is read; the connection is closed after the answer.
      c.buffer.clear();
      c.scanFrom = 0;
      c.closing = true;
      c.queue.enqueue({QByteArray(), true});
      break;
    }
    if (nl < 0) {
      c.scanFrom = c.buffer.size();
      break;
    }
    QByteArray line = c.buffer.left(nl);
    c.buffer.remove(0, nl + 1);
    c.scanFrom = 0;
    if (line.endsWith('\r')) line.chop(1);
    if (line.trimmed().isEmpty()) continue;
    c.queue.enqueue({std::move(line), false});
  }
  startNext(c);
}

void RpcServer::startNext(Conn& c) {
  if (c.busy || c.queue.isEmpty()) return;
  Item item = c.queue.dequeue();
  if (item.oversized) {
    calllog::Line(QStringLiteral("conn=%1 - 0.000 ms error %2 (message over %3 bytes)")
                      .arg(c.id)
                      .arg(kInvalidRequest)
                      .arg(options_.maxMessage));
    c.socket->write(ErrorLine(QJsonValue::Null, kInvalidRequest,
                              QStringLiteral("Mensagem maior que o limite de %1 bytes; conexão encerrada.").arg(options_.maxMessage)));
    c.queue.clear();
    c.socket->disconnectFromHost();
    return;
  }
  c.busy = true;
  ++inFlight_;
  const quint64 id = c.id;
  auto session = c.session;
  auto objects = objects_;
  auto database = database_;
  QByteArray line = std::move(item.line);
  pool_.start([this, id, session, objects, database, line] {
    QElapsedTimer timer;
    timer.start();
    const RemoteObject* opened = session->object;
    Outcome out = Handle(line, *objects, opened, *database);
    session->object = opened;
    calllog::Line(QStringLiteral("conn=%1 id=%2 %3 %4 ms %5")
                      .arg(id)
                      .arg(out.id, out.method)
                      .arg(timer.nsecsElapsed() / 1e6, 0, 'f', 3)
                      .arg(out.text));
    QMetaObject::invokeMethod(this, [this, id, response = std::move(out.response)] { onDone(id, response); },
                              Qt::QueuedConnection);
  });
}

void RpcServer::onDone(quint64 id, const QByteArray& response) {
  --inFlight_;
  auto it = conns_.find(id);
  if (it != conns_.end()) {
    Conn& c = *it;
    c.busy = false;
    c.socket->write(response);
    if (stopping_) {
      c.queue.clear();
      c.socket->disconnectFromHost();
    } else {
      startNext(c);
    }
  }
  checkStopped();
}

void RpcServer::onDisconnected(quint64 id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  it->socket->deleteLater();
  conns_.erase(it);
  calllog::Line(QStringLiteral("conn=%1 closed").arg(id));
  checkStopped();
}

void RpcServer::Stop() {
  if (stopping_) return;
  stopping_ = true;
  server_.close();
  calllog::Line(QStringLiteral("stopping: %1 call(s) under way").arg(inFlight_));
  const auto ids = conns_.keys();
  for (quint64 id : ids) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    it->queue.clear();
    if (!it->busy) it->socket->disconnectFromHost();
  }
  stopTimeout_.start(10000);
  checkStopped();
}

void RpcServer::checkStopped() {
  if (!stopping_ || stopped_ || inFlight_ > 0) return;
  // Sockets already closed report no disconnection of their own.
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->socket->state() == QAbstractSocket::UnconnectedState) {
      it->socket->deleteLater();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
  if (!conns_.isEmpty()) return;
  stopped_ = true;
  Q_EMIT Stopped();
}

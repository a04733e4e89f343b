#include "contracts/netconnection.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <atomic>
#include <optional>

#include "classlib/data/jsontext.h"

KVR_REGISTER_COMPONENT(TNetConnection)

namespace {

std::atomic<int> defaultCallTimeout{30000};
constexpr qint64 defaultMaxMessageSize = 64LL * 1024 * 1024;

QString socketErrorText(const QTcpSocket& socket) {
  switch (socket.error()) {
    case QAbstractSocket::ConnectionRefusedError:
      return QStringLiteral("conexão recusada");
    case QAbstractSocket::HostNotFoundError:
      return QStringLiteral("servidor não encontrado");
    case QAbstractSocket::SocketTimeoutError:
      return QStringLiteral("tempo de espera esgotado");
    case QAbstractSocket::NetworkError:
      return QStringLiteral("rede inacessível");
    case QAbstractSocket::SocketAccessError:
      return QStringLiteral("acesso negado");
    case QAbstractSocket::RemoteHostClosedError:
      return QStringLiteral("conexão encerrada pelo servidor");
    default:
      return socket.errorString();
  }
}

QString sizeText(qint64 bytes) {
  constexpr qint64 MiB = 1024 * 1024;
  if (bytes >= MiB && bytes % MiB == 0) return QStringLiteral("%1 MiB").arg(bytes / MiB);
  return QStringLiteral("%1 bytes").arg(bytes);
}

QString secondsText(int ms) {
  if (ms % 1000 == 0) return QStringLiteral("%1 s").arg(ms / 1000);
  return QStringLiteral("%1 ms").arg(ms);
}

}  // namespace

struct TNetConnection::Impl {
  std::unique_ptr<QTcpSocket> socket;
  QByteArray buffer;  // received bytes not yet taken as a message
  qint64 nextId = 1;
  QString endpoint;   // "host:port" of the connection under way, for the texts

  bool isOpen() const {
    return socket && socket->state() == QAbstractSocket::ConnectedState;
  }

  void drop() {
    if (socket) socket->abort();
    socket.reset();
    buffer.clear();
  }
};

TNetConnection::TNetConnection(TComponent* AOwner)
    : TComponent(AOwner),
      CallTimeout(defaultCallTimeout.load()),
      MaxMessageSize(defaultMaxMessageSize),
      d_(std::make_unique<Impl>()) {}

TNetConnection::~TNetConnection() = default;

int TNetConnection::DefaultCallTimeout() { return defaultCallTimeout.load(); }
void TNetConnection::SetDefaultCallTimeout(int milliseconds) {
  defaultCallTimeout.store(milliseconds);
}
qint64 TNetConnection::DefaultMaxMessageSize() { return defaultMaxMessageSize; }

bool TNetConnection::Connected() const { return d_->isOpen(); }

void TNetConnection::SetConnected(bool value) {
  if (!value) {
    d_->drop();
    return;
  }
  if (Connected()) return;
  try {
    connectOrThrow();
  } catch (const ENetError&) {
    if (ThrowException) throw;
  }
}

void TNetConnection::BindEvent(const QString& event, const std::any& handler) {
  if (event == QLatin1String("BeforeConnect"))
    BindHandler(BeforeConnect, handler, event);
  else
    TComponent::BindEvent(event, handler);
}

void TNetConnection::Loaded() {
  if (connectOnLoad_) {
    connectOnLoad_ = false;
    SetConnected(true);
  }
}

namespace {

// One request and its response over an open socket. Connection faults drop the
// connection (through `drop`) and raise ENetError; a JSON-RPC error raises ERemoteError.
// The result of {"ok":...,"payload":...|"error":...} read from its bytes: the envelope as
// TAppServer::Call returns it.
std::optional<Variant> envelopeFromText(JsonCursor& c, const QString& method) {
  if (!c.Eat('{')) return std::nullopt;
  std::optional<bool> ok;
  Variant payload = Variant::Null();
  QString error;
  if (c.Peek() != '}') {
    do {
      QString key;
      if (!c.String(key) || !c.Eat(':')) return std::nullopt;
      if (key == QLatin1String("ok")) {
        if (c.Literal("true")) ok = true;
        else if (c.Literal("false")) ok = false;
        else return std::nullopt;
      } else if (key == QLatin1String("payload")) {
        QByteArrayView span;
        if (!c.Span(span)) return std::nullopt;
        std::optional<Variant> v = VariantFromJsonText(span);
        if (!v) return std::nullopt;
        payload = std::move(*v);
      } else if (key == QLatin1String("error")) {
        if (!c.String(error)) return std::nullopt;
      } else if (!c.Skip()) {
        return std::nullopt;
      }
    } while (c.Eat(','));
  }
  if (!c.Eat('}') || !ok) return std::nullopt;
  if (*ok) return Variant(QList<Variant>{Variant(true), payload});
  if (error.isEmpty()) error = QStringLiteral("O servidor de aplicação recusou a chamada %1.").arg(method);
  return Variant(QList<Variant>{Variant(false), Variant(error)});
}

// The answer to request `id` read straight from its bytes, without a JSON tree: only a
// plain result; anything else (an error, another id, a fault) is left to the tree path,
// which names what is wrong.
std::optional<Variant> resultFromText(QByteArrayView line, qint64 id, const QString& method) {
  JsonCursor c(line);
  if (!c.Eat('{')) return std::nullopt;
  bool idMatches = false;
  std::optional<Variant> envelope;
  do {
    QString key;
    if (!c.String(key) || !c.Eat(':')) return std::nullopt;
    if (key == QLatin1String("id")) {
      double value;
      bool integral;
      qint64 n;
      if (!c.Number(value, integral, n) || !integral || n != id) return std::nullopt;
      idMatches = true;
    } else if (key == QLatin1String("result")) {
      envelope = envelopeFromText(c, method);
      if (!envelope) return std::nullopt;
    } else if (key == QLatin1String("jsonrpc")) {
      if (!c.Skip()) return std::nullopt;
    } else {
      return std::nullopt;
    }
  } while (c.Eat(','));
  if (!c.Eat('}') || !c.AtEnd() || !idMatches) return std::nullopt;
  return envelope;
}

class RoundTrip {
 public:
  RoundTrip(QTcpSocket& socket, QByteArray& buffer, QString endpoint, int timeoutMs,
            qint64 maxSize, std::function<void()> drop, QString what)
      : socket_(socket),
        buffer_(buffer),
        endpoint_(std::move(endpoint)),
        timeoutMs_(timeoutMs),
        maxSize_(maxSize),
        drop_(std::move(drop)),
        what_(std::move(what)),
        deadline_(timeoutMs > 0 ? QDeadlineTimer(timeoutMs) : QDeadlineTimer(QDeadlineTimer::Forever)) {}

  QJsonValue run(qint64 id, const QString& method, const QJsonArray& params) {
    const QJsonObject request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    QByteArray message = QJsonDocument(request).toJson(QJsonDocument::Compact);
    if (maxSize_ > 0 && message.size() > maxSize_)
      throw ENetError(QStringLiteral("A chamada %1 excede o limite de %2 por mensagem.")
                          .arg(what_, sizeText(maxSize_)));
    message.append('\n');
    send(message);
    for (;;) {
      const QByteArray line = receiveLine();
      if (std::optional<Variant> fast = resultFromText(line, id, method)) {
        envelope = std::move(fast);
        return {};
      }
      QJsonParseError parseError{};
      const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
      if (!doc.isObject()) fail(QStringLiteral("uma mensagem que não é JSON-RPC"));
      const QJsonObject response = doc.object();
      // Anything not answering this request (a notification, a stale id) is skipped.
      if (!response.contains("id") || response.value("id").toInteger(-1) != id) {
        if (response.value("id").isNull() && response.contains("error")) return raise(response);
        continue;
      }
      if (response.contains("error")) return raise(response);
      if (!response.contains("result")) fail(QStringLiteral("uma resposta sem resultado"));
      return response.value("result");
    }
  }

  // Set when the answer was read from its bytes: the envelope, ready.
  std::optional<Variant> envelope;

 private:
  [[noreturn]] QJsonValue raise(const QJsonObject& response) {
    const QJsonObject error = response.value("error").toObject();
    QString message = error.value("message").toString();
    if (message.isEmpty())
      message = QStringLiteral("O servidor de aplicação recusou a chamada %1.").arg(what_);
    throw ERemoteError(error.value("code").toInt(), message);
  }

  [[noreturn]] void fail(const QString& reason) {
    drop_();
    throw ENetError(QStringLiteral("O servidor de aplicação em %1 respondeu à chamada %2 com %3.")
                        .arg(endpoint_, what_, reason));
  }

  [[noreturn]] void lost() {
    const QString reason = socketErrorText(socket_);
    drop_();
    throw ENetError(QStringLiteral("A conexão com o servidor de aplicação em %1 foi perdida durante a chamada %2 (%3).")
                        .arg(endpoint_, what_, reason));
  }

  [[noreturn]] void timedOut() {
    drop_();
    throw ENetError(QStringLiteral("O servidor de aplicação em %1 não respondeu à chamada %2 em %3.")
                        .arg(endpoint_, what_, secondsText(timeoutMs_)));
  }

  int remaining() const {
    if (deadline_.isForever()) return -1;
    return static_cast<int>(std::max<qint64>(deadline_.remainingTime(), 0));
  }

  void send(const QByteArray& message) {
    if (socket_.write(message) != message.size()) lost();
    while (socket_.bytesToWrite() > 0) {
      if (deadline_.hasExpired()) timedOut();
      if (!socket_.waitForBytesWritten(remaining())) {
        if (socket_.state() != QAbstractSocket::ConnectedState) lost();
        if (socket_.error() == QAbstractSocket::SocketTimeoutError) timedOut();
        lost();
      }
    }
  }

  QByteArray receiveLine() {
    for (;;) {
      const qsizetype nl = buffer_.indexOf('\n');
      if (nl >= 0) {
        if (maxSize_ > 0 && nl > maxSize_) tooLarge();
        QByteArray line = buffer_.left(nl);
        buffer_.remove(0, nl + 1);
        return line;
      }
      if (maxSize_ > 0 && buffer_.size() > maxSize_) tooLarge();
      if (socket_.bytesAvailable() > 0) {
        buffer_.append(socket_.readAll());
        continue;
      }
      if (socket_.state() != QAbstractSocket::ConnectedState) lost();
      if (deadline_.hasExpired()) timedOut();
      if (!socket_.waitForReadyRead(remaining())) {
        // Bytes that came with the close are still readable.
        if (socket_.bytesAvailable() > 0) continue;
        if (socket_.state() == QAbstractSocket::ConnectedState &&
            socket_.error() == QAbstractSocket::SocketTimeoutError)
          timedOut();
        lost();
      }
    }
  }

  [[noreturn]] void tooLarge() {
    drop_();
    throw ENetError(QStringLiteral("A resposta do servidor de aplicação em %1 à chamada %2 excede o limite de %3 por mensagem.")
                        .arg(endpoint_, what_, sizeText(maxSize_)));
  }

  QTcpSocket& socket_;
  QByteArray& buffer_;
  QString endpoint_;
  int timeoutMs_;
  qint64 maxSize_;
  std::function<void()> drop_;
  QString what_;
  QDeadlineTimer deadline_;
};

}  // namespace

void TNetConnection::connectOrThrow() {
  d_->drop();
  methods_.clear();
  auto failConnect = [this](const QString& text) {
    d_->drop();
    lastError_ = text;
    throw ENetError(text);
  };
  try {
    if (BeforeConnect) BeforeConnect(this);
  } catch (const Exception& e) {
    failConnect(e.Message());
  }
  const QString host = Host.isEmpty() ? Address : Host;
  d_->endpoint = QStringLiteral("%1:%2").arg(host).arg(Port);
  if (host.isEmpty())
    failConnect(QStringLiteral("Não foi possível conectar ao servidor de aplicação: o endereço do servidor não foi informado."));
  if (Port <= 0 || Port > 65535)
    failConnect(QStringLiteral("Não foi possível conectar ao servidor de aplicação em %1: porta inválida.")
                    .arg(d_->endpoint));
  if (ServerName.isEmpty())
    failConnect(QStringLiteral("Não foi possível conectar ao servidor de aplicação em %1: o objeto do servidor não foi informado.")
                    .arg(d_->endpoint));

  d_->socket = std::make_unique<QTcpSocket>();
  d_->socket->connectToHost(host, static_cast<quint16>(Port));
  if (!d_->socket->waitForConnected(CallTimeout > 0 ? CallTimeout : -1))
    failConnect(QStringLiteral("Não foi possível conectar ao servidor de aplicação em %1: %2.")
                    .arg(d_->endpoint, socketErrorText(*d_->socket)));
  // Each call is one small request waiting for its answer: Nagle's delay would add to every one.
  d_->socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);

  d_->nextId = 1;
  QJsonValue result;
  try {
    RoundTrip trip(*d_->socket, d_->buffer, d_->endpoint, CallTimeout, MaxMessageSize,
                   [this] { d_->drop(); }, QStringLiteral("rpc.open"));
    QJsonArray open{ServerName};
    if (!User.isEmpty()) open << User << Password;
    result = trip.run(d_->nextId++, QStringLiteral("rpc.open"), open);
  } catch (const ERemoteError& e) {
    failConnect(QStringLiteral("O servidor de aplicação em %1 não abriu o objeto \"%2\": %3")
                    .arg(d_->endpoint, ServerName, e.Message()));
  } catch (const ENetError& e) {
    failConnect(e.Message());
  }
  for (const QJsonValue& name : result.toArray()) methods_.append(name.toString());
  lastError_.clear();
}

Variant TNetConnection::call(const QString& method, const QList<Variant>& args) {
  // A connection the server closed while idle shows up only when the socket is polled.
  if (d_->isOpen()) {
    d_->socket->waitForReadyRead(0);
    d_->buffer.clear();
    d_->socket->readAll();
  }
  if (!d_->isOpen()) connectOrThrow();

  QJsonArray params;
  for (const Variant& arg : args) params.append(VariantToJson(arg));
  RoundTrip trip(*d_->socket, d_->buffer, d_->endpoint, CallTimeout, MaxMessageSize,
                 [this] { d_->drop(); }, method);
  const QJsonValue result = trip.run(d_->nextId++, method, params);
  if (trip.envelope) return *std::move(trip.envelope);

  const QJsonObject envelope = result.toObject();
  const QJsonValue ok = envelope.value("ok");
  if (!ok.isBool())
    throw ENetError(QStringLiteral("O servidor de aplicação em %1 deu uma resposta sem envelope de resultado à chamada %2.")
                        .arg(d_->endpoint, method));
  if (!ok.toBool()) {
    QString error = envelope.value("error").toString();
    if (error.isEmpty())
      error = QStringLiteral("O servidor de aplicação recusou a chamada %1.").arg(method);
    return Variant(QList<Variant>{Variant(false), Variant(error)});
  }
  try {
    const QJsonValue payload = envelope.value("payload");
    return Variant(QList<Variant>{Variant(true), payload.isUndefined() ? Variant::Null()
                                                                       : VariantFromJson(payload)});
  } catch (const EConvertError& e) {
    throw ENetError(QStringLiteral("O servidor de aplicação em %1 deu um valor inválido à chamada %2: %3")
                        .arg(d_->endpoint, method, e.Message()));
  }
}

Variant TAppServer::Call(const QString& method, const QList<Variant>& args) const {
  return connection_->call(method, args);
}

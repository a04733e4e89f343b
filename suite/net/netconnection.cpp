#include "suite/net/netconnection.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "classlib/data/jsontext.h"
#include "classlib/data/jsonwriter.h"

KVR_REGISTER_COMPONENT(TNetConnection)

namespace {

std::atomic<int> defaultCallTimeout{30000};
constexpr qint64 defaultMaxMessageSize = 64LL * 1024 * 1024;

// JSON-RPC error codes of the sign-in (docs/protocol.md).
constexpr int kSignInRefused = -32001;
constexpr int kSignInThrottled = -32002;

struct Defaults {
  std::mutex mutex;
  bool tls = false;
  QString caFile;
};
Defaults& defaults() {
  static Defaults d;
  return d;
}

struct Session {
  std::mutex mutex;
  QString user;
  QByteArray password;  // UTF-8
  bool hasPassword = false;
  TNetSession::TSignInPrompt prompt;
};
Session& session() {
  static Session s;
  return s;
}

// A JSON string of UTF-8 bytes, written in place (no copy of them is made).
void appendJsonBytes(QByteArray& out, QByteArrayView utf8) {
  out.append('"');
  for (const char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.append('\\').append(ch);
    } else if (c < 0x20) {
      static const char hex[] = "0123456789abcdef";
      out.append("\\u00").append(hex[c >> 4]).append(hex[c & 15]);
    } else {
      out.append(ch);
    }
  }
  out.append('"');
}

void appendJsonString(QByteArray& out, QStringView text) { appendJsonBytes(out, text.toUtf8()); }

// The request's text: params is the JSON text of the parameter array.
QByteArray requestText(qint64 id, const QString& method, const QByteArray& params,
                       const QByteArray& key) {
  QByteArray out;
  out.reserve(params.size() + method.size() * 6 + 96);  // the newline included
  out.append(R"({"jsonrpc":"2.0","id":)").append(QByteArray::number(id)).append(R"(,"method":)");
  appendJsonString(out, method);
  out.append(R"(,"params":)").append(params);
  if (!key.isEmpty()) out.append(R"(,"key":")").append(key).append('"');
  out.append('}');
  return out;
}

// rpc.open's text, with the session's credentials once it knows a password, else the
// connection's own (`user`, `password`) when both are set (no user has an empty password:
// asking is better than a certain refusal). Holds the password: wiped by the caller once
// sent.
QByteArray openRequest(qint64 id, const QString& object, const QString& user, const QString& password,
                       bool& withCredentials, QString& signingIn) {
  Session& s = session();
  const std::lock_guard lock(s.mutex);
  const bool fromSession = s.hasPassword;
  const bool fromConnection = !fromSession && !user.isEmpty() && !password.isEmpty();
  withCredentials = fromSession || fromConnection;
  QByteArray own = fromConnection ? password.toUtf8() : QByteArray();
  const QByteArray& secret = fromSession ? s.password : own;
  const QString& name = fromSession ? s.user : user;
  signingIn = withCredentials ? name : QString();
  QByteArray params;
  // Room for the whole text at once: no growth leaves a copy of the password behind.
  params.reserve(4 + 6 * (object.size() * 3 + name.size() * 3 + secret.size()) + 16);
  params.append('[');
  appendJsonString(params, object);
  if (withCredentials) {
    params.append(',');
    appendJsonString(params, name);
    params.append(',');
    appendJsonBytes(params, secret);
  }
  params.append(']');
  QByteArray out = requestText(id, QStringLiteral("rpc.open"), params, {});
  WipeSecret(params);
  WipeSecret(own);
  return out;
}

// The parameter array's text, written straight to bytes (the same bytes as the tree encoder's).
// A value the writer refuses goes through the tree, which names the fault as it always has.
QByteArray paramsJson(const QList<Variant>& args) {
  QByteArray out;
  out += '[';
  try {
    for (qsizetype i = 0; i < args.size(); ++i) {
      if (i) out += ',';
      jsonwriter::Value(out, args.at(i));
    }
  } catch (const EConvertError&) {
    QJsonArray params;
    for (const Variant& arg : args) params.append(VariantToJson(arg));
    return QJsonDocument(params).toJson(QJsonDocument::Compact);
  }
  out += ']';
  return out;
}

QByteArray newKey() {
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  return QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
}

// The first bytes of a TLS record (an alert or a handshake): a TLS server answering a
// plaintext request.
bool looksLikeTls(const QByteArray& bytes) {
  return bytes.size() >= 3 && (bytes[0] == 0x15 || bytes[0] == 0x16) && bytes[1] == 0x03 &&
         static_cast<unsigned char>(bytes[2]) <= 0x04;
}

bool isLoopback(const QString& host) {
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

QString tlsRefusal(const QString& reason) {
  return QStringLiteral("Conexão segura com o servidor recusada: %1.").arg(reason);
}

QString certificateReason(const QSslError& error, const QString& endpoint) {
  const QSslCertificate cert = error.certificate();
  switch (error.error()) {
    case QSslError::CertificateExpired:
      return QStringLiteral("o certificado do servidor em %1 venceu em %2")
          .arg(endpoint, cert.expiryDate().toLocalTime().toString(QStringLiteral("dd/MM/yyyy")));
    case QSslError::CertificateNotYetValid:
      return QStringLiteral("o certificado do servidor em %1 só vale a partir de %2")
          .arg(endpoint, cert.effectiveDate().toLocalTime().toString(QStringLiteral("dd/MM/yyyy")));
    case QSslError::HostNameMismatch:
      return QStringLiteral("o certificado do servidor em %1 não é deste nome de servidor").arg(endpoint);
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
    case QSslError::CertificateSignatureFailed:
      return QStringLiteral("o certificado do servidor em %1 não foi emitido por uma autoridade confiável")
          .arg(endpoint);
    case QSslError::CertificateRevoked:
      return QStringLiteral("o certificado do servidor em %1 foi revogado").arg(endpoint);
    case QSslError::NoPeerCertificate:
      return QStringLiteral("o servidor em %1 não apresentou certificado").arg(endpoint);
    default:
      return QStringLiteral("o certificado do servidor em %1 não é válido (%2)").arg(endpoint, error.errorString());
  }
}

// One entry of Host: "host", "host:port", "[v6]", "[v6]:port".
struct Endpoint {
  QString host;
  int port = 0;
  QString text;  // "host:port", for the texts
};

std::optional<Endpoint> parseEndpoint(QString entry, int defaultPort) {
  entry = entry.trimmed();
  Endpoint ep;
  QString portText;
  if (entry.startsWith('[')) {
    const qsizetype close = entry.indexOf(']');
    if (close < 0) return std::nullopt;
    ep.host = entry.mid(1, close - 1);
    const QString rest = entry.mid(close + 1);
    if (!rest.isEmpty()) {
      if (!rest.startsWith(':')) return std::nullopt;
      portText = rest.mid(1);
    }
  } else if (entry.count(':') == 1) {
    ep.host = entry.section(':', 0, 0);
    portText = entry.section(':', 1);
  } else {
    ep.host = entry;
  }
  ep.port = defaultPort;
  if (!portText.isNull()) {
    bool ok = false;
    ep.port = portText.toInt(&ok);
    if (!ok) ep.port = -1;
  }
  ep.text = ep.host.contains(':') ? QStringLiteral("[%1]:%2").arg(ep.host).arg(ep.port)
                                  : QStringLiteral("%1:%2").arg(ep.host).arg(ep.port);
  return ep;
}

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

void WipeSecret(QByteArray& bytes) {
  if (!bytes.isEmpty() && bytes.isDetached()) explicit_bzero(bytes.data(), size_t(bytes.size()));
  bytes.clear();
}

void WipeSecret(QString& text) {
  if (!text.isEmpty() && text.isDetached())
    explicit_bzero(text.data(), size_t(text.size()) * sizeof(QChar));
  text.clear();
}

QString TNetSession::User() {
  const std::lock_guard lock(session().mutex);
  return session().user;
}

void TNetSession::SetUser(const QString& user) {
  const std::lock_guard lock(session().mutex);
  session().user = user;
}

bool TNetSession::HasPassword() {
  const std::lock_guard lock(session().mutex);
  return session().hasPassword;
}

void TNetSession::SetPassword(const QString& password) {
  Session& s = session();
  const std::lock_guard lock(s.mutex);
  WipeSecret(s.password);
  s.password = password.toUtf8();
  s.hasPassword = true;
}

void TNetSession::ClearPassword() {
  Session& s = session();
  const std::lock_guard lock(s.mutex);
  WipeSecret(s.password);
  s.hasPassword = false;
}

void TNetSession::SetSignInPrompt(TSignInPrompt prompt) {
  const std::lock_guard lock(session().mutex);
  session().prompt = std::move(prompt);
}

bool TNetSession::HasSignInPrompt() {
  const std::lock_guard lock(session().mutex);
  return bool(session().prompt);
}

bool TNetSession::AskSignIn(const QString& refusal) {
  TSignInPrompt prompt;
  QString user;
  {
    const std::lock_guard lock(session().mutex);
    prompt = session().prompt;
    user = session().user;
  }
  if (!prompt) return false;
  QString password;
  // The prompt shows a dialog: no lock is held meanwhile.
  const bool ok = prompt(user, password, refusal);
  if (ok) {
    SetUser(user);
    SetPassword(password);
  }
  WipeSecret(password);
  return ok;
}

struct TNetConnection::Impl {
  std::unique_ptr<QTcpSocket> socket;
  QByteArray buffer;  // received bytes not yet taken as a message
  qint64 nextId = 1;
  QString endpoint;   // "host:port" of the connection under way, for the texts
  int current = 0;    // the entry of Host that answered last
  QHash<QString, QByteArray> tickets;  // TLS session tickets by endpoint
  bool cancelled = false;  // the last connect ended with the sign-in's Cancel
  QString signedInAs;      // the user the open connection signed in as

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
      TLS(DefaultTLS()),
      CAFile(DefaultCAFile()),
      d_(std::make_unique<Impl>()) {}

TNetConnection::~TNetConnection() { WipeSecret(Password); }

int TNetConnection::DefaultCallTimeout() { return defaultCallTimeout.load(); }
void TNetConnection::SetDefaultCallTimeout(int milliseconds) {
  defaultCallTimeout.store(milliseconds);
}
qint64 TNetConnection::DefaultMaxMessageSize() { return defaultMaxMessageSize; }

bool TNetConnection::DefaultTLS() {
  const std::lock_guard lock(defaults().mutex);
  return defaults().tls;
}

QString TNetConnection::DefaultCAFile() {
  const std::lock_guard lock(defaults().mutex);
  return defaults().caFile;
}

void TNetConnection::SetDefaultTLS(bool tls, const QString& caFile) {
  const std::lock_guard lock(defaults().mutex);
  defaults().tls = tls;
  defaults().caFile = caFile;
}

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

  // Sends the request's text (id `id`) and reads its answer. With `secret` the text is
  // wiped once sent, whatever happens.
  QJsonValue run(qint64 id, const QString& method, QByteArray message, bool secret = false) {
    struct Wipe {
      QByteArray& bytes;
      bool on;
      ~Wipe() {
        if (on) WipeSecret(bytes);
      }
    } wipe{message, secret};
    if (maxSize_ > 0 && message.size() > maxSize_)
      throw ENetError(QStringLiteral("A chamada %1 excede o limite de %2 por mensagem.")
                          .arg(what_, sizeText(maxSize_)));
    message.append('\n');
    send(message);
    if (secret) WipeSecret(message);
    for (;;) {
      const QByteArray line = receiveLine();
      if (std::optional<Variant> fast = resultFromText(line, id, method)) {
        envelope = std::move(fast);
        return {};
      }
      QJsonParseError parseError{};
      const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
      if (!doc.isObject()) fail(QStringLiteral("uma mensagem que não é JSON-RPC"), line);
      const QJsonObject response = doc.object();
      // Anything not answering this request (a notification, a stale id) is skipped.
      if (!response.contains("id") || response.value("id").toInteger(-1) != id) {
        if (response.value("id").isNull() && response.contains("error")) {
          answeredWithoutId = true;
          return raise(response);
        }
        continue;
      }
      if (response.contains("error")) return raise(response);
      if (!response.contains("result")) fail(QStringLiteral("uma resposta sem resultado"), line);
      return response.value("result");
    }
  }

  // Set when the answer was read from its bytes: the envelope, ready.
  std::optional<Variant> envelope;
  // Set when the call failed without an answer (timed out, connection lost): the server
  // may have run it.
  bool answerLost = false;
  // Set when the connection was lost (not timed out).
  bool closed = false;
  // Set when the error raised came with a null id (a fault of the connection, not of the
  // request).
  bool answeredWithoutId = false;
  // rpc.open on a plaintext connection: TLS bytes coming back mean a TLS port.
  bool plaintextOpen = false;

 private:
  [[noreturn]] QJsonValue raise(const QJsonObject& response) {
    const QJsonObject error = response.value("error").toObject();
    QString message = error.value("message").toString();
    if (message.isEmpty())
      message = QStringLiteral("O servidor de aplicação recusou a chamada %1.").arg(what_);
    throw ERemoteError(error.value("code").toInt(), message);
  }

  void tlsAnswered(const QByteArray& bytes) {
    if (!plaintextOpen || !looksLikeTls(bytes)) return;
    drop_();
    throw ENetError(tlsRefusal(
        QStringLiteral("o servidor em %1 exige conexão segura (TLS=1 em [Servidor] nas configurações)")
            .arg(endpoint_)));
  }

  [[noreturn]] void fail(const QString& reason, const QByteArray& line) {
    tlsAnswered(line);
    drop_();
    throw ENetError(QStringLiteral("O servidor de aplicação em %1 respondeu à chamada %2 com %3.")
                        .arg(endpoint_, what_, reason));
  }

  [[noreturn]] void lost() {
    tlsAnswered(buffer_);
    const QString reason = socketErrorText(socket_);
    answerLost = true;
    closed = true;
    drop_();
    throw ENetError(QStringLiteral("A conexão com o servidor de aplicação em %1 foi perdida durante a chamada %2 (%3).")
                        .arg(endpoint_, what_, reason));
  }

  [[noreturn]] void timedOut() {
    tlsAnswered(buffer_);
    answerLost = true;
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

// The envelope of a result read through the JSON tree.
Variant envelopeFromTree(const QJsonValue& result, const QString& endpoint, const QString& method) {
  const QJsonObject envelope = result.toObject();
  const QJsonValue ok = envelope.value("ok");
  if (!ok.isBool())
    throw ENetError(QStringLiteral("O servidor de aplicação em %1 deu uma resposta sem envelope de resultado à chamada %2.")
                        .arg(endpoint, method));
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
                        .arg(endpoint, method, e.Message()));
  }
}

// Whether the server at host:port completes a TLS handshake: asked when it closed a
// plaintext connection without answering rpc.open. Nothing is sent through it.
bool speaksTls(const QString& host, quint16 port, int timeoutMs) {
  QSslSocket probe;
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  conf.setPeerVerifyMode(QSslSocket::VerifyNone);
  probe.setSslConfiguration(conf);
  probe.connectToHostEncrypted(host, port);
  const bool tls = probe.waitForEncrypted(timeoutMs > 0 ? timeoutMs : -1);
  probe.abort();
  return tls;
}

}  // namespace

// Opens the socket to one server (and its TLS session). False with `failure` when it
// cannot; `fatal` when the failure is a refused secure connection, which no other server
// of the list is tried after.
bool TNetConnection::openEndpoint(const QString& host, quint16 port, QString& failure) {
  const int timeout = CallTimeout > 0 ? CallTimeout : -1;
  QSslSocket* ssl = nullptr;
  if (TLS) {
    auto socket = std::make_unique<QSslSocket>();
    ssl = socket.get();
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setProtocol(QSsl::TlsV1_2OrLater);
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    conf.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
    if (!CAFile.isEmpty()) {
      const QList<QSslCertificate> authorities = QSslCertificate::fromPath(CAFile, QSsl::Pem);
      if (authorities.isEmpty()) {
        failure = tlsRefusal(QFileInfo::exists(CAFile)
                                 ? QStringLiteral("o arquivo da autoridade certificadora %1 não tem certificado PEM").arg(CAFile)
                                 : QStringLiteral("o arquivo da autoridade certificadora %1 não existe").arg(CAFile));
        throw ENetError(failure);
      }
      conf.setCaCertificates(authorities);
    }
    const QByteArray ticket = d_->tickets.value(d_->endpoint);
    if (!ticket.isEmpty()) conf.setSessionTicket(ticket);
    ssl->setSslConfiguration(conf);
    ssl->setPeerVerifyName(host);
    d_->socket = std::move(socket);
  } else {
    d_->socket = std::make_unique<QTcpSocket>();
  }
  d_->socket->connectToHost(host, port);
  if (!d_->socket->waitForConnected(timeout)) {
    failure = QStringLiteral("Não foi possível conectar ao servidor de aplicação em %1: %2.")
                  .arg(d_->endpoint, socketErrorText(*d_->socket));
    d_->drop();
    return false;
  }
  // Each call is one small request waiting for its answer: Nagle's delay would add to every one.
  d_->socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  if (!ssl) return true;

  ssl->startClientEncryption();
  if (ssl->waitForEncrypted(timeout)) return true;
  const QList<QSslError> errors = ssl->sslHandshakeErrors();
  QString reason;
  bool fatal = true;
  if (!errors.isEmpty()) {
    reason = certificateReason(errors.first(), d_->endpoint);
  } else if (ssl->error() == QAbstractSocket::SocketTimeoutError &&
             ssl->state() == QAbstractSocket::ConnectedState) {
    // A server that does not answer: the next of the list is tried.
    reason = QStringLiteral("o servidor em %1 não respondeu ao início da conexão segura em %2")
                 .arg(d_->endpoint, secondsText(CallTimeout));
    fatal = false;
  } else if (ssl->error() == QAbstractSocket::SslHandshakeFailedError) {
    reason = QStringLiteral("o servidor em %1 não fala TLS ou não aceitou a conexão (%2)")
                 .arg(d_->endpoint, ssl->errorString());
  } else {
    reason = QStringLiteral("o servidor em %1 encerrou a conexão no início da conexão segura (%2)")
                 .arg(d_->endpoint, socketErrorText(*ssl));
  }
  failure = tlsRefusal(reason);
  d_->drop();
  if (fatal) throw ENetError(failure);
  return false;
}

// Opens a connection to one of the servers of Host and signs in; raises ENetError (with
// lastError_ set) when none could be opened.
void TNetConnection::connectOrThrow() {
  d_->drop();
  d_->cancelled = false;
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
  const QString hosts = Host.isEmpty() ? Address : Host;
  std::vector<Endpoint> endpoints;
  for (const QString& entry : hosts.split(',', Qt::SkipEmptyParts)) {
    if (entry.trimmed().isEmpty()) continue;
    const std::optional<Endpoint> ep = parseEndpoint(entry, Port);
    if (!ep || ep->host.isEmpty() || ep->port <= 0 || ep->port > 65535)
      failConnect(QStringLiteral("Não foi possível conectar ao servidor de aplicação em %1: porta inválida.")
                      .arg(ep ? ep->text : entry.trimmed()));
    endpoints.push_back(*ep);
  }
  if (endpoints.empty())
    failConnect(QStringLiteral("Não foi possível conectar ao servidor de aplicação: o endereço do servidor não foi informado."));
  if (d_->current >= int(endpoints.size())) d_->current = 0;
  if (ServerName.isEmpty())
    failConnect(QStringLiteral("Não foi possível conectar ao servidor de aplicação em %1: o objeto do servidor não foi informado.")
                    .arg(endpoints[size_t(d_->current)].text));

  QJsonValue result;
  for (;;) {  // once per sign-in asked for
    QStringList failures;
    bool opened = false;
    bool signInAgain = false;
    for (size_t k = 0; k < endpoints.size() && !opened; ++k) {
      const size_t i = (size_t(d_->current) + k) % endpoints.size();
      const Endpoint& ep = endpoints[i];
      d_->endpoint = ep.text;
      // A password goes in plain text only to this machine.
      if (!TLS && !isLoopback(ep.host) && (TNetSession::HasPassword() || (!User.isEmpty() && !Password.isEmpty())))
        failConnect(tlsRefusal(QStringLiteral("a senha não é enviada sem conexão segura ao servidor em %1 "
                                              "(TLS=1 em [Servidor] nas configurações)")
                                   .arg(ep.text)));
      QString failure;
      try {
        if (!openEndpoint(ep.host, quint16(ep.port), failure)) {
          failures << failure;
          continue;
        }
      } catch (const ENetError& e) {
        failConnect(e.Message());
      }
      d_->nextId = 1;
      bool withCredentials = false;
      QString signingIn;
      QByteArray request = openRequest(d_->nextId++, ServerName, User, Password, withCredentials, signingIn);
      RoundTrip trip(*d_->socket, d_->buffer, d_->endpoint, CallTimeout, MaxMessageSize,
                     [this] { d_->drop(); }, QStringLiteral("rpc.open"));
      trip.plaintextOpen = !TLS;
      try {
        result = trip.run(1, QStringLiteral("rpc.open"), std::move(request), withCredentials);
        opened = true;
        d_->signedInAs = signingIn;
        d_->current = int(i);
      } catch (const ERemoteError& e) {
        d_->drop();
        // A TLS server answers a plaintext client with one line before it closes.
        if (!TLS && trip.answeredWithoutId && speaksTls(ep.host, quint16(ep.port), CallTimeout))
          failConnect(tlsRefusal(QStringLiteral("o servidor em %1 exige conexão segura (TLS=1 em [Servidor] nas configurações)")
                                     .arg(ep.text)));
        if (e.Code() != kSignInRefused && e.Code() != kSignInThrottled)
          failConnect(QStringLiteral("O servidor de aplicação em %1 não abriu o objeto \"%2\": %3")
                          .arg(d_->endpoint, ServerName, e.Message()));
        if (e.Code() == kSignInRefused && withCredentials) TNetSession::ClearPassword();
        const QString refusal = withCredentials || e.Code() == kSignInThrottled ? e.Message() : QString();
        if (TNetSession::User().isEmpty() && !User.isEmpty()) TNetSession::SetUser(User);
        if (!TNetSession::HasSignInPrompt())
          failConnect(QStringLiteral("Não foi possível conectar ao servidor de aplicação em %1: %2")
                          .arg(d_->endpoint, e.Message()));
        if (!TNetSession::AskSignIn(refusal)) {
          d_->cancelled = true;
          failConnect(QStringLiteral("Não foi possível conectar ao servidor de aplicação em %1: acesso cancelado.")
                          .arg(d_->endpoint));
        }
        d_->current = int(i);
        signInAgain = true;
        break;  // signs in again with what the prompt answered
      } catch (const ENetError& e) {
        if (e.Message().startsWith(QStringLiteral("Conexão segura"))) failConnect(e.Message());
        if (trip.closed && !TLS && speaksTls(ep.host, quint16(ep.port), CallTimeout))
          failConnect(tlsRefusal(QStringLiteral("o servidor em %1 exige conexão segura (TLS=1 em [Servidor] nas configurações)")
                                     .arg(ep.text)));
        failures << e.Message();
      }
    }
    if (opened) break;
    if (signInAgain) continue;
    failConnect(failures.size() == 1
                    ? failures.first()
                    : QStringLiteral("Nenhum servidor de aplicação respondeu. %1").arg(failures.join(' ')));
  }
  if (auto* ssl = qobject_cast<QSslSocket*>(d_->socket.get())) {
    const QByteArray ticket = ssl->sslConfiguration().sessionTicket();
    if (!ticket.isEmpty()) d_->tickets.insert(d_->endpoint, ticket);
  }
  for (const QJsonValue& name : result.toArray()) methods_.append(name.toString());
  lastError_.clear();
}

Variant TNetConnection::call(const QString& method, const QList<Variant>& args, bool once) {
  // A connection the server closed while idle shows up only when the socket is polled.
  if (d_->isOpen()) {
    d_->socket->waitForReadyRead(0);
    d_->buffer.clear();
    d_->socket->readAll();
  }
  const QByteArray paramsText = paramsJson(args);
  const QByteArray key = once ? newKey() : QByteArray();

  bool signedInAgain = false;
  int lostAnswers = 0;
  // Whoever the call was sent as: a reconnect that signed in as someone else (the sign-in
  // dialog answered by another clerk) must not send it again under that user's rights.
  std::optional<QString> caller;
  if (d_->isOpen()) caller = d_->signedInAs;
  // The answer of a keyed call was lost: it is asked for again, RetryCount times at most.
  auto retryOrThrow = [&](const QString& text) {
    if (d_->cancelled || ++lostAnswers > std::max(RetryCount, 0))
      throw ENetError(QStringLiteral("Não se sabe se a chamada %1 foi feita: %2 Consulte os dados de novo antes de repeti-la.")
                          .arg(method, text));
  };
  for (;;) {
    if (!d_->isOpen()) {
      try {
        connectOrThrow();
      } catch (const ENetError& e) {
        if (lostAnswers == 0) throw;
        retryOrThrow(e.Message());
        continue;
      }
      if (!caller) {
        caller = d_->signedInAs;
      } else if (*caller != d_->signedInAs) {
        throw ENetError(QStringLiteral("A chamada %1 não foi enviada de novo: o acesso ao servidor passou do usuário \"%2\" "
                                       "para \"%3\". Consulte os dados de novo antes de repeti-la.")
                            .arg(method, *caller, d_->signedInAs));
      }
    }
    const qint64 id = d_->nextId++;
    RoundTrip trip(*d_->socket, d_->buffer, d_->endpoint, CallTimeout, MaxMessageSize,
                   [this] { d_->drop(); }, method);
    try {
      const QJsonValue result = trip.run(id, method, requestText(id, method, paramsText, key));
      if (trip.envelope) return *std::move(trip.envelope);
      return envelopeFromTree(result, d_->endpoint, method);
    } catch (const ERemoteError& e) {
      // Refused before it ran (the sign-in is gone): signed in again, it is sent once more.
      if (e.Code() != kSignInRefused || signedInAgain) throw;
      signedInAgain = true;
      d_->drop();
    } catch (const ENetError& e) {
      if (!once) throw;
      if (trip.answerLost) {
        retryOrThrow(e.Message());
        continue;
      }
      if (lostAnswers == 0) throw;
      lostAnswers = RetryCount;  // an answer that came, unreadable: no use asking again
      retryOrThrow(e.Message());
    }
  }
}

Variant TAppServer::Call(const QString& method, const QList<Variant>& args) const {
  return connection_->call(method, args, false);
}

Variant TAppServer::CallOnce(const QString& method, const QList<Variant>& args) const {
  return connection_->call(method, args, true);
}

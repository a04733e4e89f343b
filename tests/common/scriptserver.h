#pragma once
// A scriptable server that speaks the wire protocol on a loopback port, on a thread of its
// own, for answers the real server would not give (refusals, silence, a cut connection).

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>

struct ScriptReply {
  enum class Kind { Result, Error, Raw, RawResult, Silent, Close };
  Kind kind = Kind::Silent;
  QJsonValue result;
  int code = 0;
  QString message;
  QByteArray raw;  // sent as is, followed by a newline
  // A late answer to an earlier request (the id before this request's) sent first: as the
  // server writes one (read from its bytes) or with a member more (read as a JSON tree).
  enum class Stale { None, Bytes, Tree };
  Stale stale = Stale::None;

  ScriptReply AfterStale(Stale form) const {
    ScriptReply r = *this;
    r.stale = form;
    return r;
  }

  static ScriptReply Result(const QJsonValue& v) { return {Kind::Result, v, 0, {}, {}}; }
  static ScriptReply Ok(const QJsonValue& payload) {
    return Result(QJsonObject{{"ok", true}, {"payload", payload}});
  }
  static ScriptReply Refused(const QString& text) {
    return Result(QJsonObject{{"ok", false}, {"error", text}});
  }
  static ScriptReply Error(int code, const QString& message) {
    return {Kind::Error, {}, code, message, {}};
  }
  static ScriptReply Raw(const QByteArray& bytes) { return {Kind::Raw, {}, 0, {}, bytes}; }
  // A result given as its JSON text, written as it is into the response: no JSON work on
  // the server's side, for benchmarks of the client.
  static ScriptReply RawResult(const QByteArray& json) { return {Kind::RawResult, {}, 0, {}, json}; }
  static ScriptReply Silent() { return {Kind::Silent, {}, 0, {}, {}}; }
  static ScriptReply Close() { return {Kind::Close, {}, 0, {}, {}}; }
};

class ScriptServer {
 public:
  // Called on the server's thread for every request but rpc.open, which is answered with
  // the method list unless `openReply` is set.
  using Handler = std::function<ScriptReply(const QString& method, const QJsonArray& params)>;

  // A TLS server: its certificate and key (PEM files).
  struct Tls {
    QString certificateFile;
    QString keyFile;
  };

  explicit ScriptServer(Handler handler, quint16 port = 0);
  ScriptServer(Handler handler, const Tls& tls, quint16 port = 0);
  ~ScriptServer();

  quint16 port() const { return port_; }
  void setOpenReply(const ScriptReply& reply);
  // Answers rpc.open instead of the method list (for the sign-in: its parameters).
  void setOpenHandler(Handler handler);

  // Requests received so far, rpc.open included; connections accepted so far.
  QList<QJsonObject> requests() const;
  int connections() const;
  // Connections whose TLS handshake failed, with the server's reason.
  QStringList handshakeFailures() const;

  struct Shared;

 private:
  class Thread;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Thread> thread_;
  quint16 port_ = 0;
};

#pragma once
// Connection to an object of the application server (kvr-appserver), implemented in
// suite/net (library qdl_net).
//
// One TCP connection, kept open, speaking newline-delimited JSON-RPC 2.0 (docs/protocol.md).
// Everything blocks the calling thread (the user-interface thread): the socket is driven
// with waitFor*, no event loop runs meanwhile.
//
// Connecting (SetConnected(true), Open(), or the first call): fires BeforeConnect, opens
// the socket to Host (or Address when Host is empty) and Port, then sends rpc.open naming
// ServerName with the user and the password: the session's (TNetSession) once it knows a
// password, else User and Password when both are set; the name alone otherwise. The
// object's method names are then in Methods().
//
// Host may list several servers, "host[:port]" separated by commas ("a:8211, b:8212";
// Port is the port of an entry without one; "[::1]:8211" for an IPv6 address). They are
// tried in turn, from the one that answered last, when one cannot be reached or does not
// answer rpc.open; a refusal of the sign-in or of a secure connection stops there.
//
// TLS true: the connection is encrypted (TLS 1.2 or newer) and the server's certificate
// must be valid, issued by an authority of CAFile (PEM; the system's trust store when
// empty) and name the host connected to. A refused secure connection fails the connect
// with "Conexão segura com o servidor recusada: REASON.", also when only one side speaks
// TLS. A session is resumed on reconnect when the server offers it.
//
// Sign-in: when rpc.open is answered -32001 (credentials wrong or missing) or -32002
// (too many attempts), the session's sign-in prompt is asked (the server's text shown when
// credentials were sent) and the connect starts again with what it answers; its Cancel,
// or no prompt, fails the connect. A -32001 answered to a call (the server ran nothing)
// signs in again the same way and sends the call once more.
//
// Failed connect:
//  - ThrowException true (the default): raises ENetError with the text, for example
//    "Não foi possível conectar ao servidor de aplicação em 127.0.0.1:8211: conexão recusada.".
//  - ThrowException false: raises nothing. Connected() stays false and LastError() holds
//    the same text. The next call tries to connect again and raises the text when that
//    fails too, so the user sees it on the first operation that needs the server.
// A failed rpc.open (unknown object, a refused sign-in) is a failed connect like a refused
// socket.
//
// Calls: AppServer().Call(method, args) always raises on failure, whatever ThrowException:
//  - ENetError when the connection fails: no answer within CallTimeout (the connection is
//    dropped), the connection lost during the call, an answer that is no JSON-RPC response,
//    or a message over MaxMessageSize. A lost connection is opened again (BeforeConnect and
//    rpc.open included) by the next call; a request is never sent twice, except by CallOnce.
//  - ERemoteError with the server's message for a JSON-RPC error (unknown method, wrong
//    argument count or type, malformed request).
// A call returns the result envelope as a variant array of two elements:
//   [true, payload]      for {"ok":true,"payload":V}
//   [false, error text]  for {"ok":false,"error":"text"}
// which Consiste::CheckResultServ(result, true, 0) opens (payload, or raises the text).
//
// AppServer().CallOnce(method, args), for a save: the request carries a key of its own
// ("key", 32 lowercase hex digits). When its answer is lost (no answer within CallTimeout,
// or the connection lost after the request went out) the connection is opened again and
// the same request, with the same key, is sent again, up to RetryCount times: the server
// runs a key once and answers a known key with the outcome it recorded. When no attempt
// gets an answer, ENetError says the outcome is not known.

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "classlib/base/component.h"
#include "classlib/data/variant.h"

// A failure of the connection itself (connect, timeout, lost connection, bad answer).
class ENetError : public Exception {
  using Exception::Exception;
};

// A JSON-RPC error answered by the server; Message() is the server's text.
class ERemoteError : public Exception {
 public:
  ERemoteError(int code, const QString& message) : Exception(message), code_(code) {}
  int Code() const noexcept { return code_; }

 private:
  int code_;
};

class TNetConnection;

// The late-bound server object: calls a method of the remote object by name.
class TAppServer {
 public:
  explicit TAppServer(TNetConnection& connection) : connection_(&connection) {}
  // Positional arguments only. Returns the envelope as described above.
  Variant Call(const QString& method, const QList<Variant>& args = {}) const;
  // The same, under a key of its own, sent again with it when the answer is lost.
  Variant CallOnce(const QString& method, const QList<Variant>& args = {}) const;

 private:
  TNetConnection* connection_;
};

// The clerk's sign-in, one for the process: every connection signs in with it. The
// password stays in memory only, wiped when replaced or cleared; a refused one is cleared.
// Used from the user-interface thread.
class TNetSession {
 public:
  static QString User();
  static void SetUser(const QString& user);
  static bool HasPassword();
  static void SetPassword(const QString& password);
  static void ClearPassword();

  // Asked for the credentials when the server wants them: `refusal` is the server's text
  // ("" when nothing was sent yet). Returns false for Cancel; true with `user` and
  // `password` set to what to try.
  using TSignInPrompt =
      std::function<bool(QString& user, QString& password, const QString& refusal)>;
  static void SetSignInPrompt(TSignInPrompt prompt);
  static bool HasSignInPrompt();
  // Asks the prompt; false when there is none or it was cancelled. Takes what it answers
  // as the session's user and password.
  static bool AskSignIn(const QString& refusal);
};

// Overwrites the bytes of a text that held a secret and empties it.
void WipeSecret(QString& text);
void WipeSecret(QByteArray& bytes);

class TNetConnection : public TComponent {
  Q_GADGET
  KVR_GADGET
  KVR_COMPONENT(TNetConnection)
  // User and Password are no definition names: a definition holds no credentials.
  Q_PROPERTY(QString ServerName MEMBER ServerName)
  Q_PROPERTY(QString Host MEMBER Host)
  Q_PROPERTY(QString Address MEMBER Address)
  Q_PROPERTY(int Port MEMBER Port)
  Q_PROPERTY(bool ThrowException MEMBER ThrowException)
  Q_PROPERTY(int CallTimeout MEMBER CallTimeout)
  Q_PROPERTY(qint64 MaxMessageSize MEMBER MaxMessageSize)
  Q_PROPERTY(bool TLS MEMBER TLS)
  Q_PROPERTY(QString CAFile MEMBER CAFile)
  Q_PROPERTY(int RetryCount MEMBER RetryCount)
  Q_PROPERTY(bool Connected MEMBER connectOnLoad_)  // true connects in Loaded(), once events are bound

 public:
  explicit TNetConnection(TComponent* AOwner = nullptr);
  ~TNetConnection() override;

  // Properties (a form definition sets them by name, all but User and Password).
  QString ServerName;           // remote object, e.g. "Kvr21500.rdmEfeFatHosp"
  QString Host;                 // host name or address; empty: Address is used
  QString Address;              // IP address, used when Host is empty
  int Port = 8211;             // kvr-appserver's default
  QString User, Password;       // who signs in
  bool ThrowException = true;   // see above
  int CallTimeout;              // milliseconds, also for connecting; 0: no limit;
                                // starts at DefaultCallTimeout()
  qint64 MaxMessageSize;        // bytes, either way; starts at DefaultMaxMessageSize()
  bool TLS;                     // see above; starts at DefaultTLS()
  QString CAFile;               // see above; starts at DefaultCAFile()
  int RetryCount = 2;           // CallOnce's further attempts after a lost answer

  // Fires on every connect, before the socket opens (a handler may set Host and Port).
  TNotifyEvent BeforeConnect;

  bool Connected() const;
  void SetConnected(bool value);  // true connects (see above), false disconnects
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }

  TAppServer AppServer() { return TAppServer(*this); }
  // The text of the last connection failure; empty after a successful connect.
  QString LastError() const { return lastError_; }
  // Method names that rpc.open listed for ServerName.
  QStringList Methods() const { return methods_; }

  // Defaults for new connections; the host sets the call timeout from the suite's settings.
  static int DefaultCallTimeout();  // 30000 ms unless set
  static void SetDefaultCallTimeout(int milliseconds);
  static qint64 DefaultMaxMessageSize();  // 64 MiB
  // TLS and CAFile of new connections; the host sets them from the suite's settings.
  static bool DefaultTLS();
  static QString DefaultCAFile();
  static void SetDefaultTLS(bool tls, const QString& caFile);

  void BindEvent(const QString& event, const std::any& handler) override;
  void Loaded() override;

 private:
  friend class TAppServer;
  struct Impl;

  Variant call(const QString& method, const QList<Variant>& args, bool once);
  void connectOrThrow();
  bool openEndpoint(const QString& host, quint16 port, QString& failure);

  std::unique_ptr<Impl> d_;
  QString lastError_;
  QStringList methods_;
  bool connectOnLoad_ = false;
};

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
// ServerName, User and Password (the name alone when User is empty). The object's method
// names are then in Methods().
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
//    rpc.open included) by the next call; a request is never sent twice.
//  - ERemoteError with the server's message for a JSON-RPC error (unknown method, wrong
//    argument count or type, malformed request).
// A call returns the result envelope as a variant array of two elements:
//   [true, payload]      for {"ok":true,"payload":V}
//   [false, error text]  for {"ok":false,"error":"text"}
// which Consiste::CheckResultServ(result, true, 0) opens (payload, or raises the text).

#include <QList>
#include <QString>
#include <QStringList>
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

 private:
  TNetConnection* connection_;
};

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

  void BindEvent(const QString& event, const std::any& handler) override;
  void Loaded() override;

 private:
  friend class TAppServer;
  struct Impl;

  Variant call(const QString& method, const QList<Variant>& args);
  void connectOrThrow();

  std::unique_ptr<Impl> d_;
  QString lastError_;
  QStringList methods_;
  bool connectOnLoad_ = false;
};

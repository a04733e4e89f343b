#pragma once
// One client connection, living in its worker's thread: a non-blocking socket read and
// written directly, watched by the worker's epoll set. The calls of one connection run in
// the order received, one at a time: in the worker, or on PostgreSQL in a database thread
// (dbthreads.h) while the worker serves its other connections.

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

#include "appserver/dispatch.h"
#include "appserver/internal_p.h"
#include "appserver/lineframer_p.h"
#include "appserver/signin.h"
#include "appserver/stream.h"

namespace appserver {
class DirectAnswer;
}

namespace appserver::Internal {

class Worker;

// A connection's life, one state at a time; become() is where it changes.
enum class ConnectionState {
  Handshaking,     // TLS: reading drives the handshake
  Reading,         // takes its next request, reading when none is held
  Queued,          // requests still held: its next turn comes after the worker's others
  Parked,          // its unfinished message waits for room under --max-buffered
  Calling,         // a call under way, in the worker or in a database thread
  AwaitingSave,    // its save waits for the writer
  AwaitingSignIn,  // its sign-in waits for the password's check
  Draining,        // reads no more; closes once its answers are sent
  Closed,
};

// The worker's unit of work: reads requests, runs them one at a time and writes the answers.
class KVR_INTERNAL Connection {
 public:
  Connection(quint64 id, Worker& worker);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool Start(qintptr descriptor);
  quint64 Id() const { return id_; }

  void Ready(bool readable, bool writable);  // what the loop saw on the socket
  void Resume();  // its turn again, after the worker's other connections
  void Stop();   // answers the call under way, then closes once the answers are sent
  void Abort();  // closes at once
  void Sweep(qint64 nowMs);  // closes the connection when it overstayed
  void Answered(const QByteArray& response);  // the save it waited for is written
  void SignedIn(const SignInResult& result);  // the sign-in it waited for is checked
  void Ran(CallOutcome out);  // its call handed to a database thread has run

 private:
  using State = ConnectionState;
  void become(State next);
  bool waiting() const {  // for an answer of another thread, or of the call under way
    return state_ == State::Calling || state_ == State::AwaitingSave || state_ == State::AwaitingSignIn;
  }
  // What a call's outcome leaves to the connection: the object and user open, a sign-in or
  // a save handed on. False while it waits for one of those.
  bool settle(CallOutcome& out);
  // The call a database thread answered itself is done (withdraw: one it has not answered yet
  // is posted back instead).
  void takeBack(bool withdraw);
  void pump();  // takes the next request, reading when there is none and nothing holds it back
  bool read();  // more bytes into the framer; false when reading stops for now
  void refuseTooLong(qint64 limit);
  void send(const QByteArray& bytes);  // what the peer does not take at once waits in out_
  void writable();
  qsizetype unsent() const { return out_.size() - outSent_; }
  void watchRead(bool on);
  void watch();  // the epoll mask for what reading and writing wait for
  void handshakeFailed();
  void broken(const IoResult& r);  // the peer closed, or the connection failed
  void closeAfterWrites();
  void closed();
  qint64 messageLimit() const;  // --max-message once signed in, far less before
  bool grow();    // room to read into, within the bound of all connections' buffers
  void settle();  // the bytes this connection's buffers hold, told to the server

  quint64 id_;
  Worker& worker_;
  const ServerContext& context_;
  const ServerOptions& options_;
  State state_ = State::Reading;
  int fd_ = -1;
  std::unique_ptr<Stream> stream_;
  std::shared_ptr<DirectAnswer> direct_;  // PostgreSQL, plain text
  Peer peer_;
  quint16 peerPort_ = 0;
  // The socket's side, apart from the state: what the epoll set watches it for. Reads are
  // wanted in a reading state while no backpressure holds them; writes while answers wait.
  // A TLS read may wait for the socket to be writable, a write for it to be readable.
  bool reading_ = false;
  bool readAwaitsOut_ = false, writeAwaitsIn_ = false;
  bool watchingIn_ = false, watchingOut_ = false;
  LineFramer in_;
  QByteArray out_;
  qsizetype outSent_ = 0;
  const RemoteObject* opened_ = nullptr;
  qint64 lastRequestMs_ = 0, lastWriteMs_ = 0, startMs_ = 0;
  std::optional<qint64> messageSinceMs_;  // since when an unfinished message is held
  qint64 held_ = 0;  // bytes counted in the server's total
  bool parkLogged_ = false;
};

}  // namespace appserver::Internal

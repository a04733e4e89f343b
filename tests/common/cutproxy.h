#pragma once
// A loopback TCP proxy in front of a server, on a thread of its own, that can lose an
// answer: once armed, the first request holding a given text goes through to the server,
// and when the server's answer comes back it is dropped and the client's connection cut.

#include <QByteArray>
#include <memory>

class TCutProxy {
 public:
  explicit TCutProxy(quint16 upstream);
  ~TCutProxy();
  TCutProxy(const TCutProxy&) = delete;
  TCutProxy& operator=(const TCutProxy&) = delete;

  quint16 Port() const { return port_; }
  // The next request whose bytes hold `needle` loses its answer (once).
  void CutAnswerTo(const QByteArray& needle);
  int Cuts() const;  // answers lost so far

  struct Shared;

 private:
  class Thread;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Thread> thread_;
  quint16 port_ = 0;
};

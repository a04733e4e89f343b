#pragma once
// A client of kvr-appserver's line protocol for the benchmarks: one blocking socket, a
// request line out and its answer line back, nothing in between.

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

// A blocking loopback client that sends a line and reads one back.
class LineClient {
 public:
  // From 127.0.0.1, or from the loopback address `from` (host order) as another PC would.
  explicit LineClient(quint16 port, uint32_t from = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (from != 0) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(from);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bind");
        std::exit(1);
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect");
      std::exit(1);
    }
  }
  ~LineClient() { ::close(fd_); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;
  // Sends what the kernel takes without blocking; the rest is dropped.
  void SendNoWait(const std::string& bytes) {
    [[maybe_unused]] const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  std::string RoundTrip(const std::string& line) {
    for (size_t done = 0; done < line.size();) {
      const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n <= 0) std::exit(1);
      done += size_t(n);
    }
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string answer = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return answer;
      }
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) std::exit(1);
      buffer_.append(chunk, size_t(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

std::string Request(int id, const QString& method, const QJsonArray& params) {
  return QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}})
             .toJson(QJsonDocument::Compact)
             .toStdString() +
         '\n';
}

// A one-row delta inserting a count of client J, service 00001, on a future date.
inline QJsonArray InsertDelta(const QString& dieta, const QDate& date, double quantidade) {
  const auto str = [](const char* n, int size) { return QJsonObject{{"name", n}, {"type", "string"}, {"size", size}}; };
  const QJsonArray fields{str("CDFILIAL", 4),   str("CDCLIENTE", 21), str("CDDIETPAD", 4),
                          str("DSDIETPAD", 50), str("CDSERVFILI", 5), QJsonObject{{"name", "DTEFETFATPAH"}, {"type", "datetime"}},
                          str("CDFILIFATU", 4), str("NRAPURACFAT", 10), str("DIASEMANA", 8),
                          QJsonObject{{"name", "QTCOMEFATPAH"}, {"type", "float"}}};
  const QJsonArray values{"0001", "J11222333000181", dieta, "Dieta", "00001", date.toString(Qt::ISODate) + "T00:00:00",
                          QJsonValue::Null, QJsonValue::Null, "Dia", quantidade};
  const QJsonObject row{{"state", "inserted"}, {"values", values}};
  return {QJsonObject{{"packet", QJsonObject{{"fields", fields}, {"rows", QJsonArray{row}}, {"delta", true}}}}};
}

}  // namespace bench

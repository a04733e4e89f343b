/*
 * Reads and writes a plain non-blocking socket, turning each result of recv and send into an
 * IoResult; only a real failure stores errno, which Failure later puts into words.
 */
#include "appserver/stream.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace appserver {

IoResult PlainStream::Read(char* to, qsizetype max) {
  for (;;) {
    const ssize_t n = ::recv(fd_, to, size_t(max), 0);
    if (n > 0) return {IoResult::Done, qsizetype(n)};
    if (n == 0) return {IoResult::Closed};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::WantRead};
    errno_ = errno;
    return {IoResult::Failed};
  }
}

IoResult PlainStream::Write(const char* from, qsizetype size) {
  for (;;) {
    // MSG_NOSIGNAL makes a broken connection come back as EPIPE instead of a SIGPIPE that would
    // end the process.
    const ssize_t n = ::send(fd_, from, size_t(size), MSG_NOSIGNAL);
    if (n > 0) return {IoResult::Done, qsizetype(n)};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {IoResult::WantWrite};
    errno_ = n < 0 ? errno : EPIPE;
    return {IoResult::Failed};
  }
}

QString PlainStream::Failure() const { return QString::fromLocal8Bit(std::strerror(errno_)); }

}  // namespace appserver

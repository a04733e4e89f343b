#include "appserver/calllog.h"

#include <QFile>
#include <QHash>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "appserver/internal_p.h"

namespace appserver {

namespace {
std::mutex mutex;
QString filePath;  // empty: standard error
int fileFd = -1;
bool regularFile = false;
// Lines that could not be written (a full disk): counted, and said once writing works again.
qint64 lost = 0;
int lostErrno = 0;
// Call lines gather here and are written at most a tenth of a second later, or at once
// when much is waiting: a write of its own per call would cost more than the call.
QByteArray pending;
std::condition_variable wake;
std::thread flusher;
bool quitting = false;
constexpr qsizetype kFlushAt = 64 * 1024;

// Lines about one peer's connections: so many in a window, the rest counted.
constexpr int kPeerLines = 20;
constexpr qint64 kPeerWindowMs = 10000;
struct PeerLog {
  qint64 since = 0;
  int lines = 0;
  qint64 leftOut = 0;
};
QHash<QString, PeerLog> peers;
qint64 nextPeerSweepMs = 0;

qint64 MonotonicMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void AppendStamp(QByteArray& out);

qsizetype CountLines(const char* data, qsizetype size) { return qsizetype(std::count(data, data + size, '\n')); }

// Whole lines, in one write(2) unless the disk takes only part: O_APPEND places them at the
// end in one piece, and a torn last line is cut off again (unless another writer appended
// meanwhile, when it stays, counted as lost all the same). Returns the bytes of the whole
// lines written.
qsizetype WriteWhole(const char* data, qsizetype size) {
  const int fd = fileFd >= 0 ? fileFd : STDERR_FILENO;
  qsizetype done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size_t(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lostErrno = n < 0 ? errno : ENOSPC;
      break;
    }
    done += n;
  }
  if (done == size || done == 0) return done;
  qsizetype whole = done;
  while (whole > 0 && data[whole - 1] != '\n') --whole;
  if (regularFile) {
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    struct stat st {};
    if (end >= 0 && ::fstat(fd, &st) == 0 && st.st_size == end && ::ftruncate(fd, end - off_t(done - whole)) != 0) lostErrno = errno;
  }
  return whole;
}

void WriteLocked(const QByteArray& bytes) {
  if (bytes.isEmpty()) return;
  QByteArray out;
  if (lost > 0) {
    AppendStamp(out);
    out += QByteArray::number(lost) + " log line(s) lost: " + std::strerror(lostErrno) + '\n';
  }
  const qsizetype summary = out.size();
  out += bytes;
  const qsizetype written = WriteWhole(out.constData(), out.size());
  if (written < summary) {
    lost += CountLines(bytes.constData(), bytes.size());
    return;
  }
  lost = CountLines(out.constData() + written, out.size() - written);
}

void WriteNowLocked(const QByteArray& line) {
  pending += line;
  WriteLocked(pending);
  pending.clear();
}

void LeftOutLocked(const QString& address, const PeerLog& p) {
  if (p.leftOut == 0) return;
  QByteArray line;
  AppendStamp(line);
  line += QStringLiteral("from %1: %2 line(s) about connections left out (more than %3 in %4 s)")
              .arg(address)
              .arg(p.leftOut)
              .arg(kPeerLines)
              .arg(kPeerWindowMs / 1000)
              .toUtf8();
  line += '\n';
  WriteNowLocked(line);
}

// A peer's window that has ended says how many of its lines were left out.
void SweepPeersLocked(qint64 now, bool all) {
  if (!all && now < nextPeerSweepMs) return;
  nextPeerSweepMs = now + 1000;
  for (auto it = peers.begin(); it != peers.end();) {
    if (!all && now - it->since < kPeerWindowMs) {
      ++it;
      continue;
    }
    LeftOutLocked(it.key(), *it);
    it = peers.erase(it);
  }
}

void FlushLoop() {
  std::unique_lock lock(mutex);
  while (!quitting) {
    wake.wait_for(lock, std::chrono::milliseconds(100));
    QByteArray out;
    out.swap(pending);
    WriteLocked(out);
    SweepPeersLocked(MonotonicMs(), false);
  }
}

struct FlusherOwner {
  ~FlusherOwner() {
    {
      std::lock_guard lock(mutex);
      quitting = true;
    }
    wake.notify_all();
    if (flusher.joinable()) flusher.join();
    std::lock_guard lock(mutex);
    WriteLocked(pending);
    pending.clear();
    SweepPeersLocked(MonotonicMs(), true);
  }
} flusherOwner;

// "YYYY-MM-DDThh:mm:ss.zzzZ ", the seconds formatted once per second and thread.
void AppendStamp(QByteArray& out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  thread_local time_t lastSecond = -1;
  thread_local char seconds[32];
  thread_local size_t length = 0;
  if (now.tv_sec != lastSecond) {
    tm t{};
    gmtime_r(&now.tv_sec, &t);
    length = std::strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &t);
    lastSecond = now.tv_sec;
  }
  const int ms = static_cast<int>(now.tv_nsec / 1000000);
  const char fraction[] = {'.', char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10), 'Z', ' ', 0};
  out.append(seconds, qsizetype(length));
  out.append(fraction, 6);
}

void Buffer(const QByteArray& line) {
  std::lock_guard lock(mutex);
  if (!flusher.joinable() && !quitting) flusher = std::thread([] {
    Internal::NameThread("kvr-log");
    FlushLoop();
  });
  pending += line;
  if (pending.size() >= kFlushAt) wake.notify_one();
}

int OpenFile(const QString& path, QString& error) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) error = QString::fromLocal8Bit(std::strerror(errno));
  return fd;
}

bool IsRegular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool MustEscape(char16_t c) {
  if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return true;
  if (c < 0x80) return false;
  // C1 controls, separators, direction marks and other invisible format characters.
  if (c < 0xa0 || c == 0xad || c == 0x061c || c == 0x180e || (c >= 0x200b && c <= 0x200f) ||
      (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb))
    return true;
  return c >= 0xd800 && c <= 0xdfff;  // surrogates: escaped rather than paired, never split
}
}  // namespace

namespace calllog {

bool Open(const QString& path, QString& error) {
  int fd = -1;
  if (!path.isEmpty() && (fd = OpenFile(path, error)) < 0) return false;
  std::lock_guard lock(mutex);
  if (fileFd >= 0) ::close(fileFd);
  filePath = path;
  fileFd = fd;
  regularFile = IsRegular(fd >= 0 ? fd : STDERR_FILENO);
  return true;
}

bool Reopen(QString& error) {
  std::unique_lock lock(mutex);
  const QString path = filePath;
  if (path.isEmpty()) return true;
  lock.unlock();
  const int fd = OpenFile(path, error);
  if (fd < 0) return false;
  lock.lock();
  // What was gathered for the old file still goes there.
  WriteLocked(pending);
  pending.clear();
  ::close(fileFd);
  fileFd = fd;
  regularFile = IsRegular(fd);
  return true;
}

void Line(const QString& text) {
  QString safe = text;
  for (QChar& c : safe)
    if (c.category() == QChar::Other_Control || (MustEscape(c.unicode()) && c.unicode() >= 0x80)) c = QLatin1Char('?');
  QByteArray line;
  AppendStamp(line);
  line += safe.toUtf8();
  line += '\n';
  std::lock_guard lock(mutex);
  WriteNowLocked(line);
}

void PeerLine(const QString& address, const QString& text) {
  {
    std::lock_guard lock(mutex);
    const qint64 now = MonotonicMs();
    SweepPeersLocked(now, false);
    PeerLog& p = peers[address];
    if (p.lines > 0 && now - p.since >= kPeerWindowMs) {
      LeftOutLocked(address, p);
      p = PeerLog{};
    }
    if (p.lines == 0) p.since = now;
    if (p.lines >= kPeerLines) {
      ++p.leftOut;
      return;
    }
    ++p.lines;
  }
  Line(text);
}

void AppendQuoted(QByteArray& out, QStringView text, qsizetype limit) {
  static const char hex[] = "0123456789abcdef";
  const QStringView kept = text.left(limit);
  // Written in place: room for the worst case (six bytes a unit), cut to size at the end.
  const qsizetype at = out.size();
  out.resize(at + 6 * kept.size() + 5);
  char* o = out.data() + at;
  *o++ = '"';
  for (const QChar qc : kept) {
    const char16_t c = qc.unicode();
    if (!MustEscape(c)) {
      if (c < 0x80) {
        *o++ = static_cast<char>(c);
      } else if (c < 0x800) {
        *o++ = static_cast<char>(0xc0 | (c >> 6));
        *o++ = static_cast<char>(0x80 | (c & 0x3f));
      } else {
        *o++ = static_cast<char>(0xe0 | (c >> 12));
        *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        *o++ = static_cast<char>(0x80 | (c & 0x3f));
      }
      continue;
    }
    if (c == '"' || c == '\\') {
      *o++ = '\\';
      *o++ = static_cast<char>(c);
      continue;
    }
    *o++ = '\\';
    *o++ = 'u';
    *o++ = hex[(c >> 12) & 0xf];
    *o++ = hex[(c >> 8) & 0xf];
    *o++ = hex[(c >> 4) & 0xf];
    *o++ = hex[c & 0xf];
  }
  if (text.size() > limit) {
    *o++ = '.';
    *o++ = '.';
    *o++ = '.';
  }
  *o++ = '"';
  out.resize(o - out.constData());
}

void Call(quint64 connection, QStringView id, QStringView method, qint64 nanoseconds, const QByteArray& outcome) {
  // Built in the thread's own buffer, which keeps its room from call to call.
  thread_local QByteArray line;
  line.resize(0);
  line.reserve(160 + outcome.size());
  AppendStamp(line);
  const qint64 us = nanoseconds / 1000;
  char number[48];
  std::memcpy(number, "conn=", 5);
  char* end = std::to_chars(number + 5, number + sizeof number, connection).ptr;
  line.append(number, end - number);
  line.append(" id=", 4);
  AppendQuoted(line, id, 40);
  line.append(" method=", 8);
  AppendQuoted(line, method, 64);
  number[0] = ' ';
  end = std::to_chars(number + 1, number + sizeof number - 8, us / 1000).ptr;
  const char fraction[] = {'.', char('0' + us / 100 % 10), char('0' + us / 10 % 10), char('0' + us % 10), ' ', 'm', 's', ' '};
  std::memcpy(end, fraction, sizeof fraction);
  line.append(number, end + sizeof fraction - number);
  line.append(outcome);
  line.append('\n');
  Buffer(line);
}

}  // namespace calllog

}  // namespace appserver

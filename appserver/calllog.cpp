#include "appserver/calllog.h"

#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace appserver {

namespace {
std::mutex mutex;
std::unique_ptr<QFile> file;
// Call lines gather here and are written at most a tenth of a second later, or at once
// when much is waiting: a write of its own per call would cost more than the call.
QByteArray pending;
std::condition_variable wake;
std::thread flusher;
bool quitting = false;
constexpr qsizetype kFlushAt = 64 * 1024;

void WriteLocked(const QByteArray& bytes) {
  if (bytes.isEmpty()) return;
  if (file) {
    file->write(bytes);
    file->flush();
  } else {
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
  }
}

void FlushLoop() {
  std::unique_lock lock(mutex);
  while (!quitting) {
    wake.wait_for(lock, std::chrono::milliseconds(100));
    QByteArray out;
    out.swap(pending);
    WriteLocked(out);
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
  }
} flusherOwner;

// "YYYY-MM-DDThh:mm:ss.zzzZ ", the seconds formatted once per second and thread.
void AppendStamp(QByteArray& out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  thread_local time_t lastSecond = -1;
  thread_local char seconds[32];
  if (now.tv_sec != lastSecond) {
    tm t{};
    gmtime_r(&now.tv_sec, &t);
    std::strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &t);
    lastSecond = now.tv_sec;
  }
  const int ms = static_cast<int>(now.tv_nsec / 1000000);
  const char fraction[] = {'.', char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10), 'Z', ' ', 0};
  out += seconds;
  out += fraction;
}

// Lines about the server itself go out at once, after the call lines before them.
void Write(const QByteArray& line) {
  std::lock_guard lock(mutex);
  pending += line;
  WriteLocked(pending);
  pending.clear();
}

void Buffer(const QByteArray& line) {
  std::lock_guard lock(mutex);
  if (!flusher.joinable() && !quitting) flusher = std::thread(FlushLoop);
  pending += line;
  if (pending.size() >= kFlushAt) wake.notify_one();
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
  std::lock_guard lock(mutex);
  if (path.isEmpty()) {
    file.reset();
    return true;
  }
  auto f = std::make_unique<QFile>(path);
  // A device such as /dev/null cannot be appended to (Qt would seek it and complain).
  const QFileInfo info(path);
  const QIODevice::OpenMode mode =
      info.exists() && !info.isFile() ? QIODevice::WriteOnly : QIODevice::WriteOnly | QIODevice::Append;
  if (!f->open(mode | QIODevice::Text)) {
    error = f->errorString();
    return false;
  }
  file = std::move(f);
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
  Write(line);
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
  QByteArray line;
  line.reserve(128 + outcome.size());
  AppendStamp(line);
  line += "conn=";
  line += QByteArray::number(connection);
  line += " id=";
  AppendQuoted(line, id, 40);
  line += " method=";
  AppendQuoted(line, method, 64);
  const qint64 us = nanoseconds / 1000;
  char fraction[4] = {char('0' + us / 100 % 10), char('0' + us / 10 % 10), char('0' + us % 10), 0};
  line += ' ';
  line += QByteArray::number(us / 1000);
  line += '.';
  line += fraction;
  line += " ms ";
  line += outcome;
  line += '\n';
  Buffer(line);
}

}  // namespace calllog

}  // namespace appserver

#include "appserver/calllog.h"

#include <QFile>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace {
std::mutex mutex;
std::unique_ptr<QFile> file;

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
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03dZ ", static_cast<int>(now.tv_nsec / 1000000));
  out += seconds;
  out += ms;
}

void Write(const QByteArray& line) {
  std::lock_guard lock(mutex);
  if (file) {
    file->write(line);
    file->flush();
  } else {
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
  }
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
  if (!f->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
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
  out += '"';
  const QStringView kept = text.left(limit);
  for (const QChar qc : kept) {
    const char16_t c = qc.unicode();
    if (!MustEscape(c)) {
      if (c < 0x80) out += static_cast<char>(c);
      else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
      } else {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
      }
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    out += "\\u";
    out += hex[(c >> 12) & 0xf];
    out += hex[(c >> 8) & 0xf];
    out += hex[(c >> 4) & 0xf];
    out += hex[c & 0xf];
  }
  if (text.size() > limit) out += "...";
  out += '"';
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
  char duration[32];
  std::snprintf(duration, sizeof duration, " %.3f ms ", static_cast<double>(nanoseconds) / 1e6);
  line += duration;
  line += outcome;
  line += '\n';
  Write(line);
}

}  // namespace calllog

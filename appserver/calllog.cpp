#include "appserver/calllog.h"

#include <QDateTime>
#include <QFile>
#include <cstdio>
#include <memory>
#include <mutex>

namespace {
std::mutex mutex;
std::unique_ptr<QFile> file;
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
  // Method names and refusal texts come from requests: a control character they hold must
  // not start a line of its own.
  QString safe = text;
  for (QChar& c : safe)
    if (c.category() == QChar::Other_Control) c = QLatin1Char('?');
  const QByteArray line =
      (QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) + QLatin1Char(' ') + safe + QLatin1Char('\n')).toUtf8();
  std::lock_guard lock(mutex);
  if (file) {
    file->write(line);
    file->flush();
  } else {
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
  }
}

}  // namespace calllog

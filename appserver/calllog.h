#pragma once
// The server's log: one line per call and a few lines about the server itself, stamped in UTC
// (a local time would cost a look at the time zone file on every line).

#include <QString>

namespace calllog {
// Opens the log file (appending); an empty path logs to standard error.
bool Open(const QString& path, QString& error);
void Line(const QString& text);  // thread-safe; prefixes the local time
}  // namespace calllog

#pragma once
// The server's log: one line per call and a few lines about the server itself, stamped in UTC
// (a local time would cost a look at the time zone file on every line).

#include <QByteArray>
#include <QString>
#include <QStringView>

namespace appserver {

namespace calllog {
// Opens the log file (appending); an empty path logs to standard error. Lines are written
// whole or not at all (counted, and said once writing works again).
bool Open(const QString& path, QString& error);
// Opens the file again (SIGHUP, after logrotate moved it); the old one is kept on failure.
bool Reopen(QString& error);
void Line(const QString& text);  // thread-safe; prefixes the time; control characters become '?'
// A line about a peer's connection or its refusal: at most so many a peer in a while, and
// a summary of how many were left out.
void PeerLine(const QString& address, const QString& text);

// A value from a request, quoted so that nothing in it can end the field or the line:
// quotes, backslashes, control characters and Unicode separators and direction marks are
// escaped as \uXXXX; at most `limit` characters are kept.
void AppendQuoted(QByteArray& out, QStringView text, qsizetype limit);

// "conn=N id="ID" method="NAME" 0.123 ms OUTCOME"; outcome is the server's own text.
void Call(quint64 connection, QStringView id, QStringView method, qint64 nanoseconds, const QByteArray& outcome);
}  // namespace calllog

}  // namespace appserver

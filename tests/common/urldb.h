#pragma once
// A database connection of the test's own, opened from a database URL as kvr-appserver
// takes it ("sqlite:PATH" or a PostgreSQL URI), and removed from Qt's connections when it
// goes. It fails no test itself: the caller says what a failure to open means.

#include <QSqlDatabase>
#include <QString>
#include <string>

class UrlDb {
 public:
  // `connectOptions`: the driver's, e.g. "QSQLITE_BUSY_TIMEOUT=30000".
  explicit UrlDb(const QString& url, const QString& connectOptions = {});
  ~UrlDb();
  UrlDb(const UrlDb&) = delete;
  UrlDb& operator=(const UrlDb&) = delete;

  bool IsOpen() const { return db_.isOpen(); }
  QString Error() const;  // why it did not open, or the last error
  std::string ErrorText() const { return Error().toStdString(); }
  QSqlDatabase& Db() { return db_; }

 private:
  QString name_;
  QSqlDatabase db_;
};

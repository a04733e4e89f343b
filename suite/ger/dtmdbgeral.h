#pragma once
// The suite's shared data module: the local database connection `adcGeral` that the host
// opens and every package shares (library ger, suite/ger).

#include <QSqlDatabase>
#include <QString>

#include "classlib/base/component.h"

enum class TDBKind { SQLite, PostgreSQL };

class TdtmDBGeral : public TComponent {
  KVR_COMPONENT(TdtmDBGeral)

 public:
  explicit TdtmDBGeral(TComponent* AOwner = nullptr);
  ~TdtmDBGeral() override;

  // Opens the local database, closing the one open before. `url` is "sqlite:PATH" (the
  // folder is created when missing), a bare file path (SQLite), or a PostgreSQL URI
  // "postgresql://user:password@host:port/database?option=value" ("postgres://" too; the
  // query options go to the driver as connection options). Raises EDatabaseError with a
  // text that names the database but never the password.
  void Open(const QString& url);
  void Close();
  bool Connected() const;

  TDBKind Kind() const { return kind_; }
  // The connection; valid while Connected(). Used on the user-interface thread only.
  QSqlDatabase adcGeral() const;

  // Creates the table FILIAL (CDFILIAL char 4, NMFILIAL varchar 30) when absent and puts
  // the demo branches, "0001" among them, into it when it is empty.
  void CriaFilial();

  // sqlite:<the user's data folder>/kvr21500/local.db
  static QString DefaultUrl();

 private:
  QString connectionName_;
  TDBKind kind_ = TDBKind::SQLite;
  bool added_ = false;  // the named connection is registered with Qt
  bool open_ = false;
};

// The process-wide data module (created on first use; closed with the application).
TdtmDBGeral& dtmDBGeral();

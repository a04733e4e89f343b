#include "suite/ger/dtmdbgeral.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <atomic>

KVR_REGISTER_COMPONENT(TdtmDBGeral)

namespace {

std::atomic<int> connectionCounter{0};

// The branches of kvr-appserver's demo data.
struct DemoBranch {
  const char* code;
  const char* name;
};
constexpr DemoBranch kDemoBranches[] = {
    {"0001", "Matriz São Paulo"},
    {"0002", "Filial Campinas"},
    {"0003", "Filial Rio de Janeiro"},
};

}  // namespace

TdtmDBGeral::TdtmDBGeral(TComponent* AOwner)
    : TComponent(AOwner),
      connectionName_(QStringLiteral("adcGeral_%1").arg(connectionCounter.fetch_add(1))) {}

TdtmDBGeral::~TdtmDBGeral() { Close(); }

QString TdtmDBGeral::DefaultUrl() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (dir.isEmpty()) dir = QDir::homePath() + QStringLiteral("/.local/share");
  return QStringLiteral("sqlite:") + dir + QStringLiteral("/kvr21500/local.db");
}

bool TdtmDBGeral::Connected() const { return open_; }

QSqlDatabase TdtmDBGeral::adcGeral() const {
  return QSqlDatabase::database(connectionName_, false);
}

void TdtmDBGeral::Close() {
  if (!added_) return;
  {
    QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    db.close();
  }
  QSqlDatabase::removeDatabase(connectionName_);
  added_ = false;
  open_ = false;
}

void TdtmDBGeral::Open(const QString& url) {
  Close();
  QString described;  // what the error texts name: never the password
  const bool isPg = url.startsWith(QLatin1String("postgresql://")) ||
                    url.startsWith(QLatin1String("postgres://"));
  if (isPg) {
    const QUrl u(url);
    if (!u.isValid() || u.host().isEmpty())
      throw EDatabaseError(QStringLiteral("Endereço do banco de dados local inválido: use postgresql://usuário:senha@servidor:porta/banco."));
    QString database = u.path().mid(1);
    if (database.isEmpty()) database = u.userName().isEmpty() ? QStringLiteral("postgres") : u.userName();
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName_);
    db.setHostName(u.host());
    db.setPort(u.port(5432));
    db.setDatabaseName(database);
    db.setUserName(u.userName(QUrl::FullyDecoded));
    db.setPassword(u.password(QUrl::FullyDecoded));
    QStringList options;
    for (const auto& item : QUrlQuery(u).queryItems(QUrl::FullyDecoded))
      options.append(item.first + '=' + item.second);
    db.setConnectOptions(options.join(';'));
    added_ = true;
    kind_ = TDBKind::PostgreSQL;
    described = QStringLiteral("PostgreSQL %1:%2/%3").arg(u.host()).arg(u.port(5432)).arg(database);
  } else {
    QString path = url.startsWith(QLatin1String("sqlite:")) ? url.mid(7) : url;
    if (path.isEmpty()) path = DefaultUrl().mid(7);
    const QFileInfo file(path);
    QDir().mkpath(file.absolutePath());
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName_);
    db.setDatabaseName(file.absoluteFilePath());
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    added_ = true;
    kind_ = TDBKind::SQLite;
    described = QStringLiteral("SQLite %1").arg(file.absoluteFilePath());
  }
  QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
  if (!db.open()) {
    const QString reason = db.lastError().text();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName_);
    added_ = false;
    throw EDatabaseError(QStringLiteral("Não foi possível abrir o banco de dados local (%1): %2")
                             .arg(described, reason));
  }
  open_ = true;
}

void TdtmDBGeral::CriaFilial() {
  if (!open_) throw EDatabaseError(QStringLiteral("O banco de dados local não está aberto."));
  QSqlDatabase db = adcGeral();
  auto fail = [](const QSqlQuery& q) {
    throw EDatabaseError(QStringLiteral("Não foi possível criar a tabela FILIAL no banco de dados local: %1")
                             .arg(q.lastError().text()));
  };
  QSqlQuery q(db);
  const QStringList tables = db.tables();
  const bool exists = std::any_of(tables.begin(), tables.end(), [](const QString& t) {
    return t.compare(QLatin1String("FILIAL"), Qt::CaseInsensitive) == 0;
  });
  if (!exists && !q.exec(QStringLiteral("CREATE TABLE FILIAL ("
                                        "CDFILIAL CHAR(4) NOT NULL PRIMARY KEY, "
                                        "NMFILIAL VARCHAR(30))")))
    fail(q);
  if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM FILIAL")) || !q.next()) fail(q);
  if (q.value(0).toLongLong() > 0) return;

  if (!db.transaction()) fail(q);
  QSqlQuery insert(db);
  insert.prepare(QStringLiteral("INSERT INTO FILIAL (CDFILIAL, NMFILIAL) VALUES (?, ?)"));
  for (const DemoBranch& b : kDemoBranches) {
    insert.addBindValue(QString::fromUtf8(b.code));
    insert.addBindValue(QString::fromUtf8(b.name));
    if (!insert.exec()) {
      db.rollback();
      fail(insert);
    }
  }
  if (!db.commit()) fail(q);
}

TdtmDBGeral& dtmDBGeral() {
  static TdtmDBGeral instance;
  static const bool once = [] {
    instance.SetName(QStringLiteral("dtmDBGeral"));
    // The connection goes before the application object, which owns the SQL drivers.
    qAddPostRoutine([] { instance.Close(); });
    return true;
  }();
  (void)once;
  return instance;
}

// Request lines as a connection of kvr-appserver reads them (HandleLine), on an SQLite
// database with the demo data; saves go through the server's SaveWriter, as on SQLite, and
// accumulate from input to input. The input is one connection's lines (split at '\n');
// every line gets exactly one answer: a JSON-RPC object on one line, with the request's id
// or null.
#include <QCoreApplication>
#include <QDate>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "appserver/calllog.h"
#include "appserver/database.h"
#include "appserver/demo.h"
#include "appserver/rdmefefathosp.h"
#include "appserver/dispatch.h"
#include "appserver/savewriter.h"
#include "appserver/users.h"

using namespace appserver;

namespace {

void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

struct Server {
  std::unique_ptr<QCoreApplication> app;
  QTemporaryDir dir;
  ServerContext context;
  std::unique_ptr<SaveWriter> writer;  // after the context, which it reads
};
Server* server = nullptr;  // lives for the whole run

void CheckAnswer(const QByteArray& response) {
  check(response.endsWith('\n') && response.count('\n') == 1);
  QJsonParseError e{};
  const QJsonDocument doc = QJsonDocument::fromJson(response, &e);
  check(e.error == QJsonParseError::NoError && doc.isObject());
  const QJsonObject o = doc.object();
  check(o.value(QLatin1String("jsonrpc")) == QLatin1String("2.0"));
  const QJsonValue id = o.value(QLatin1String("id"));
  check(id.isNull() || id.isString() || id.isDouble());
  check(o.contains(QLatin1String("result")) != o.contains(QLatin1String("error")));
  if (o.contains(QLatin1String("error"))) {
    const QJsonObject err = o.value(QLatin1String("error")).toObject();
    check(err.value(QLatin1String("code")).isDouble() && err.value(QLatin1String("message")).isString());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  server = new Server;
  server->app = std::make_unique<QCoreApplication>(*argc, *argv);
  check(server->dir.isValid());
  QString error;
  check(calllog::Open(server->dir.filePath(QStringLiteral("calls.log")), error));
  DatabaseConfig& database = server->context.database;
  check(ParseDatabaseUrl(QStringLiteral("sqlite:") + server->dir.filePath(QStringLiteral("fuzz.sqlite")), database, error));
  {
    Db db(database, QStringLiteral("fuzz-setup"));
    CreateSchema(db);
    LoadDemoData(db, QDate(2026, 12, 18));
    check(InitPasswords());
    AddUser(db, QStringLiteral("fuzz"), HashPassword("fuzz"), {QStringLiteral("0001"), QStringLiteral("0002")});
  }
  server->context.objects = {MakeRdmEfeFatHosp()};
  server->writer = std::make_unique<SaveWriter>(server->context);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const RemoteObject* opened = nullptr;
  Peer peer{1, QStringLiteral("127.0.0.1"), QString()};
  for (QByteArray line : input.split('\n')) {
    if (line.endsWith('\r')) line.chop(1);
    if (line.trimmed().isEmpty()) continue;
    CallOutcome out = HandleLine(line, server->context, opened, peer, true);
    opened = out.opened;
    if (out.signIn) {
      // Taken as a sign-in of user "fuzz", without the hash's cost on every input.
      check(out.signIn->object != nullptr);
      opened = out.signIn->object;
      peer.user = QStringLiteral("fuzz");
      continue;
    }
    if (!opened) peer.user.clear();
    if (out.save) {
      // With no other save under way the writer writes it on this thread and answers at once.
      std::optional<QByteArray> written = server->writer->Post(std::move(out.save), [](QByteArray) { check(false); });
      check(written.has_value());
      out.response = std::move(*written);
    }
    CheckAnswer(out.response);
  }
  return 0;
}

// What the server refuses to read or store although Qt's JSON parser and the columns would
// take it: raw control characters and lone surrogates in texts, integers no double holds,
// counts beyond what QTCOMEFATPAH holds exactly; and a database it could never write to.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLocale>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <unistd.h>

#include "fixture.h"

using namespace demo;

namespace {

// Builds request lines as valid compact JSON with markers in them, then swaps the markers for raw
// bytes, because Qt's own writer would escape or round the very things under test. The edited line
// goes to the server as it is, and a read over the same connection then shows whether a row was
// stored. Two layers of refusal are told apart: a line that fails to parse gets a JSON-RPC error
// with a null id, while a well-formed save with too large a count gets an ordinary result whose ok
// is false. The last test uses no client: it starts the server on a file or folder without write
// permission and reads its exit code and error output.
QByteArray Json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// The line comes back without its newline, which callers append after their byte edits. Compact
// output matters: the edits search for exact text such as "id":1, which a space after the colon
// would hide.
QByteArray CallLine(const QJsonValue& id, const QString& method, const QJsonArray& params) {
  return Json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
}

class Strictness : public AppServerTest {
 protected:
  // The stored count of diet 0001 of client J on `date`, or nullopt.
  std::optional<double> Stored(const QDate& date) {
    // This call uses the connection that carried the case before it, so it also proves that a
    // refused line leaves the connection usable.
    const QJsonArray rows = Rows(client_->Payload("GetDadosValidacoes", {kFilial, kServico, kClienteJ, DateJson(date), "0001"}));
    if (rows.isEmpty()) return std::nullopt;
    return rows.at(0).toArray().at(8).toDouble();
  }
  // A save of one new row on `date` whose description cell is "@S@" and whose count is 4242.5,
  // for the bytes of a case to take their place.
  QByteArray SaveLine(int id, const QDate& date) {
    EfetRow r;
    r.data = date;
    r.quantidade = 4242.5;
    // The edits work on the finished bytes, so the markers must survive serialisation. 4242.5
    // does, since a double holds it exactly and it is written with the same digits.
    QByteArray line = CallLine(id, "SetEfeCliFatPah", Delta({Inserted(r)}));
    // The quotes belong to the pattern, so only a whole string equal to Dieta is replaced, not a
    // longer text that contains it.
    line.replace("\"Dieta\"", "\"@S@\"");
    return line;
  }
};

TEST_P(Strictness, RawControlsLoneSurrogatesAndInexactIntegersAreParseErrors) {
  const QDate date = today_.addDays(3);
  const QByteArray search = CallLine(1, "GetPesqServ", {kFilial, kClienteJ, "@S@"});
  const QByteArray save = SaveLine(2, date);
  // The line is taken by value, so each case edits its own copy and the two templates keep their
  // markers.
  const auto in = [](QByteArray line, const QByteArray& marker, const QByteArray& bytes) { return line.replace(marker, bytes); };
  struct Case {
    const char* what;
    QByteArray line;
    const char* fragment;
  };
  // The texts with a raw NUL give their length, 3, because a plain C string would end at the zero
  // and send just "a". 9007199254740993 is 2^53 + 1, which a double rounds to 9007199254740992,
  // and 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds. The last
  // case replaces the quotes along with the marker, so a bare number stands where a text was.
  const Case cases[] = {
      {"raw NUL in a text parameter", in(search, "@S@", QByteArray("a\0b", 3)), "caractere de controle sem escape"},
      {"raw NUL in a delta's text", in(save, "@S@", QByteArray("a\0b", 3)), "caractere de controle sem escape"},
      {"raw 0x01 in a delta's text", in(save, "@S@", "\x01"), "caractere de controle sem escape"},
      {"raw tab in a field name", in(save, "DIASEMANA", "DIA\tSEMANA"), "caractere de controle sem escape"},
      {"raw 0x1f in the method name", in(search, "GetPesqServ", "GetPesqServ\x1f"), "caractere de controle sem escape"},
      {"raw carriage return inside a text", in(search, "@S@", "a\rb"), "caractere de controle sem escape"},
      {"escaped NUL in a text parameter", in(search, "@S@", "a\\u0000"), "caractere nulo"},
      {"escaped NUL in a delta's text", in(save, "@S@", "\\u0000"), "caractere nulo"},
      {"lone high surrogate in a parameter", in(search, "@S@", "\\ud800"), "surrogate alto sem o baixo"},
      {"lone high surrogate at a text's end", in(save, "@S@", "x\\ud83d"), "surrogate alto sem o baixo"},
      {"high surrogate before a plain escape", in(save, "@S@", "\\ud83d\\u0041"), "surrogate alto sem o baixo"},
      {"lone low surrogate", in(save, "@S@", "\\udc00x"), "surrogate baixo sem o alto"},
      {"count 2^53 + 1", in(save, "4242.5", "9007199254740993"), "2^53"},
      {"count -(2^53 + 1)", in(save, "4242.5", "-9007199254740993"), "2^53"},
      {"count beyond 64 bits", in(save, "4242.5", "18446744073709551616"), "2^53"},
      {"integer beyond 2^53 in a text parameter's place", in(search, "\"@S@\"", "9007199254740993"), "2^53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client_->SendRaw(c.line + '\n');
    const std::optional<QJsonObject> answer = client_->ReadAnswer();
    ASSERT_TRUE(answer);
    const QJsonObject error = answer->value("error").toObject();
    // -32700 is JSON-RPC's parse error. The refusal concerns the line as a whole, so the answer
    // carries a null id although the line had one.
    EXPECT_EQ(error.value("code").toInt(), -32700);
    EXPECT_TRUE(answer->value("id").isNull());
    const QString message = error.value("message").toString();
    EXPECT_TRUE(message.startsWith("Mensagem que não é JSON válido: ") && message.contains(QString::fromUtf8(c.fragment)))
        << message.toStdString();
    // The save cases share one date, so a row stored by any of them would show up here.
    EXPECT_FALSE(Stored(date));
  }

  // What stays accepted: escaped controls, a whole pair, an id of any size.
  const Case accepted[] = {
      {"escaped 0x01 and 0x1f in a text parameter", in(search, "@S@", "a\\u0001\\u001f"), nullptr},
      {"a surrogate pair in a delta's text", in(save, "@S@", "\\ud83d\\ude00"), nullptr},
      {"id 2^53 + 1, copied back as sent", in(search, "\"id\":1", "\"id\":9007199254740993"), nullptr},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.what);
    client_->SendRaw(c.line + '\n');
    const std::optional<QJsonObject> answer = client_->ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->value("result").toObject().value("ok").toBool()) << Json(*answer).toStdString();
  }
  // Of the accepted lines only the surrogate pair is a save, so this row can come from no other
  // case.
  EXPECT_EQ(Stored(date), 4242.5);
}

TEST_P(Strictness, ACountBeyondWhatTheFieldHoldsExactlyIsRefusedSayingTheBound) {
  struct Case {
    const char* count;  // as the request writes it
    const char* shown;  // in the refusal; nullptr: stored
    double stored;
  };
  // The bound is 2^53 - 1, the last integer below the point where neighbouring integers share a
  // double. Near it doubles lie 1 apart, so 9007199254740991.9 is read as 9007199254740992 and
  // refused under that number. 9.007199254740993e15 lies halfway between two doubles and also
  // becomes 9007199254740992; written with an exponent it passes the parser's integer rule and is
  // stopped by this later check.
  const Case cases[] = {
      {"1e308", "1e+308", 0},
      {"9007199254740992", "9007199254740992", 0},
      {"9.007199254740993e15", "9007199254740992", 0},
      {"9007199254740991.9", "9007199254740992", 0},
      {"1e16", "1e+16", 0},
      {"9007199254740991", nullptr, 9007199254740991.0},
      {"1234.5", nullptr, 1234.5},
  };
  int day = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // Each case has a day of its own, 1 to 7 days ahead, so a row stored by one case cannot answer
    // for another. The same number serves as the request id.
    const QDate date = today_.addDays(++day);
    QByteArray line = SaveLine(day, date);
    line.replace("4242.5", c.count);
    client_->SendRaw(line + '\n');
    const std::optional<QJsonObject> answer = client_->ReadAnswer();
    ASSERT_TRUE(answer);
    const QJsonObject result = answer->value("result").toObject();
    if (!c.shown) {
      EXPECT_TRUE(result.value("ok").toBool()) << Json(*answer).toStdString();
      // The comparison is exact: a backend that lost one unit of 9007199254740991 would fail here.
      EXPECT_EQ(Stored(date), c.stored);
      continue;
    }
    EXPECT_FALSE(result.value("ok").toBool());
    EXPECT_EQ(result.value("error").toString().toStdString(),
              QStringLiteral("Comensais faturados (%1) acima do que o campo guarda exatamente, até 9.007.199.254.740.991: "
                             "linha 1 do pacote (filial 0001, cliente %2, serviço 00001, dieta 0001, data %3).")
                  .arg(QLatin1String(c.shown), kClienteJ, date.toString("dd/MM/yyyy"))
                  .toStdString());
    EXPECT_FALSE(Stored(date));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Strictness, testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

// The server refuses to start on an SQLite file it could not write: every save would fail.
TEST(ReadOnlySqlite, TheServerRefusesToStartSayingWhy) {
  // Root writes whatever the modes say: the server then runs as nobody.
  QStringList wrapper;
  if (::geteuid() == 0) {
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty()) GTEST_SKIP() << "running as root without setpriv to drop to another user";
    wrapper = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    // The server's path may lie under a folder that user 65534 cannot enter, so the same wrapper
    // first runs test -x on it. mid(1) drops the program name, which execute takes separately.
    if (QProcess::execute(setpriv, wrapper.mid(1) + QStringList{"test", "-x", KVR_APPSERVER_PATH}) != 0)
      GTEST_SKIP() << "nobody cannot reach " << KVR_APPSERVER_PATH;
  }
  struct Case {
    const char* what;
    QFile::Permissions file, folder;
  };
  const QFile::Permissions all = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::WriteGroup |
                                 QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
  const QFile::Permissions readable = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
  const QFile::Permissions writable = readable | QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther;
  const QFile::Permissions enterable = readable | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
  // The second case counts as read-only too because SQLite creates its journal beside the
  // database: with no right to create files in the folder, a writable file is not enough.
  const Case cases[] = {
      {"a read-only file in a writable folder", readable, all},
      {"a writable file in a read-only folder", writable, enterable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath("data");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + "/server.sqlite";
    {
      // The database is made while the folder is still writable, and the block closes it before
      // the modes change. Creating a table puts content in the file, which SQLite otherwise leaves
      // empty.
      UrlDb db("sqlite:" + path);
      ASSERT_TRUE(db.IsOpen()) << db.ErrorText();
      QSqlQuery q(db.Db());
      ASSERT_TRUE(q.exec("CREATE TABLE T (X)")) << q.lastError().text().toStdString();
    }
    // QTemporaryDir makes a folder only its owner can enter, so other users need the execute bit
    // here to reach the database below it.
    QFile::setPermissions(dir.path(), enterable | QFile::WriteOwner);
    ASSERT_TRUE(QFile::setPermissions(path, c.file));
    ASSERT_TRUE(QFile::setPermissions(folder, c.folder));
    QProcess server;
    QStringList command = wrapper;
    command << KVR_APPSERVER_PATH << "--database" << ("sqlite:" + path) << "--listen" << "127.0.0.1:0";
    // start takes the arguments by reference, so it sees the list after takeFirst has removed the
    // program: setpriv when there is a wrapper, the server itself otherwise.
    server.start(command.takeFirst(), command);
    // A server that did start would keep running, so the wait is bounded and its expiry fails the
    // test.
    ASSERT_TRUE(server.waitForFinished(30000));
    const QString error = QString::fromUtf8(server.readAllStandardError());
    EXPECT_EQ(server.exitCode(), 2) << error.toStdString();
    EXPECT_TRUE(error.contains(path + " is read-only for this process, so no save could be stored")) << error.toStdString();
    EXPECT_FALSE(server.readAllStandardOutput().contains("listening"));
    // The folder must be writable again for QTemporaryDir to delete the file in it.
    QFile::setPermissions(folder, all);
  }
}

}  // namespace

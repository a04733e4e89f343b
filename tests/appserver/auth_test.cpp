// Signing in and what each user may touch: the users made by `kvr-appserver user`, rpc.open
// with their names and passwords, the throttle of guesses, and the branches of every method.
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QThread>

#include "fixture.h"

using namespace demo;

namespace {

// What one run of the command left behind. code stays -1 and output empty when the run did not end
// normally within the time limit, so a check for any exit code of 0 or more fails without a case
// of its own.
struct CommandRun {
  int code = -1;
  QString output;  // standard output and error
};

// kvr-appserver user ARGS... --database URL, fed `input` on standard input.
CommandRun UserCommand(const QStringList& args, const QString& url, const QByteArray& input) {
  // Runs the command to its end as a separate process on the given database, so a test can change
  // users while a server is running on the same one.
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QStringLiteral(KVR_APPSERVER_PATH), QStringList{"user"} + args + QStringList{"--database", url});
  p.write(input);
  // Closing the channel gives the command an end of input after the bytes of `input`. Without it a
  // command waiting for a password line would hang until the timeout; with empty input it meets
  // the end at once, which the "no password at all" case relies on.
  p.closeWriteChannel();
  CommandRun run;
  // False also when the program could not be started. A crash counts as no result either, since
  // its exit code would mean nothing.
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit) return run;
  run.code = p.exitCode();
  run.output = QString::fromUtf8(p.readAll());
  return run;
}

QHostAddress Loopback(int last) { return QHostAddress(QStringLiteral("127.0.0.%1").arg(last)); }

// Gives 0 when the answer has no error, or is an empty object because nothing was read. A check
// for a negative code therefore fails on a success and on a lost answer alike.
int ErrorCode(const QJsonObject& answer) { return answer.value("error").toObject().value("code").toInt(); }
QString ErrorText(const QJsonObject& answer) { return answer.value("error").toObject().value("message").toString(); }

// Runs against the server, database and signed-in client_ of the base fixture. Users are made and
// changed through the command line program, not through the server, so these tests also cover how
// a running server meets changes made by another process.
class Auth : public AppServerTest {
 protected:
  // The password goes in as one line on standard input, hence the added newline. A failed ASSERT
  // leaves only this helper: the test goes on, and its later sign-ins fail as well.
  void AddUser(const QString& name, const QByteArray& password, const QString& branches) {
    const CommandRun run = UserCommand({"add", name, "--branches", branches}, url_, password + '\n');
    ASSERT_EQ(run.code, 0) << run.output.toStdString();
  }
  // For the subcommands that ask for no password: standard input is empty. The first element of
  // args is the subcommand itself, such as "disable".
  void User(const QStringList& args) {
    const CommandRun run = UserCommand(args, url_, {});
    ASSERT_EQ(run.code, 0) << run.output.toStdString();
  }
  // A client from 127.0.0.`from`, signed in or refused by `params`.
  std::unique_ptr<RpcClient> Client(int from) {
    // The client is connected but not signed in. A failed connection is reported and the client is
    // still returned, so callers need no null check.
    auto c = std::make_unique<RpcClient>();
    EXPECT_TRUE(c->Connect(server_->Port(), Loopback(from)));
    return c;
  }
  // A sign-in is known by a result that is an array; a refusal carries an error instead. The
  // connection lasts as long as the returned pointer, so a caller that drops the result only
  // checks that the sign-in works.
  std::unique_ptr<RpcClient> SignedIn(const QString& user, const QString& password, int from) {
    auto c = Client(from);
    const QJsonObject answer = c->Request("rpc.open", OpenParams(user, password));
    EXPECT_TRUE(answer.value("result").isArray()) << QJsonDocument(answer).toJson().toStdString();
    return c;
  }
  // Calls until `done` holds of the answer, for at most `ms`.
  template <typename F>
  bool Eventually(RpcClient& c, const QString& method, const QJsonArray& params, F done, int ms = 10000) {
    // The deadline is looked at only between calls, so a slow answer can run past it. `done` gets
    // the whole answer, with result or error, because some callers wait for an envelope and others
    // for an error code.
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
      if (done(c.Request(method, params))) return true;
      QThread::msleep(20);
    }
    return false;
  }
};

TEST_P(Auth, SignInCases) {
  // 10243 bytes: 10240 times 'k' and then "fim". The wrong twin below ends in "fix", so the two
  // differ in the last byte only, and a check that looked at just the start of a long password
  // would let it in.
  const QByteArray longPassword = QByteArray(10 * 1024, 'k') + "fim";
  AddUser("ana", "certa", "0001");
  AddUser("desativado", "certa", "0001");
  User({"disable", "desativado"});
  AddUser("longo", longPassword, "0001");
  AddUser("o\"dd 'x'", "aspas", "0001");
  AddUser("José", "ção", "0001");

  // The first parameter of rpc.open, before user and password. It is spelled out here for the
  // parameter lists that OpenParams cannot build, those with too few values or a value of the
  // wrong type.
  const QString object = "Kvr21500.rdmEfeFatHosp";
  struct Case {
    const char* what;
    QJsonArray params;
    bool signedIn;
    int code = -32001;  // when refused
  };
  const QString wrongLong = QString::fromLatin1(QByteArray(10 * 1024, 'k') + "fix");
  // The name is compared exactly here: "ANA" does not sign in as "ana". The NUL case gives its
  // length, 6, because a plain literal would end at the NUL and send just "cer".
  const Case cases[] = {
      {"right", OpenParams("ana", "certa"), true},
      {"wrong password", OpenParams("ana", "errada"), false},
      {"another case of the name", OpenParams("ANA", "certa"), false},
      {"unknown user", OpenParams("ninguem", "certa"), false},
      {"disabled user", OpenParams("desativado", "certa"), false},
      {"no credentials", QJsonArray{object}, false},
      {"a user without a password", QJsonArray{object, "ana"}, false},
      {"empty user and password", OpenParams("", ""), false},
      {"empty password", OpenParams("ana", ""), false},
      {"10 kB password", OpenParams("longo", QString::fromLatin1(longPassword)), true},
      {"10 kB password, last letter wrong", OpenParams("longo", wrongLong), false},
      // No JSON text the server takes holds an escaped NUL: refused before any sign-in.
      {"a NUL inside", OpenParams("ana", QString::fromLatin1(QByteArray("cer\0ta", 6))), false, -32700},
      {"a name with quotes", OpenParams("o\"dd 'x'", "aspas"), true},
      {"a name with quotes and newlines", OpenParams("o\"dd\n'x'\r\nFORGED", "aspas"), false},
      {"accents", OpenParams("José", "ção"), true},
  };
  int from = 10;  // each case from an address of its own: the failures are no guessing
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Client(from++);
    // Sent raw: a line refused as no JSON is answered with a null id.
    client->SendRaw(QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "rpc.open"}, {"params", c.params}})
                        .toJson(QJsonDocument::Compact) +
                    '\n');
    // No answer becomes an empty object, which fails the checks below with a message instead of
    // stopping the test on an empty optional.
    const QJsonObject answer = client->ReadAnswer().value_or(QJsonObject{});
    // A second call on the same connection shows what state the sign-in really left, whatever its
    // answer said. It also shows that a refused line, even one that was no JSON, leaves the
    // connection usable.
    const QJsonObject call = client->Request("GetMaiorApur", {kFilial, kClienteJ});
    if (c.signedIn) {
      EXPECT_EQ(answer.value("result").toArray().size(), 8) << QJsonDocument(answer).toJson().toStdString();
      EXPECT_TRUE(call.value("result").toObject().value("ok").toBool());
    } else {
      EXPECT_EQ(ErrorCode(answer), c.code) << QJsonDocument(answer).toJson().toStdString();
      // One text for a wrong password, an unknown name and a disabled user: the client is not told
      // which it was. The reason goes to the log, as the next test checks.
      if (c.code == -32001) {
        EXPECT_EQ(ErrorText(answer), "Usuário ou senha inválidos.");
      }
      EXPECT_EQ(ErrorCode(call), -32001) << "a call without signing in";
    }
  }

  // A connection signed in and then refused is no longer signed in.
  auto client = SignedIn("ana", "certa", from++);
  EXPECT_EQ(ErrorCode(client->Request("rpc.open", OpenParams("ana", "errada"))), -32001);
  EXPECT_EQ(ErrorCode(client->Request("GetMaiorApur", {kFilial, kClienteJ})), -32001);
  // A malformed or unknown rpc.open leaves it as it was.
  auto other = SignedIn("ana", "certa", from++);
  // A number as password is refused as bad parameters (-32602), and an unknown object gets -32000
  // although name and password are right. Neither counts as a failed sign-in, so the call that
  // follows still works.
  EXPECT_EQ(ErrorCode(other->Request("rpc.open", {object, "ana", 42})), -32602);
  EXPECT_EQ(ErrorCode(other->Request("rpc.open", {"Kvr99999.rdmNada", "ana", "certa"})), -32000);
  EXPECT_TRUE(other->Call("GetMaiorApur", {kFilial, kClienteJ}).value("ok").toBool());
}

TEST_P(Auth, SignInsAreLoggedWithTheUserAndAddressAndNeverThePassword) {
  const QString logFile = dir_.filePath("calls.log");
  auto logged = StartServer({"--log-file", logFile});
  ASSERT_TRUE(logged);
  const QString password = "Segredo-7f3a";
  AddUser("ana", password.toUtf8(), "0001");
  // Each call opens a connection and closes it on return. The five failures from address 34 thus
  // come from five connections, and the sixth is still throttled: closing a connection does not
  // clear the count.
  const auto open = [&](int from, const QJsonArray& params) {
    RpcClient c;
    EXPECT_TRUE(c.Connect(logged->Port(), Loopback(from)));
    return c.Request("rpc.open", params);
  };
  EXPECT_TRUE(open(31, OpenParams("ana", password)).value("result").isArray());
  // The wrong passwords are the right one with a letter added, so a log that wrote down what was
  // tried would contain the right one and be caught by the search below.
  EXPECT_EQ(ErrorCode(open(32, OpenParams("ana", password + "x"))), -32001);
  EXPECT_EQ(ErrorCode(open(33, OpenParams("x\"\nFORGED line", password))), -32001);
  // "bia" does not exist in this test: unknown names count as failures too. After five of them
  // address 34 has to wait, and even ana's right password gets -32002 there.
  for (int i = 0; i < 5; ++i) open(34, OpenParams("bia", password + "y"));
  EXPECT_EQ(ErrorCode(open(34, OpenParams("ana", password))), -32002);
  const QByteArray out = logged->Output();
  // The log file is read only after the server has ended, so the lines of the last calls are in
  // it.
  EXPECT_EQ(logged->Terminate(), 0);

  QFile f(logFile);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray log = f.readAll();
  for (const QByteArray& text : {log, out}) {
    EXPECT_FALSE(text.contains(password.toUtf8())) << text.toStdString();
    // A part of the password is searched for as well, which would show up if a shortened form were
    // written.
    EXPECT_FALSE(text.contains("Segredo")) << text.toStdString();
  }
  EXPECT_TRUE(log.contains(R"(signed in user="ana" peer=127.0.0.31)")) << log.toStdString();
  EXPECT_TRUE(log.contains(R"(error -32001 (wrong password) user="ana" peer=127.0.0.32)")) << log.toStdString();
  EXPECT_TRUE(log.contains(R"(error -32001 (unknown user) user="x\"\u000aFORGED line" peer=127.0.0.33)")) << log.toStdString();
  EXPECT_TRUE(log.contains(R"(sign-in throttled for 15 s: user="bia" peer=127.0.0.34)")) << log.toStdString();
  EXPECT_TRUE(log.contains(R"(error -32002 (throttled) user="ana" peer=127.0.0.34)")) << log.toStdString();
  for (const QByteArray& line : log.split('\n')) EXPECT_FALSE(line.startsWith("FORGED")) << line.toStdString();
  // The time of the last sign-in is kept.
  const CommandRun list = UserCommand({"list"}, url_, {});
  ASSERT_EQ(list.code, 0);
  // value(0) gives an empty string when no line matches, so a missing user fails the check below
  // instead of reading past the end of the list.
  const QString ana = list.output.split('\n').filter(QRegularExpression("^ana ")).value(0);
  // The second time is the last sign-in; a user who has not signed in yet has "-" in its place, as
  // the list in the last test shows.
  EXPECT_TRUE(ana.contains(QRegularExpression(R"(active +0001 +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)")))
      << list.output.toStdString();
}

TEST_P(Auth, GuessesAreThrottledByUserNameAndByAddress) {
  AddUser("ana", "certa", "0001");
  AddUser("bia", "certa", "0001");
  AddUser("caio", "certa", "0001");
  static const QRegularExpression wait(R"(^Muitas tentativas de acesso; aguarde (\d+) s\.$)");
  // A throttled answer has its own code and states the wait in whole seconds, which must be above
  // zero: "aguarde 0 s" would fail.
  const auto expectThrottled = [&](const QJsonObject& answer) {
    EXPECT_EQ(ErrorCode(answer), -32002) << QJsonDocument(answer).toJson().toStdString();
    const QRegularExpressionMatch m = wait.match(ErrorText(answer));
    EXPECT_TRUE(m.hasMatch()) << ErrorText(answer).toStdString();
    EXPECT_GT(m.captured(1).toInt(), 0);
  };

  // Five wrong passwords for one name, each from an address of its own.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ErrorCode(Client(40 + i)->Request("rpc.open", OpenParams("ana", "errada"))), -32001);
  // The right one is not even checked now, from anywhere, whatever the case of the name.
  expectThrottled(Client(50)->Request("rpc.open", OpenParams("ana", "certa")));
  // The throttle ignores the case of a name although the sign-in does not. If "Ana" had a count of
  // its own, changing the case would give five more guesses.
  expectThrottled(Client(51)->Request("rpc.open", OpenParams("Ana", "certa")));
  // Other users are not held up.
  SignedIn("bia", "certa", 50);

  // Five failures from one address, each for another name: that address waits.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ErrorCode(Client(60)->Request("rpc.open", OpenParams(QString("x%1").arg(i), "y"))), -32001);
  // caio has no failure under his own name, so only the address can be what holds him up. The next
  // line confirms it: the same name and password work from 61.
  expectThrottled(Client(60)->Request("rpc.open", OpenParams("caio", "certa")));
  SignedIn("caio", "certa", 61);

  // Many attempts at once reach no more hashes than the throttle allows: all refused.
  std::vector<std::unique_ptr<RpcClient>> many;
  // All twenty lines are sent before any answer is read, so the guesses wait at the server
  // together instead of one after another. A throttle that counted only finished attempts could
  // let them all through.
  for (int i = 0; i < 20; ++i) {
    many.push_back(Client(70));
    many.back()->SendRaw(QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "rpc.open"}, {"params", OpenParams("caio", "errada")}})
                             .toJson(QJsonDocument::Compact) + '\n');
  }
  // The twenty answers are split by code. Five refused and fifteen throttled would pass; twenty
  // refused would not, as then nothing was held back.
  int refused = 0, throttled = 0;
  for (auto& c : many) {
    const std::optional<QJsonObject> answer = c->ReadAnswer();
    ASSERT_TRUE(answer);
    const int code = ErrorCode(*answer);
    EXPECT_TRUE(code == -32001 || code == -32002) << code;
    (code == -32001 ? refused : throttled)++;
  }
  EXPECT_GE(refused, 5);
  EXPECT_GE(throttled, 1);
  // A clerk signed in before goes on.
  EXPECT_TRUE(client_->Call("GetMaiorApur", {kFilial, kClienteJ}).value("ok").toBool());
}

TEST_P(Auth, EachMethodRefusesABranchThatIsNotTheUsers) {
  AddUser("so0001", "certa", "0001");
  auto c = SignedIn("so0001", "certa", 80);
  const QDate open = today_.addDays(-1);  // after the latest closure, nothing stored
  // Only branch, diet, date and quantity are set; the other fields keep the defaults of EfetRow.
  // The date is open for changes, so a refusal in this test comes from the branch and not from a
  // closure.
  const auto row = [&](const QString& filial, const QString& dieta) {
    EfetRow r;
    r.filial = filial;
    r.dieta = dieta;
    r.data = open;
    r.quantidade = 3;
    return r;
  };
  // Every call with the branch where that method takes it: second in GetPesqCliente, first in the
  // other reads, and inside the row for the save. The row gets the trimmed code, so the padded
  // case tests the parameters of the reads and saves the same row as the plain one.
  const auto calls = [&](const QString& b) {
    return QList<std::pair<QString, QJsonArray>>{
        {"GetPesqCliente", {"T", b}},
        {"GetPesqServ", {b, kClienteJ, ""}},
        {"GetDieta", {b, kClienteJ, kServico, ""}},
        {"GetDadosValidacoes", {b, kServico, kClienteJ, DateJson(open), "0001"}},
        {"GetMaiorApur", {b, kClienteJ}},
        {"GetEfetData", {b, kServico, kClienteJ, DateJson(open), "", "S"}},
        {"GetMaiorData", {b, kClienteJ, kServico, "0001"}},
        {"SetEfeCliFatPah", Delta({Inserted(row(b.trimmed(), "0002"))})},
    };
  };
  struct Case {
    const char* what;
    QString branch;
    bool allowed;
  };
  const Case cases[] = {
      {"the user's", "0001", true},
      {"the user's, padded as the methods take it", " 0001 ", true},
      {"another that exists", "0002", false},
      {"one that is registered nowhere", "9999", false},
      {"empty", "", false},
  };
  for (const Case& k : cases) {
    for (const auto& [method, params] : calls(k.branch)) {
      SCOPED_TRACE(std::string(k.what) + ": " + method.toStdString());
      const QJsonObject envelope = c->Call(method, params);
      if (k.allowed) {
        EXPECT_TRUE(envelope.value("ok").toBool()) << envelope.value("error").toString().toStdString();
      } else {
        EXPECT_FALSE(envelope.value("ok").toBool());
        // The refusal comes in the envelope, with ok false, not as a protocol error. It names the
        // trimmed code, so an empty branch gives "filial ." and an unregistered one reads just
        // like one that exists.
        EXPECT_EQ(envelope.value("error").toString(), QString("Usuário sem acesso à filial %1.").arg(k.branch.trimmed()));
      }
    }
    // Both allowed cases insert the same row, so the first must take it away again or the second
    // would find it already stored.
    if (k.allowed) {
      // Stored once: drop it for the next case.
      EfetRow stored = row("0001", "0002");
      ASSERT_TRUE(c->Call("SetEfeCliFatPah", Delta({Deleted(stored)})).value("ok").toBool());
    }
  }

  // A delta mixing both stores nothing, wherever the refused row is, and so does a row
  // moved to, or deleted at, another branch.
  const EfetRow mine = row("0001", "0003"), theirs = row("0002", "0001");
  struct DeltaCase {
    const char* what;
    QJsonArray delta;
  };
  const DeltaCase deltas[] = {
      {"allowed first", Delta({Inserted(mine), Inserted(theirs)})},
      {"refused first", Delta({Inserted(theirs), Inserted(mine)})},
      {"moved to another branch", Delta({Inserted(mine), Modified(mine, theirs)})},
      {"deleted at another branch", Delta({Inserted(mine), Deleted(theirs)})},
  };
  // Every delta holds the insert of `mine`, which alone would be allowed. Its diet, 0003, is not
  // used by the loop above, so any row found under it afterwards would come from a delta saved in
  // part.
  for (const DeltaCase& d : deltas) {
    SCOPED_TRACE(d.what);
    const QJsonObject envelope = c->Call("SetEfeCliFatPah", d.delta);
    EXPECT_FALSE(envelope.value("ok").toBool());
    EXPECT_EQ(envelope.value("error").toString(), "Usuário sem acesso à filial 0002.");
    EXPECT_TRUE(Rows(c->Payload("GetDadosValidacoes", {"0001", kServico, kClienteJ, DateJson(open), "0003"})).isEmpty());
  }
  // The same rows as the test user, who has both branches, are stored.
  EXPECT_TRUE(client_->Call("SetEfeCliFatPah", Delta({Inserted(mine), Inserted(theirs)})).value("ok").toBool());
}

// A save key belongs to the user who sent it: another user sending the same key has the
// save run with their own rights, never answered with the first user's recorded outcome.
TEST_P(Auth, ASaveKeyIsReplayedOnlyToTheUserWhoSentIt) {
  AddUser("so0001", "certa", "0001");
  AddUser("so0002", "certa", "0002");
  // The branch is left at its default, which the refusal below shows to be 0001: the first user
  // may save this row and the second may not.
  EfetRow r;
  r.data = today_.addDays(-1);  // after the latest closure, nothing stored
  r.quantidade = 4;
  const QJsonObject request{{"jsonrpc", "2.0"}, {"id", 5}, {"method", "SetEfeCliFatPah"},
                            {"params", Delta({Inserted(r)})}, {"key", "00112233445566778899aabbccddeeff"}};
  // Each send opens a new connection and sends the same bytes, key included, so the record of a
  // key has to outlive the connection it came on. No answer gives an empty object, which reads as
  // ok false.
  const auto send = [&](const QString& user) {
    auto c = SignedIn(user, "certa", 81);
    c->SendRaw(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    const std::optional<QJsonObject> answer = c->ReadAnswer();
    return answer ? answer->value("result").toObject() : QJsonObject{};
  };
  ASSERT_TRUE(send("so0001").value("ok").toBool());
  // A replay of the recorded outcome would say ok. The refusal for branch 0001 shows that the save
  // was judged by the rights of so0002.
  const QJsonObject other = send("so0002");
  EXPECT_FALSE(other.value("ok").toBool());
  EXPECT_EQ(other.value("error").toString(), "Usuário sem acesso à filial 0001.");
  EXPECT_TRUE(send("so0001").value("ok").toBool()) << "the first user's own key is still answered from its record";
}

TEST_P(Auth, ChangesToAUserReachTheOpenConnectionsOnTheNextCalls) {
  AddUser("mutavel", "certa", "0001,0002");
  auto c = SignedIn("mutavel", "certa", 90);
  const QJsonArray at0002{"0002", kClienteJ};
  EXPECT_TRUE(c->Call("GetMaiorApur", at0002).value("ok").toBool());

  User({"branches", "mutavel", "0001"});
  // The command has finished, but the running server may take a moment to notice, so the call is
  // repeated until the new rights show. Losing a branch refuses calls for that branch only; the
  // connection stays signed in.
  EXPECT_TRUE(Eventually(*c, "GetMaiorApur", at0002, [](const QJsonObject& a) {
    return a.value("result").toObject().value("error").toString() == "Usuário sem acesso à filial 0002.";
  }));
  User({"branches", "mutavel", "0001,0002"});
  EXPECT_TRUE(Eventually(*c, "GetMaiorApur", at0002, [](const QJsonObject& a) { return a.value("result").toObject().value("ok").toBool(); }));

  User({"disable", "mutavel"});
  // A disabled user gets the protocol error of a connection that is not signed in, instead of an
  // envelope with ok false.
  EXPECT_TRUE(Eventually(*c, "GetMaiorApur", {kFilial, kClienteJ}, [](const QJsonObject& a) { return ErrorCode(a) == -32001; }));
  // Signed out: enabling the user again does not sign the connection back in.
  User({"enable", "mutavel"});
  EXPECT_EQ(ErrorCode(c->Request("GetMaiorApur", {kFilial, kClienteJ})), -32001);
  // The connection itself is still good: a new rpc.open on it is enough, without connecting again.
  EXPECT_TRUE(c->Request("rpc.open", OpenParams("mutavel", "certa")).value("result").isArray());
  EXPECT_TRUE(c->Call("GetMaiorApur", {kFilial, kClienteJ}).value("ok").toBool());

  // A new password: the old one no longer signs in, the connection open goes on.
  const CommandRun passwd = UserCommand({"passwd", "mutavel"}, url_, "nova\n");
  ASSERT_EQ(passwd.code, 0) << passwd.output.toStdString();
  // Asked once, without Eventually: a new sign-in has to go by the new password at once, even if
  // open connections learn of changes a little later.
  EXPECT_EQ(ErrorCode(Client(91)->Request("rpc.open", OpenParams("mutavel", "certa"))), -32001);
  SignedIn("mutavel", "nova", 92);
  EXPECT_TRUE(c->Call("GetMaiorApur", {kFilial, kClienteJ}).value("ok").toBool());
}

TEST_P(Auth, TheDemoUserComesOnlyIntoADatabaseWithoutUsers) {
  // The fixture's server made it: every demo branch.
  auto demo = SignedIn("demo", "demo", 100);
  for (const char* b : {"0001", "0002", "0003"}) EXPECT_TRUE(demo->Call("GetMaiorApur", {b, kClienteJ}).value("ok").toBool()) << b;
  EXPECT_EQ(demo->Call("GetMaiorApur", {"9999", kClienteJ}).value("error").toString(), "Usuário sem acesso à filial 9999.");

  // A database with a user already gets no user with a known password.
  QTemporaryDir other;
  // Always SQLite, whichever backend the test runs on, because it needs a database of its own that
  // starts without users.
  const QString url = QStringLiteral("sqlite:") + other.filePath("site.sqlite");
  // This must come before the server starts: with no user in the database, --demo would add demo
  // and the refusal below would not happen.
  ASSERT_EQ(UserCommand({"add", "admin", "--branches", "0001"}, url, "forte\n").code, 0);
  ServerProcess site;
  QString error;
  ASSERT_TRUE(site.Start({"--database", url, "--demo"}, error)) << error.toStdString();
  RpcClient c;
  ASSERT_TRUE(c.Connect(site.Port()));
  EXPECT_EQ(ErrorCode(c.Request("rpc.open", OpenParams("demo", "demo"))), -32001);
  EXPECT_TRUE(c.Request("rpc.open", OpenParams("admin", "forte")).value("result").isArray());
}

TEST_P(Auth, TheUserCommandSaysWhatIsWrong) {
  struct Case {
    const char* what;
    QStringList args;
    QByteArray input;
    int code;
    const char* says;
  };
  // The rows share one database and run in order: maria from the first row is used by later ones,
  // and joao must not come into being. Exit codes are 2 for bad arguments, 3 for an unknown user,
  // 4 for a name already taken and 5 for a bad password. " 0003 ,0001" is stored trimmed and
  // sorted as 0001,0003. An unregistered branch brings a warning but is stored.
  const Case cases[] = {
      {"add", {"add", "maria", "--branches", "0001,0002"}, "s3nha\n", 0, "user 'maria' added, branches 0001,0002"},
      {"an existing name", {"add", "maria", "--branches", "0001"}, "outra\n", 4, "exists already"},
      {"an empty password", {"add", "joao", "--branches", "0001"}, "\n", 5, "the password is empty"},
      {"no password at all", {"add", "joao", "--branches", "0001"}, "", 5, "no password"},
      {"a password on the command line", {"add", "joao", "s3nha", "--branches", "0001"}, "", 2, "takes 1 argument"},
      {"no branches", {"add", "joao"}, "s3nha\n", 2, "wants --branches"},
      {"a code too long", {"add", "joao", "--branches", "00001"}, "s3nha\n", 2, "malformed branch list"},
      {"an empty code", {"add", "joao", "--branches", "0001,,0002"}, "s3nha\n", 2, "malformed branch list"},
      {"a semicolon", {"add", "joao", "--branches", "0001;0002"}, "s3nha\n", 2, "malformed branch list"},
      {"an empty list", {"add", "joao", "--branches", ""}, "s3nha\n", 2, "branch list is empty"},
      {"a name with a line break", {"add", "jo\nao", "--branches", "0001"}, "s3nha\n", 2, "control characters"},
      {"a name too long", {"add", QString(65, 'n'), "--branches", "0001"}, "s3nha\n", 2, "1 to 64 characters"},
      {"passwd of an unknown user", {"passwd", "joao"}, "s3nha\n", 3, "no user 'joao'"},
      {"passwd with an empty password", {"passwd", "maria"}, "\r\n", 5, "the password is empty"},
      {"a NUL in the password", {"passwd", "maria"}, QByteArray("s3n\0ha\n", 7), 5, "NUL character"},
      {"branches", {"branches", "maria", " 0003 ,0001"}, "", 0, "branches now 0001,0003"},
      {"branches unregistered", {"branches", "maria", "0001,0777"}, "", 0, "warning: branch 0777 is not registered"},
      {"branches of an unknown user", {"branches", "joao", "0001"}, "", 3, "no user 'joao'"},
      {"branches malformed", {"branches", "maria", "0001,0002,"}, "", 2, "malformed branch list"},
      {"disable", {"disable", "maria"}, "", 0, "user 'maria': disabled"},
      {"disable an unknown user", {"disable", "joao"}, "", 3, "no user 'joao'"},
      {"enable", {"enable", "maria"}, "", 0, "user 'maria': enabled"},
      {"enable an unknown user", {"enable", "joao"}, "", 3, "no user 'joao'"},
      {"an unknown command", {"remove", "maria"}, "", 2, "unknown command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CommandRun run = UserCommand(c.args, url_, c.input);
    EXPECT_EQ(run.code, c.code) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QString::fromUtf8(c.says))) << run.output.toStdString();
    // The command must not repeat a password, not even one wrongly given as an argument, where an
    // error message might quote it.
    EXPECT_FALSE(run.output.contains("s3nha"));
  }
  const CommandRun list = UserCommand({"list"}, url_, {});
  EXPECT_EQ(list.code, 0);
  const QStringList lines = list.output.split('\n');
  EXPECT_TRUE(lines.value(0).startsWith("USER")) << list.output.toStdString();
  const QString maria = lines.filter(QRegularExpression("^maria ")).value(0);
  // What the rows above left: active after disable and enable, and the branches of the last list
  // that was accepted, since the malformed one after it changed nothing. The closing "-" means no
  // sign-in yet, so this has to run before maria signs in below.
  EXPECT_TRUE(maria.contains(QRegularExpression(R"(^maria +active +0001,0777 +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC +-$)")))
      << list.output.toStdString();
  EXPECT_TRUE(lines.filter(QRegularExpression("^demo +active +0001,0002,0003 ")).size() == 1) << list.output.toStdString();
  // None of the refused adds left a user behind.
  EXPECT_TRUE(lines.filter(QRegularExpression("^joao ")).isEmpty());
  // The password given with the last add that succeeded, the first: "s3nha".
  SignedIn("maria", "s3nha", 110);
}

// Each test runs once on SQLite and once on PostgreSQL, so what it expects must hold for both.
INSTANTIATE_TEST_SUITE_P(Backends, Auth, testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

}  // namespace

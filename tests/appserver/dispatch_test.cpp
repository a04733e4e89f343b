// Request lines answered as a connection has them answered (HandleLine), on an SQLite file
// with the demo data as loaded on 18 December 2026: no sockets, no processes.
#include <gtest/gtest.h>

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <memory>
#include <optional>

#include "appserver/calllog.h"
#include "appserver/database.h"
#include "appserver/demo.h"
#include "appserver/dispatch.h"
#include "appserver/rdmefefathosp.h"
#include "appserver/savewriter.h"
#include "appserver/signin.h"
#include "appserver/users.h"

using namespace appserver;

namespace {

// Used by the suite's own sign-in only. The case tables spell the object's name out in their raw
// strings and in the expected messages, so a new name has to be changed there as well.
constexpr char kObject[] = "Kvr21500.rdmEfeFatHosp";

// The fields of the stored counts as date mode offers them.
const QByteArray kCountFields =
    R"("fields":[{"name":"CDFILIAL","type":"string","size":4},{"name":"CDCLIENTE","type":"string","size":21},)"
    R"({"name":"CDDIETPAD","type":"string","size":4},{"name":"DSDIETPAD","type":"string","size":50},)"
    R"({"name":"CDSERVFILI","type":"string","size":5},{"name":"DTEFETFATPAH","type":"datetime"},)"
    R"({"name":"CDFILIFATU","type":"string","size":4},{"name":"NRAPURACFAT","type":"string","size":10},)"
    R"({"name":"DIASEMANA","type":"string","size":8},{"name":"QTCOMEFATPAH","type":"float"}])";

// `rows` is the inside of the JSON list: row objects joined by commas, each with a "state" and its
// "values" or "original", or empty for a packet that changes nothing. The result is a single
// parameter, so callers put the brackets of the parameter list around it themselves.
QByteArray Delta(const QByteArray& rows) { return R"({"packet":{)" + kCountFields + R"(,"delta":true,"rows":[)" + rows + "]}}"; }

// The values are positional and must keep the order of kCountFields; the two nulls stand for
// CDFILIFATU and NRAPURACFAT. `date` is the day alone and gets its midnight here, and `count` is
// pasted without quotes so that it reads as a number: ("2026-11-20", "Sexta", "14") ends in
// "2026-11-20T00:00:00",null,null,"Sexta",14.
QByteArray CountRow(const char* date, const char* weekday, const char* count) {
  // The first literal has to be a QByteArray: a literal plus `date` would be the sum of two
  // pointers, which does not compile.
  return QByteArray(R"(["0001","J11222333000181","0001","Dieta geral","00001",")") + date + R"(T00:00:00",null,null,")" +
         weekday + "\"," + count + "]";
}

// `id` and `params` are pasted as raw JSON, while `method` gets its quotes here. A text id must
// therefore bring its own quotes, and malformed values can be passed on purpose, such as null, [1]
// or {"n":1} for an id.
QByteArray Request(const QByteArray& id, const QByteArray& method, const QByteArray& params) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + params + "}";
}

// The database, the server context and the signed-in user are set up once and shared by the tests
// of the suite. A test that stores a row must delete it again, or the rows another test expects to
// read may change with the order the tests run in.
class Dispatch : public testing::Test {
 protected:
  // Signs in by the two steps a connection goes through: HandleLine only takes the rpc.open apart,
  // and SignInService decides it. What the result gives back, the opened object and the user's
  // name, is kept in opened_ and peer_ for Call to pass along with later lines.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(dir_->isValid());
    context_ = std::make_unique<ServerContext>();
    QString error;
    ASSERT_TRUE(ParseDatabaseUrl(QStringLiteral("sqlite:") + dir_->filePath(QStringLiteral("dispatch.sqlite")), context_->database, error))
        << error.toStdString();
    // Low enough for a save of three rows to be over it.
    context_->options.maxDeltaRows = 2;
    context_->objects = {MakeRdmEfeFatHosp()};
    ASSERT_TRUE(calllog::Open(QStringLiteral("/dev/null"), error)) << error.toStdString();
    ASSERT_TRUE(InitPasswords());
    {
      // The block ends this set-up connection, which has a name of its own, before the first line
      // is handled.
      Db db(context_->database, QStringLiteral("dispatch-setup"));
      CreateSchema(db);
      // A fixed loading day keeps the expected answers the same whatever day the tests run. The
      // closing date of 28/11/2026 and the last count of 15/12/2026, for instance, are written as
      // constants in the cases.
      ASSERT_TRUE(LoadDemoData(db, QDate(2026, 12, 18)));
      // The user gets branches 0001 and 0002 and not 0003, which is the branch a later case asks
      // for to see the refusal.
      ASSERT_TRUE(AddUser(db, QStringLiteral("ana"), HashPassword("segredo"), {QStringLiteral("0001"), QStringLiteral("0002")}));
    }
    // The user stays empty until the sign-in below has succeeded. Connection 7 is also the number
    // Call gives to a caller who is not signed in.
    peer_ = Peer{7, QStringLiteral("127.0.0.1"), QString()};
    CallOutcome open = HandleLine(Request("1", "rpc.open", R"([")" + QByteArray(kObject) + R"(","ana","segredo"])"), *context_,
                                  nullptr, peer_, true);
    ASSERT_TRUE(open.signIn);
    // Check is called directly, so its result is at hand on the next line without waiting for a
    // callback.
    SignInService signIn(*context_, nullptr, 1);
    const SignInResult r = signIn.Check(*open.signIn);
    ASSERT_TRUE(r.opened) << r.response.toStdString();
    opened_ = r.opened;
    peer_.user = r.user;
  }
  // Goes from the user to the used: this thread's database connection first, then the context that
  // describes the database, and last the temporary folder, whose removal deletes the SQLite file.
  static void TearDownTestSuite() {
    DropThreadDb();
    context_.reset();
    dir_.reset();
  }

  // Each call stands alone: the `opened` of an outcome is not carried into the next call, so an
  // rpc.open that signs out here does not affect the calls after it. Without `signedIn` the line
  // comes from the same connection and address, but with no object and no user.
  static CallOutcome Call(const QByteArray& line, bool signedIn = true, bool deferSaves = false) {
    return HandleLine(line, *context_, signedIn ? opened_ : nullptr, signedIn ? peer_ : Peer{7, QStringLiteral("127.0.0.1"), {}},
                      deferSaves);
  }

  // Inline statics, so that they are defined within the class. `opened_` owns nothing and is null
  // until the set-up has signed in; tests also compare it by address to see which object an
  // outcome names.
  static inline std::unique_ptr<QTemporaryDir> dir_;
  static inline std::unique_ptr<ServerContext> context_;
  static inline const RemoteObject* opened_ = nullptr;
  static inline Peer peer_;
};

// Also checks the framing: an answer is one line, so its only line feed is the last byte, and a
// line feed within the JSON fails. The checks are EXPECTs because a function returning a value
// cannot use ASSERT; a response that is not JSON gives an empty object, on which the caller's own
// checks then fail.
QJsonObject Parsed(const QByteArray& response) {
  QJsonParseError e{};
  const QJsonDocument doc = QJsonDocument::fromJson(response, &e);
  EXPECT_EQ(e.error, QJsonParseError::NoError) << response.toStdString();
  EXPECT_TRUE(response.endsWith('\n') && response.count('\n') == 1) << response.toStdString();
  return doc.object();
}

TEST_F(Dispatch, EnvelopeFaultsGetTheirCodesAndTexts) {
  // `id` is the id expected in the answer, not the one sent: null where the line cannot be parsed
  // or its id is not acceptable, and otherwise the request's own id, even when another member is
  // at fault. The two defaults are last so that rows can omit them; a row that sets `signedIn` has
  // to write the id too.
  struct Case {
    const char* what;
    QByteArray line;
    int code;
    QString message;  // ending in "…": its beginning
    QJsonValue id = 1;
    bool signedIn = true;
  };
  const QString notJson = QStringLiteral("Mensagem que não é JSON válido: …");
  const QString invalidVersion = QStringLiteral("Requisição inválida: \"jsonrpc\" deve ser \"2.0\".");
  const QString invalidId = QStringLiteral("Requisição inválida: \"id\" deve ser um número ou um texto.");
  const QString invalidMethod = QStringLiteral("Requisição inválida: \"method\" deve ser um texto.");
  const QString invalidKey = QStringLiteral("Requisição inválida: \"key\" deve ser um texto de 32 dígitos hexadecimais minúsculos.");
  // Expected for an empty list, for four parameters and for one that is not a text. Leaving out
  // the user or the password of a known object is not this fault: such a request is handed to the
  // sign-in. An unknown object is reported first, even when its name is the only parameter.
  const QString openParams = QStringLiteral("rpc.open espera 3 parâmetros: o nome do objeto remoto, o usuário e a senha.");
  // Left without its full stop, because the cases end it in two ways: "." when the value has the
  // wrong shape, and ": …" when it has the right shape but its content cannot be read, as with
  // {"date":"ontem"}.
  const QString dateWanted = QStringLiteral("GetDadosValidacoes: o parâmetro 4 deve ser uma data ({\"date\":\"AAAA-MM-DDThh:mm:ss\"})");
  const QString deltaWanted = QStringLiteral("SetEfeCliFatPah: o parâmetro 1 deve ser um pacote de alterações ({\"packet\":{...}})");
  // Before signing in, an unknown method gets this text too and not the one for unknown methods,
  // so the sign-in has to be checked before the method's name is looked up.
  const QString signIn = QStringLiteral("Usuário ou senha inválidos.");
  const QByteArray apur = R"(["0001","J11222333000181"])";
  // An unfinished list: each case adds the date parameter under test, the diet and the closing
  // bracket.
  const QByteArray valid = R"(["0001","00001","J11222333000181",)";
  // The integer 9007199254740993 is 2^53 + 1. A double would round it to 9007199254740992, so the
  // line is expected to be refused as unreadable and not answered with a changed number.
  const Case cases[] = {
      {"not JSON", "hello", kParseError, notJson, QJsonValue::Null},
      {"cut short", R"({"jsonrpc":"2.0","id":1,"method":"GetMaiorApur","params":["0001")", kParseError, notJson, QJsonValue::Null},
      {"an integer a double does not hold", Request("1", "GetMaiorApur", R"(["0001",9007199254740993])"), kParseError, notJson,
       QJsonValue::Null},
      {"a batch", "[" + Request("1", "GetMaiorApur", apur) + "]", kInvalidRequest,
       QStringLiteral("Requisição inválida: lotes de requisições não são aceitos."), QJsonValue::Null},
      {"an empty batch", "[]", kInvalidRequest, QStringLiteral("Requisição inválida: lotes de requisições não são aceitos."),
       QJsonValue::Null},
      {"jsonrpc missing", R"({"id":1,"method":"GetMaiorApur","params":["0001","J11222333000181"]})", kInvalidRequest, invalidVersion},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":1,"method":"GetMaiorApur","params":["0001","J11222333000181"]})", kInvalidRequest,
       invalidVersion},
      {"jsonrpc a number", R"({"jsonrpc":2.0,"id":1,"method":"GetMaiorApur","params":["0001","J11222333000181"]})", kInvalidRequest,
       invalidVersion},
      {"id missing", R"({"jsonrpc":"2.0","method":"GetMaiorApur","params":["0001","J11222333000181"]})", kInvalidRequest, invalidId,
       QJsonValue::Null},
      {"id null", Request("null", "GetMaiorApur", apur), kInvalidRequest, invalidId, QJsonValue::Null},
      {"id true", Request("true", "GetMaiorApur", apur), kInvalidRequest, invalidId, QJsonValue::Null},
      {"id a list", Request("[1]", "GetMaiorApur", apur), kInvalidRequest, invalidId, QJsonValue::Null},
      {"id an object", Request(R"({"n":1})", "GetMaiorApur", apur), kInvalidRequest, invalidId, QJsonValue::Null},
      {"method missing", R"({"jsonrpc":"2.0","id":1,"params":[]})", kInvalidRequest, invalidMethod},
      {"method a number", R"({"jsonrpc":"2.0","id":1,"method":5,"params":[]})", kInvalidRequest, invalidMethod},
      {"method a list", R"({"jsonrpc":"2.0","id":"x","method":["GetMaiorApur"],"params":[]})", kInvalidRequest, invalidMethod,
       QStringLiteral("x")},
      {"a key of capitals", R"({"jsonrpc":"2.0","id":1,"method":"SetEfeCliFatPah","params":[],"key":"5F0C2A9E3B7D41C8A6E2F90B1D4C7E35"})",
       kInvalidRequest, invalidKey},
      {"a key too short", R"({"jsonrpc":"2.0","id":1,"method":"GetMaiorApur","params":[],"key":"5f0c2a9e"})", kInvalidRequest, invalidKey},
      {"a key a number", R"({"jsonrpc":"2.0","id":1,"method":"GetMaiorApur","params":[],"key":5})", kInvalidRequest, invalidKey},
      {"unknown method", Request("1", "GetNada", "[]"), kUnknownMethod,
       QStringLiteral("Método desconhecido em \"Kvr21500.rdmEfeFatHosp\": \"GetNada\".")},
      {"method of another case", Request("1", "getmaiorapur", apur), kUnknownMethod,
       QStringLiteral("Método desconhecido em \"Kvr21500.rdmEfeFatHosp\": \"getmaiorapur\".")},
      {"params an object", R"({"jsonrpc":"2.0","id":1,"method":"GetMaiorApur","params":{"filial":"0001"}})", kBadParams,
       QStringLiteral("Os parâmetros de GetMaiorApur devem ser uma lista (parâmetros posicionais).")},
      {"params missing", R"({"jsonrpc":"2.0","id":1,"method":"GetMaiorApur"})", kBadParams,
       QStringLiteral("GetMaiorApur espera 2 parâmetros e recebeu 0.")},
      {"one parameter short", Request("1", "GetMaiorApur", R"(["0001"])"), kBadParams,
       QStringLiteral("GetMaiorApur espera 2 parâmetros e recebeu 1.")},
      {"one parameter over", Request("1", "GetMaiorApur", R"(["0001","J11222333000181",""])"), kBadParams,
       QStringLiteral("GetMaiorApur espera 2 parâmetros e recebeu 3.")},
      {"a number for a text", Request("1", "GetMaiorApur", R"(["0001",11222333000181])"), kBadParams,
       QStringLiteral("GetMaiorApur: o parâmetro 2 deve ser um texto.")},
      {"null for a text", Request("1", "GetMaiorApur", R"([null,"J11222333000181"])"), kBadParams,
       QStringLiteral("GetMaiorApur: o parâmetro 1 deve ser um texto.")},
      {"a text for a date", Request("1", "GetDadosValidacoes", valid + R"("2026-12-10","0001"])"), kBadParams, dateWanted + "."},
      {"an object without date", Request("1", "GetDadosValidacoes", valid + R"({"dia":"2026-12-10"},"0001"])"), kBadParams,
       dateWanted + "."},
      {"a date that is none", Request("1", "GetDadosValidacoes", valid + R"({"date":"ontem"},"0001"])"), kBadParams,
       dateWanted + ": …"},
      {"a text for a delta", Request("1", "SetEfeCliFatPah", R"(["x"])"), kBadParams, deltaWanted + "."},
      {"a packet whose rows have no state", Request("1", "SetEfeCliFatPah", R"([{"packet":{"fields":[{"name":"N","type":"integer"}],"rows":[[1]]}}])"),
       kBadParams, deltaWanted + QStringLiteral(": as linhas não têm estado.")},
      {"rpc.open without parameters", Request("1", "rpc.open", "[]"), kBadParams, openParams},
      {"rpc.open with four", Request("1", "rpc.open", R"(["Kvr21500.rdmEfeFatHosp","ana","segredo","x"])"), kBadParams, openParams},
      {"rpc.open with a number", Request("1", "rpc.open", R"(["Kvr21500.rdmEfeFatHosp","ana",1])"), kBadParams, openParams},
      {"unknown object", Request("1", "rpc.open", R"(["Kvr99999.rdmNada","ana","segredo"])"), kRemoteObject,
       QStringLiteral("Objeto remoto desconhecido: \"Kvr99999.rdmNada\".")},
      {"unknown object before signing in", Request("1", "rpc.open", R"(["Kvr99999.rdmNada"])"), kRemoteObject,
       QStringLiteral("Objeto remoto desconhecido: \"Kvr99999.rdmNada\"."), 1, false},
      {"a read before signing in", Request("1", "GetMaiorApur", apur), kSignInFailed, signIn, 1, false},
      {"a save before signing in", Request("\"s\"", "SetEfeCliFatPah", "[" + Delta("") + "]"), kSignInFailed, signIn,
       QStringLiteral("s"), false},
      {"an unknown method before signing in", Request("1", "GetNada", "[]"), kSignInFailed, signIn, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Faults are answered at once in both modes; deferring must not hand a faulty save to the
    // writer.
    for (const bool defer : {false, true}) {
      const CallOutcome out = Call(c.line, c.signedIn, defer);
      const QJsonObject answer = Parsed(out.response);
      EXPECT_EQ(answer.value("jsonrpc"), QStringLiteral("2.0"));
      // An absent id would read as undefined, which differs from null, so the cases that expect
      // null require an explicit "id":null in the answer.
      EXPECT_EQ(answer.value("id"), c.id);
      EXPECT_FALSE(answer.contains("result"));
      const QJsonObject error = answer.value("error").toObject();
      EXPECT_EQ(error.value("code").toInt(), c.code);
      const QString message = error.value("message").toString();
      // The mark is a single QChar, so chopped(1) leaves the fixed beginning. The message must
      // also be longer than the mark's text, which means that some detail has to follow the
      // beginning.
      if (c.message.endsWith(QChar(u'…')))
        EXPECT_TRUE(message.startsWith(c.message.chopped(1)) && message.size() > c.message.size()) << message.toStdString();
      else
        EXPECT_EQ(message.toStdString(), c.message.toStdString());
      // A fault leaves the connection as it was.
      EXPECT_EQ(out.opened, c.signedIn ? opened_ : nullptr);
      EXPECT_FALSE(out.save);
      EXPECT_FALSE(out.signIn);
    }
  }
}

// An rpc.open that names the object is left to the sign-in, and signs the connection out
// until the sign-in's answer.
TEST_F(Dispatch, ASignInIsHandedOnAndSignsOutMeanwhile) {
  // `credentials` tells whether both the user and the password were given, which HandleLine can
  // see for itself; `signsIn` is what the sign-in then makes of them.
  struct Case {
    QByteArray params;
    bool credentials;
    QString user;
    QByteArray password;
    bool signsIn;
  };
  const Case cases[] = {
      {R"(["Kvr21500.rdmEfeFatHosp","ana","segredo"])", true, "ana", "segredo", true},
      {R"(["Kvr21500.rdmEfeFatHosp","ana","Segredo"])", true, "ana", "Segredo", false},
      {R"(["Kvr21500.rdmEfeFatHosp","an\u0061","segr\u00e9do"])", true, "ana", "segr\xc3\xa9" "do", false},
      {R"(["Kvr21500.rdmEfeFatHosp","ninguem","segredo"])", true, "ninguem", "segredo", false},
      {R"(["Kvr21500.rdmEfeFatHosp","ana"])", false, "ana", "", false},
      {R"(["Kvr21500.rdmEfeFatHosp"])", false, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.toStdString());
    for (const bool signedIn : {true, false}) {
      SignInService signIn(*context_, nullptr, 1);  // a throttle of its own
      const CallOutcome out = Call(Request("\"o-1\"", "rpc.open", c.params), signedIn);
      EXPECT_TRUE(out.response.isEmpty());
      EXPECT_EQ(out.opened, nullptr);
      // Holds for the cases without a password as well: the mark goes with the rpc.open, not with
      // what it carries.
      EXPECT_TRUE(out.secret);
      EXPECT_FALSE(out.save);
      ASSERT_TRUE(out.signIn);
      EXPECT_EQ(out.signIn->object, opened_);
      EXPECT_EQ(out.signIn->credentials, c.credentials);
      EXPECT_EQ(out.signIn->user, c.user);
      EXPECT_EQ(out.signIn->password, c.password);
      // The id travels with the sign-in because the answer is composed by Check and not by
      // HandleLine, whose response is empty here.
      EXPECT_EQ(out.signIn->id.value, QStringLiteral("o-1"));
      EXPECT_EQ(out.signIn->peer.address, peer_.address);

      // Check empties the password within the object it is given, so the comparison of the
      // password has to come before this call.
      const SignInResult r = signIn.Check(*out.signIn);
      EXPECT_TRUE(out.signIn->password.isEmpty());
      const QJsonObject answer = Parsed(r.response);
      EXPECT_EQ(answer.value("id"), QStringLiteral("o-1"));
      if (c.signsIn) {
        EXPECT_EQ(r.opened, opened_);
        EXPECT_EQ(r.user, QStringLiteral("ana"));
        // A successful sign-in answers with the list of the object's method names.
        EXPECT_TRUE(answer.value("result").toArray().contains(QStringLiteral("SetEfeCliFatPah")));
      } else {
        EXPECT_EQ(r.opened, nullptr);
        EXPECT_EQ(answer.value("error").toObject().value("code").toInt(), kSignInFailed);
      }
    }
  }
}

// The fast path reads a request from its bytes and copies its id as sent; the tree path
// re-encodes the id. Each line is answered as the same line with its "jsonrpc" key escaped
// (which the fast path leaves to the tree path) is answered, byte for byte; the same line
// with an id written otherwise ("7.0", "r\u002d7") shows which path answered it.
TEST_F(Dispatch, TheFastPathAnswersAsTheTreePath) {
  // `line` holds the placeholder ID where the id goes, so that one case can be sent with its id
  // spelled in two ways. The replacement changes each "ID" it finds, so those two capitals must
  // not occur together elsewhere in a line.
  struct Case {
    const char* what;
    QByteArray line;  // ID: the id
    QByteArray expected;  // in the answer
    QByteArray id = "7";
  };
  const QByteArray validacoes = R"(["0001","00001","J11222333000181",{"date":"2026-12-10T00:00:00"},"0001"])";
  const QByteArray efetData = R"(["0001","00001","J11222333000181",{"date":"2026-12-17T00:00:00"},"","S"])";
  // 20/11/2026 lies before the closing date of 28/11/2026, so this save is refused and stores no
  // count. That lets the same line be sent several times with the same answer.
  const QByteArray closed = Delta(R"({"state":"inserted","values":)" + CountRow("2026-11-20", "Sexta", "14") + "}");
  // Three rows against the maxDeltaRows of 2 set for the suite.
  const QByteArray tooMany = Delta(R"({"state":"deleted","original":)" + CountRow("2026-12-01", "Terça", "1") + R"(},)" +
                                   R"({"state":"deleted","original":)" + CountRow("2026-12-02", "Quarta", "1") + R"(},)" +
                                   R"({"state":"deleted","original":)" + CountRow("2026-12-03", "Quinta", "1") + "}");
  const Case cases[] = {
      {"GetPesqCliente", Request("ID", "GetPesqCliente", R"(["11222333000181","0001"])"),
       R"("rows":[["J11222333000181","J","11222333000181","Hospital Santa Clara S.A.","Santa Clara"]])"},
      {"GetPesqCliente, all", Request("ID", "GetPesqCliente", R"(["T","0001"])"), R"("NMRAZSOCCLIE")"},
      {"GetPesqServ", Request("ID", "GetPesqServ", R"(["0001","J11222333000181",""])"),
       R"("rows":[["00001","Refeições de pacientes"],["00002","Refeições de acompanhantes"]])"},
      {"GetDieta", Request("ID", "GetDieta", R"(["0001","J11222333000181","00001","0002"])"), R"("rows":[["0002","Dieta branda"]])"},
      {"GetDadosValidacoes", Request("ID", "GetDadosValidacoes", validacoes),
       R"("rows":[["0001","J11222333000181","0001","Dieta geral","00001","2026-12-10T00:00:00",null,null,36,"Quinta"]])"},
      {"GetMaiorApur", Request("ID", "GetMaiorApur", R"(["0001","J11222333000181"])"), R"("rows":[["2026-11-28T00:00:00"]])"},
      {"GetMaiorApur, none", Request("ID", "GetMaiorApur", R"(["0001","F52998224725"])"), R"("rows":[])"},
      {"GetEfetData, dates", Request("ID", "GetEfetData", efetData), R"("Dieta líquida","00001","2026-12-17T00:00:00")"},
      {"GetEfetData, diets", Request("ID", "GetEfetData", R"(["0001","00001","J11222333000181",{"date":"2026-12-01T00:00:00"},"0001","N"])"),
       R"("2026-12-02T00:00:00",null,null,"Quarta",32])"},
      {"GetMaiorData", Request("ID", "GetMaiorData", R"(["0001","J11222333000181","00001","0001"])"), R"("rows":[["2026-12-15T00:00:00"]])"},
      {"SetEfeCliFatPah, empty", Request("ID", "SetEfeCliFatPah", "[" + Delta("") + "]"), R"({"ok":true,"payload":0})"},
      {"SetEfeCliFatPah, refused", Request("ID", "SetEfeCliFatPah", "[" + closed + "]"),
       "Data de faturamento já apurada (apuração até 28/11/2026): linha 1 do pacote (filial 0001, cliente J11222333000181, "
       "serviço 00001, dieta 0001, data 20/11/2026)."},
      {"SetEfeCliFatPah, too many rows", Request("ID", "SetEfeCliFatPah", "[" + tooMany + "]"),
       "O pacote de alterações tem 3 linhas; o servidor aceita no máximo 2 por gravação."},
      {"a branch not the user's", Request("ID", "GetMaiorApur", R"(["0003","J11222333000181"])"),
       R"({"error":"Usuário sem acesso à filial 0003.","ok":false})"},
      {"a branch with spaces", Request("ID", "GetPesqServ", R"([" 0001 ","J11222333000181",""])"), R"("ok":true)"},
      {"a method's refusal", Request("ID", "GetEfetData", R"(["0001","00001","J11222333000181",{"date":"2026-12-17T00:00:00"},"","X"])"),
       R"({"error":"Modo de consulta dos efetivos inválido (use \"S\" ou \"N\").","ok":false})"},
      {"a text id", Request("ID", "GetMaiorApur", R"(["0001","J11222333000181"])"), R"({"id":"r-7","jsonrpc":"2.0","result":{"ok":true)",
       R"("r-7")"},
      {"a large id", Request("ID", "GetMaiorApur", R"(["0001","J11222333000181"])"), R"({"id":123456789012,")", "123456789012"},
      {"a negative id", Request("ID", "GetMaiorApur", R"(["0001","J11222333000181"])"), R"({"id":-3,")", "-3"},
      {"escaped texts", Request("ID", "GetDieta", R"(["\u0030001","J11222333000181","0000\u0031","\u0030002"])"),
       R"("rows":[["0002","Dieta branda"]])"},
      {"escaped text in a delta", Request("ID", "SetEfeCliFatPah", "[" + QByteArray(closed).replace("Sexta", "Sext\\u0061") + "]"),
       "Data de faturamento já apurada"},
      {"a read with a key", R"({"jsonrpc":"2.0","id":ID,"method":"GetMaiorApur","params":["0001","J11222333000181"],)"
                            R"("key":"00000000000000000000000000000001"})",
       R"("rows":[["2026-11-28T00:00:00"]])"},
      // Run once, then answered from its record.
      {"a keyed save", R"({"jsonrpc":"2.0","key":"00000000000000000000000000000002","id":ID,"method":"SetEfeCliFatPah","params":[)" +
                           closed + "]}",
       "Data de faturamento já apurada"},
      {"members in another order", R"({"params":["0001","J11222333000181"],"method":"GetMaiorApur","id":ID,"jsonrpc":"2.0"})",
       R"("rows":[["2026-11-28T00:00:00"]])"},
      {"members of its own", R"({"jsonrpc":"2.0","trace":{"a":[1,2.5,null,true,"x"]},"id":ID,"method":"GetMaiorApur",)"
                             R"("params":["0001","J11222333000181"],"z":"\u00e9"})",
       R"("rows":[["2026-11-28T00:00:00"]])"},
      {"whitespace", " {\t\"jsonrpc\" : \"2.0\" ,\r\n \"id\" : ID , \"method\":\"GetMaiorApur\" , \"params\" : [ \"0001\" , "
                     "\"J11222333000181\" ] } ",
       R"("rows":[["2026-11-28T00:00:00"]])"},
      {"whitespace in a date", Request("ID", "GetDadosValidacoes", R"(["0001","00001","J11222333000181", { "date" : "2026-12-10T00:00:00" } ,"0001"])"),
       R"("2026-12-10T00:00:00",null,null,36,"Quinta"]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The key is escaped below by a plain replacement of bytes, which must touch the member's name
    // and nothing else.
    ASSERT_EQ(c.line.count("\"jsonrpc\""), 1);
    const QByteArray line = QByteArray(c.line).replace("ID", c.id);
    const QByteArray fast = Call(line).response;
    EXPECT_TRUE(fast.contains(c.expected)) << fast.toStdString();
    EXPECT_TRUE(fast.startsWith("{\"id\":" + c.id + ",\"jsonrpc\":\"2.0\",\"result\":{")) << fast.toStdString();

    const QByteArray treeLine = QByteArray(line).replace("\"jsonrpc\"", "\"json\\u0072pc\"");
    EXPECT_EQ(Call(treeLine).response, fast);

    const QByteArray otherId = c.id.startsWith('"') ? QByteArray(c.id).replace("-", "\\u002d") : c.id + ".0";
    const QByteArray other = QByteArray(c.line).replace("ID", otherId);
    // The fast path must give the new spelling back, so 7.0 returns as 7.0. A line that had
    // quietly gone to the tree path would return 7 and fail here, although its answer was
    // otherwise right. The next check is the counterpart: the tree path turns 7.0 back into 7 and
    // so gives the first answer again.
    EXPECT_EQ(Call(other).response, QByteArray(fast).replace("{\"id\":" + c.id, "{\"id\":" + otherId));
    EXPECT_EQ(Call(QByteArray(other).replace("\"jsonrpc\"", "\"json\\u0072pc\"")).response, fast);
  }
}

// With `deferSaves` (SQLite's writer) a save that passed its checks is handed back to be
// written; otherwise, and for everything else, the call is answered at once.
TEST_F(Dispatch, ASaveIsDeferredOnlyWhenAsked) {
  // No count is stored for this diet on 17/12/2026 when the test begins, which the first case
  // confirms with its empty rows.
  const QByteArray row = CountRow("2026-12-17", "Quinta", "7");
  const QByteArray insert = Request("\"i\"", "SetEfeCliFatPah", "[" + Delta(R"({"state":"inserted","values":)" + row + "}") + "]");
  const QByteArray key = "5f0c2a9e3b7d41c8a6e2f90b1d4c7e35";
  QByteArray keyed = insert;
  // Position 1 is just after the opening brace, so the key becomes the first member and the rest
  // of the line stays the same.
  keyed.insert(1, R"("key":")" + key + "\",");
  const QByteArray remove = Request("\"d\"", "SetEfeCliFatPah", "[" + Delta(R"({"state":"deleted","original":)" + row + "}") + "]");
  const QByteArray stored = Request("9", "GetDadosValidacoes", R"(["0001","00001","J11222333000181",{"date":"2026-12-17T00:00:00"},"0001"])");
  // Asks through the same calls as a client, always signed in, whatever the case under test does.
  // The check for "ok" keeps a failed read from counting as a stored row, since its answer has no
  // empty rows either.
  const auto isStored = [&stored] {
    const QByteArray answer = Call(stored).response;
    EXPECT_TRUE(answer.contains(R"("ok":true)")) << answer.toStdString();
    return !answer.contains(R"("rows":[])");
  };
  SaveWriter writer(*context_);
  struct Case {
    const char* what;
    QByteArray line;
    bool defer;
    bool deferred;
    QByteArray expected;  // in the answer, once written
    bool storedAfter;
    bool signedIn = true;
  };
  // The cases are a sequence on one row and must keep their order. The keyed save stores it; the
  // same key again is answered with the first result, payload 1, and no duplicate error; the save
  // without a key meets the stored row and is refused; the inline delete removes it. The faults
  // that follow must then leave nothing stored. Too many rows are refused before the save is
  // handed back, but a duplicate is found only when the writer runs.
  const Case cases[] = {
      {"a read, deferring saves", stored, true, false, R"("rows":[])", false},
      {"a keyed save, deferred", keyed, true, true, R"({"id":"i","jsonrpc":"2.0","result":{"ok":true,"payload":1}})", true},
      {"the same keyed save again, answered from its record", keyed, true, true,
       R"({"id":"i","jsonrpc":"2.0","result":{"ok":true,"payload":1}})", true},
      {"the same save without its key, refused by the writer", insert, true, true, "Data de faturamento já cadastrada", true},
      {"a save inline", remove, false, false, R"({"id":"d","jsonrpc":"2.0","result":{"ok":true,"payload":1}})", false},
      {"a save's parameter fault", Request("1", "SetEfeCliFatPah", R"([{"rows":[]}])"), true, false, R"("code":-32602)", false},
      {"a save over the rows' limit",
       Request("1", "SetEfeCliFatPah", "[" + Delta(R"({"state":"inserted","values":)" + row + "}," + R"({"state":"inserted","values":)" +
                                                   row + "}," + R"({"state":"inserted","values":)" + row + "}") + "]"),
       true, false, "o servidor aceita no máximo 2 por gravação", false},
      {"a save before signing in", insert, true, false, R"("code":-32001)", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before the call because the row may already be there: a deferred save must leave the
    // state as it was, whether that was stored or not, until it is posted.
    const bool storedBefore = isStored();
    CallOutcome out = Call(c.line, c.signedIn, c.defer);
    QByteArray answer = out.response;
    if (c.deferred) {
      EXPECT_TRUE(out.response.isEmpty());
      ASSERT_TRUE(out.save);
      // Relies on SetEfeCliFatPah being the last method in the object's list; a method added after
      // it would fail this comparison.
      EXPECT_EQ(out.save->method, &opened_->methods.back());
      EXPECT_EQ(out.save->args.size(), 1);
      EXPECT_EQ(out.save->key, c.line.contains(key) ? key : QByteArray());
      EXPECT_EQ(out.save->call.user, QStringLiteral("ana"));
      EXPECT_EQ(out.save->logMethod, QStringLiteral("SetEfeCliFatPah"));
      EXPECT_EQ(out.save->connection, peer_.connection);
      EXPECT_EQ(out.opened, opened_);
      EXPECT_EQ(isStored(), storedBefore);  // nothing written yet
      // Post either returns the answer or gives it later through the callback. Here it has to be
      // returned at once, so the callback only reports a failure.
      std::optional<QByteArray> written = writer.Post(std::move(out.save), [](QByteArray) { ADD_FAILURE() << "answered later"; });
      ASSERT_TRUE(written.has_value());
      answer = *written;
    } else {
      EXPECT_FALSE(out.save);
    }
    EXPECT_TRUE(answer.contains(c.expected)) << answer.toStdString();
    // Called for its checks of the JSON and of the single closing line feed; the object it returns
    // is not needed.
    Parsed(answer);
    EXPECT_EQ(isStored(), c.storedAfter);
  }
}

}  // namespace

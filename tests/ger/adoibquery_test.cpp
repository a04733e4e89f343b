// The shared data module and the branch query, on a temporary SQLite file and on
// PostgreSQL when one can be started.
#include <gtest/gtest.h>

#include <QSqlQuery>
#include <QTemporaryDir>

#include "classlib/data/datasource.h"
#include "suite/ger/adoibquery.h"
#include "suite/ger/dtmdbgeral.h"
#include "tests/ger/pgcluster.h"

namespace {

const QStringList kFilialSQL = {"SELECT CDFILIAL, NMFILIAL", "  FROM FILIAL",
                                " WHERE (CDFILIAL = :P_CDFILIAL) OR (:P_TCDFILIAL = 'T')",
                                " ORDER BY CDFILIAL"};

QStringList column(TDataSet& ds, const QString& field) {
  QStringList out;
  for (ds.First(); !ds.Eof(); ds.Next()) out.append(ds.FieldByName(field)->AsString());
  return out;
}

// The screen's members: the query with its two string fields, owned by a form.
struct BranchQuery {
  TComponent form;
  TADOIBQuery* qryFilial;
  TADOIBStringField* qryFilialCDFILIAL;
  TADOIBStringField* qryFilialNMFILIAL;
  TDataSource* dtsFilial;

  BranchQuery() {
    form.SetName("frmTeste");
    qryFilial = dynamic_cast<TADOIBQuery*>(TComponentRegistry::Create("TADOIBQuery", &form));
    qryFilial->SetPropertyByName("Name", "qryFilial");
    qryFilial->SetPropertyByName("SQL", kFilialSQL);
    qryFilial->SetPropertyByName("SQL_ORACLE", QStringList(kFilialSQL) << " ");
    qryFilial->SetPropertyByName("SQL_MSSQL", kFilialSQL);
    qryFilial->SetPropertyByName("SQL_IB", kFilialSQL);
    qryFilial->SetPropertyByName("CacheSize", 1);
    qryFilial->SetPropertyByName("ParamCheck", true);
    qryFilialCDFILIAL = field("qryFilialCDFILIAL", "CDFILIAL", 4, "Código");
    qryFilialCDFILIAL->SetPropertyByName("DisplayWidth", 6);
    qryFilialCDFILIAL->SetPropertyByName("EditMask", ">aaaa;0; ");
    qryFilialNMFILIAL = field("qryFilialNMFILIAL", "NMFILIAL", 30, "Nome");
    dtsFilial = dynamic_cast<TDataSource*>(TComponentRegistry::Create("TDataSource", &form));
    dtsFilial->SetPropertyByName("Name", "dtsFilial");
    dtsFilial->SetPropertyByName("DataSet", "qryFilial.Query");
    for (int i = 0; i < form.ComponentCount(); ++i) form.Components(i)->Loaded();
  }

  TADOIBStringField* field(const char* name, const char* fieldName, int size, const char* label) {
    auto* f = dynamic_cast<TADOIBStringField*>(TComponentRegistry::Create("TADOIBStringField", &form));
    f->SetPropertyByName("Name", name);
    f->SetPropertyByName("FieldName", fieldName);
    f->SetPropertyByName("Size", size);
    f->SetPropertyByName("DisplayLabel", QString::fromUtf8(label));
    f->SetParentComponent(qryFilial);
    return f;
  }

  void openWith(const QString& code, const QString& all) {
    qryFilial->Close();
    qryFilial->ParamByName("P_CDFILIAL").SetAsString(code);
    qryFilial->ParamByName("P_TCDFILIAL").SetAsString(all);
    qryFilial->Open();
  }
};

class LocalDatabase : public ::testing::TestWithParam<TDBKind> {
 protected:
  void SetUp() override {
    if (GetParam() == TDBKind::PostgreSQL) {
      QString why;
      bool notInstalled = false;
      const QString url = TestPostgresUrl(&why, &notInstalled);
      if (url.isEmpty() && notInstalled) GTEST_SKIP() << "no PostgreSQL: " << why.toStdString();
      ASSERT_FALSE(url.isEmpty()) << "PostgreSQL is installed but did not start: " << why.toStdString();
      dtmDBGeral().Open(url);
      QSqlQuery(dtmDBGeral().adcGeral()).exec("DROP TABLE IF EXISTS FILIAL");
    } else {
      ASSERT_TRUE(dir_.isValid());
      dtmDBGeral().Open("sqlite:" + dir_.filePath("sub/local.db"));
    }
    ASSERT_EQ(dtmDBGeral().Kind(), GetParam());
    dtmDBGeral().CriaFilial();
  }
  void TearDown() override { dtmDBGeral().Close(); }

  void exec(const QString& sql) {
    QSqlQuery q(dtmDBGeral().adcGeral());
    ASSERT_TRUE(q.exec(sql)) << sql.toStdString();
  }
  int branchCount() {
    QSqlQuery q(dtmDBGeral().adcGeral());
    EXPECT_TRUE(q.exec("SELECT COUNT(*) FROM FILIAL") && q.next());
    return q.value(0).toInt();
  }

  QTemporaryDir dir_;
};

}  // namespace

TEST_P(LocalDatabase, DemoBranchesAreCreatedOnce) {
  const int demo = branchCount();
  EXPECT_GE(demo, 2);
  dtmDBGeral().CriaFilial();
  EXPECT_EQ(branchCount(), demo);
  // A table with its own rows is left alone.
  exec("DELETE FROM FILIAL");
  exec("INSERT INTO FILIAL (CDFILIAL, NMFILIAL) VALUES ('0099', 'Própria')");
  dtmDBGeral().CriaFilial();
  EXPECT_EQ(branchCount(), 1);
}

TEST_P(LocalDatabase, BranchQueryByParameters) {
  exec("INSERT INTO FILIAL (CDFILIAL, NMFILIAL) VALUES ('0000', 'Inserida por último')");
  BranchQuery b;
  EXPECT_EQ(b.qryFilial->ActiveSQL(), kFilialSQL);

  struct Case {
    const char* name;
    QString code, all;
    QStringList expected;  // null: every branch, in code order
  };
  const std::vector<Case> cases = {
      {"all", "", "T", {}},
      {"all, code ignored", "0002", "T", {}},
      {"one code", "0001", "0001", {"0001"}},
      {"unknown code", "9999", "9999", QStringList{}},
      {"lower-case t is a code", "t", "t", QStringList{}},
      {"quote is data", "0001' OR '1'='1", "0001' OR '1'='1", QStringList{}},
      {"SQL is data", "x'); DROP TABLE FILIAL; --", "T'--", QStringList{}},
  };
  QSqlQuery q(dtmDBGeral().adcGeral());
  ASSERT_TRUE(q.exec("SELECT CDFILIAL FROM FILIAL"));
  QStringList every;
  while (q.next()) every.append(q.value(0).toString());
  std::sort(every.begin(), every.end());
  ASSERT_TRUE(every.contains("0001"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.openWith(c.code, c.all);
    EXPECT_TRUE(b.qryFilial->Active());
    const QStringList codes = column(b.qryFilial->Query(), "CDFILIAL");
    const bool wantsAll = c.expected.isEmpty() && c.all == "T";
    EXPECT_EQ(codes, wantsAll ? every : c.expected);
    EXPECT_EQ(b.qryFilial->IsEmpty(), codes.isEmpty());
  }
  EXPECT_EQ(branchCount(), every.size());  // the table is still there
}

TEST_P(LocalDatabase, FieldsFeedTheDataSource) {
  BranchQuery b;
  EXPECT_EQ(b.dtsFilial->DataSet(), &b.qryFilial->Query());
  EXPECT_EQ(b.dtsFilial->State(), dsInactive);
  EXPECT_TRUE(b.qryFilial->IsEmpty());

  b.openWith("0001", "0001");
  EXPECT_EQ(b.dtsFilial->State(), dsBrowse);
  TClientDataSet& ds = b.qryFilial->Query();
  ASSERT_EQ(ds.FieldCount(), 2);
  EXPECT_EQ(ds.Fields(0), b.qryFilialCDFILIAL);
  EXPECT_EQ(ds.Fields(1), b.qryFilialNMFILIAL);
  EXPECT_EQ(b.qryFilialCDFILIAL->DisplayLabel(), "Código");
  EXPECT_EQ(b.qryFilialCDFILIAL->Size(), 4);
  EXPECT_EQ(b.qryFilialCDFILIAL->AsString(), "0001");
  EXPECT_EQ(b.qryFilialNMFILIAL->AsString(), "Matriz São Paulo");
  EXPECT_EQ(ds.RecordCount(), 1);

  b.qryFilial->Open();  // already open: nothing happens
  EXPECT_EQ(ds.RecordCount(), 1);
  b.qryFilial->Close();
  EXPECT_FALSE(b.qryFilial->Active());
  EXPECT_EQ(b.dtsFilial->State(), dsInactive);
  EXPECT_TRUE(b.qryFilial->IsEmpty());
}

TEST_P(LocalDatabase, FailuresRaiseAndLeaveTheQueryClosed) {
  BranchQuery b;
  EXPECT_THROW(b.qryFilial->ParamByName("P_NADA"), EDatabaseError);
  EXPECT_EQ(&b.qryFilial->ParamByName("p_cdfilial"), &b.qryFilial->ParamByName("P_CDFILIAL"));

  b.qryFilial->SetSQL({"SELECT CDFILIAL, NMFILIAL FROM FILIAL_NADA"});
  try {
    b.qryFilial->Open();
    ADD_FAILURE() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_TRUE(e.Message().startsWith("Erro na consulta qryFilial ao banco de dados local")) << e.what();
  }
  EXPECT_FALSE(b.qryFilial->Active());

  b.qryFilial->SetSQL({"SELECT NMFILIAL FROM FILIAL"});  // CDFILIAL missing
  EXPECT_THROW(b.qryFilial->Open(), EDatabaseError);
  EXPECT_FALSE(b.qryFilial->Active());

  // A name longer than its field is refused, not cut.
  exec("INSERT INTO FILIAL (CDFILIAL, NMFILIAL) VALUES ('0077', 'Nome')");
  b.qryFilial->SetSQL({"SELECT CDFILIAL, NMFILIAL || NMFILIAL || NMFILIAL || NMFILIAL || NMFILIAL || NMFILIAL || NMFILIAL || NMFILIAL AS NMFILIAL",
                       "FROM FILIAL WHERE CDFILIAL = '0077'"});
  EXPECT_THROW(b.qryFilial->Open(), EDatabaseError);
  EXPECT_FALSE(b.qryFilial->Active());

  dtmDBGeral().Close();
  b.qryFilial->SetSQL(kFilialSQL);
  EXPECT_THROW(b.openWith("0001", "0001"), EDatabaseError);
}

TEST_P(LocalDatabase, QueryWithoutPersistentFieldsTakesTheResultColumns) {
  TADOIBQuery q;
  q.SetSQL({"SELECT CDFILIAL, NMFILIAL FROM FILIAL WHERE CDFILIAL = :C"});
  q.ParamByName("C").SetAsString("0001");
  q.Open();
  ASSERT_EQ(q.Query().FieldCount(), 2);
  EXPECT_EQ(q.Query().FieldByName("NMFILIAL")->AsString(), "Matriz São Paulo");
}

INSTANTIATE_TEST_SUITE_P(Kinds, LocalDatabase,
                         ::testing::Values(TDBKind::SQLite, TDBKind::PostgreSQL),
                         [](const auto& info) {
                           return info.param == TDBKind::SQLite ? "SQLite" : "PostgreSQL";
                         });

TEST(DataModule, OpenFailuresNameTheDatabaseButNotThePassword) {
  TdtmDBGeral module;
  try {
    module.Open("postgresql://usuario:segredo@127.0.0.1:1/banco");
    ADD_FAILURE() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_TRUE(e.Message().contains("127.0.0.1:1/banco")) << e.what();
    EXPECT_FALSE(e.Message().contains("segredo")) << e.what();
  }
  EXPECT_FALSE(module.Connected());
  EXPECT_THROW(module.Open("postgresql://"), EDatabaseError);
  EXPECT_THROW(module.CriaFilial(), EDatabaseError);
}

TEST(PositionalSQL, NamedParametersBecomePlaceholders) {
  struct Case {
    QString sql, expected;
    QStringList names;
  };
  const std::vector<Case> cases = {
      {"WHERE (A = :P_A) OR (:P_B = 'T')", "WHERE (A = ?) OR (? = 'T')", {"P_A", "P_B"}},
      {"WHERE A = :X OR B = :X", "WHERE A = ? OR B = ?", {"X", "X"}},
      {"SELECT ':NAO', 'it''s :NAO', \":NAO\" FROM T", "SELECT ':NAO', 'it''s :NAO', \":NAO\" FROM T", {}},
      {"SELECT A::text, B FROM T -- :NAO\nWHERE C = :SIM", "SELECT A::text, B FROM T -- :NAO\nWHERE C = ?", {"SIM"}},
      {"SELECT /* :NAO */ A FROM T WHERE B=:SIM1", "SELECT /* :NAO */ A FROM T WHERE B=?", {"SIM1"}},
      {"SELECT 'unterminated :NAO", "SELECT 'unterminated :NAO", {}},
      {"A = : B", "A = : B", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql.toStdString());
    QStringList names;
    EXPECT_EQ(TADOIBQuery::PositionalSQL(c.sql, names), c.expected);
    EXPECT_EQ(names, c.names);
  }
}

TEST(ADOIBQuery, ParametersFollowTheTextAndKeepTheirValues) {
  TADOIBQuery q;
  q.SetSQL(kFilialSQL);
  ASSERT_EQ(q.ParamCount(), 2);
  q.ParamByName("P_CDFILIAL").SetAsString("0001");
  q.SetSQL({"SELECT 1 FROM FILIAL WHERE CDFILIAL = :P_CDFILIAL OR :P_CDFILIAL = ''"});
  EXPECT_EQ(q.ParamCount(), 1);
  EXPECT_EQ(q.ParamByName("P_CDFILIAL").AsString(), "0001");
  EXPECT_THROW(q.ParamByName("P_TCDFILIAL"), EDatabaseError);
}

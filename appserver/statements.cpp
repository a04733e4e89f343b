/*
 * Holds the SQL text of the server's named statements and hands out the one that fits the database
 * in use. The texts sit in a constant table indexed by the value of Statement, and a compile-time
 * check keeps table and enumeration in step. A row has one text for both databases, or a second
 * one where PostgreSQL needs its own. Pieces shared between texts are macros, as adjacent string
 * literals are joined at compile time. A caller binds its values in the order of the question
 * marks.
 */
#include "appserver/statements.h"

#include <array>

#include "appserver/database.h"

namespace appserver {

namespace {

// One row of the table. The statement is stored beside its texts so that InOrder can compare it
// with the row's position; StatementSql does not read it.
struct Text {
  Statement statement;
  const char* sql;                   // nullptr: not run on SQLite
  const char* postgresql = nullptr;  // where PostgreSQL's differs
};

// Names one stored count by its five key columns. Its question marks come last in the statements
// that use it: UpdateCount binds the count and then the key, and MoveCount the new key, the new
// count and the old key, 5 + 1 + 5 = 11 values.
#define KVR_COUNT_KEY " WHERE CDFILIAL = ? AND CDCLIENTE = ? AND CDSERVFILI = ? AND CDDIETPAD = ? AND DTEFETFATPAH = ?"
// The last three columns come from the joined e, so they are null for a diet that has no count
// stored for the date.
#define KVR_EFET_COLUMNS "SELECT d.CDDIETPAD, p.DSDIETPAD, e.CDFILIFATU, e.NRAPURACFAT, e.QTCOMEFATPAH"
// One row per diet of the service, each diet's count looked up by the whole key.
// PostgreSQL is held to that by LATERAL, whatever its statistics say (a join let it scan
// the service's every row for the date); SQLite joins loop by loop anyway.
#define KVR_EFET_LITE                                                                      \
  KVR_EFET_COLUMNS                                                                         \
  "  FROM SERVDIET d JOIN DIETPAD p ON p.CDDIETPAD = d.CDDIETPAD"                          \
  "  LEFT JOIN EFECLIFATPAH e ON e.CDFILIAL = d.CDFILIAL AND e.CDCLIENTE = d.CDCLIENTE"    \
  "   AND e.CDSERVFILI = d.CDSERVFILI AND e.CDDIETPAD = d.CDDIETPAD AND e.DTEFETFATPAH = ?" \
  " WHERE d.CDFILIAL = ? AND d.CDCLIENTE = ? AND d.CDSERVFILI = ?"
// The date is tested inside the join in both texts, not in the outer WHERE, which would drop the
// diets without a count. LIMIT 1 keeps the planner from flattening the subquery into an ordinary
// join. Both texts bind the date first, then CDFILIAL, CDCLIENTE and CDSERVFILI, so a caller binds
// alike on either database.
#define KVR_EFET_PG                                                                                  \
  KVR_EFET_COLUMNS                                                                                   \
  "  FROM SERVDIET d JOIN DIETPAD p ON p.CDDIETPAD = d.CDDIETPAD"                                    \
  "  LEFT JOIN LATERAL (SELECT x.CDFILIFATU, x.NRAPURACFAT, x.QTCOMEFATPAH FROM EFECLIFATPAH x"      \
  "   WHERE x.CDFILIAL = d.CDFILIAL AND x.CDCLIENTE = d.CDCLIENTE AND x.CDSERVFILI = d.CDSERVFILI"   \
  "    AND x.CDDIETPAD = d.CDDIETPAD AND x.DTEFETFATPAH = ? LIMIT 1) e ON TRUE"                       \
  " WHERE d.CDFILIAL = ? AND d.CDCLIENTE = ? AND d.CDSERVFILI = ?"
// Ends in an open WHERE, so that a statement can add an AND condition and its ORDER BY. The join
// with FILICLIE leaves only the clients tied to the CDFILIAL asked for.
#define KVR_PESQ_CLIENTE                                                     \
  "SELECT c.CDCLIENTE, c.IDTPIJURCLIE, c.NRINSJURCLIE, c.NMRAZSOCCLIE, c.NMFANTCLIE" \
  "  FROM CLIENTE c JOIN FILICLIE f ON f.CDCLIENTE = c.CDCLIENTE"          \
  " WHERE f.CDFILIAL = ?"
#define KVR_PESQ_SERV "SELECT CDSERVFILI, NMSERVICO FROM SERVFILI WHERE CDFILIAL = ? AND CDCLIENTE = ?"
#define KVR_DIETA                                                                            \
  "SELECT d.CDDIETPAD, p.DSDIETPAD FROM SERVDIET d JOIN DIETPAD p ON p.CDDIETPAD = d.CDDIETPAD" \
  " WHERE d.CDFILIAL = ? AND d.CDCLIENTE = ? AND d.CDSERVFILI = ?"
// Shared by both databases' texts, so that the columns keep one order. When no count is stored no
// row comes back, and FOR UPDATE then has nothing to lock.
#define KVR_STORED_COUNT "SELECT QTCOMEFATPAH, CDFILIFATU, NRAPURACFAT FROM EFECLIFATPAH" KVR_COUNT_KEY

// In the order of the enumeration.
constexpr std::array<Text, StatementCount> texts = {{
    {Statement::ClosureEnd, "SELECT MAX(DTFIMAPURAC) FROM APURACFAT WHERE CDFILIAL = ? AND CDCLIENTE = ?"},
    {Statement::StoredRows,
     "SELECT e.DTEFETFATPAH, p.DSDIETPAD, e.CDFILIFATU, e.NRAPURACFAT, e.QTCOMEFATPAH"
     "  FROM EFECLIFATPAH e JOIN DIETPAD p ON p.CDDIETPAD = e.CDDIETPAD"
     " WHERE e.CDFILIAL = ? AND e.CDCLIENTE = ? AND e.CDSERVFILI = ? AND e.CDDIETPAD = ?"
     "   AND e.DTEFETFATPAH >= ? AND e.DTEFETFATPAH <= ?"
     " ORDER BY e.DTEFETFATPAH"},
    {Statement::PesqClienteAll, KVR_PESQ_CLIENTE " ORDER BY c.NMRAZSOCCLIE, c.CDCLIENTE"},
    {Statement::PesqClienteInscricao, KVR_PESQ_CLIENTE " AND c.NRINSJURCLIE = ? ORDER BY c.NMRAZSOCCLIE, c.CDCLIENTE"},
    {Statement::PesqServAll, KVR_PESQ_SERV " ORDER BY CDSERVFILI"},
    {Statement::PesqServOne, KVR_PESQ_SERV " AND CDSERVFILI = ? ORDER BY CDSERVFILI"},
    {Statement::DietaAll, KVR_DIETA " ORDER BY d.CDDIETPAD"},
    {Statement::DietaOne, KVR_DIETA " AND d.CDDIETPAD = ? ORDER BY d.CDDIETPAD"},
    {Statement::EfetDataAll, KVR_EFET_LITE " ORDER BY d.CDDIETPAD", KVR_EFET_PG " ORDER BY d.CDDIETPAD"},
    {Statement::EfetDataOne, KVR_EFET_LITE " AND d.CDDIETPAD = ? ORDER BY d.CDDIETPAD",
     KVR_EFET_PG " AND d.CDDIETPAD = ? ORDER BY d.CDDIETPAD"},
    {Statement::EfetDataAnyStored,
     "SELECT 1 FROM SERVDIET d JOIN EFECLIFATPAH e ON e.CDFILIAL = d.CDFILIAL AND e.CDCLIENTE = d.CDCLIENTE"
     "  AND e.CDSERVFILI = d.CDSERVFILI AND e.CDDIETPAD = d.CDDIETPAD AND e.DTEFETFATPAH = ?"
     " WHERE d.CDFILIAL = ? AND d.CDCLIENTE = ? AND d.CDSERVFILI = ? LIMIT 1",
     "SELECT 1 FROM SERVDIET d CROSS JOIN LATERAL (SELECT 1 FROM EFECLIFATPAH x"
     "  WHERE x.CDFILIAL = d.CDFILIAL AND x.CDCLIENTE = d.CDCLIENTE AND x.CDSERVFILI = d.CDSERVFILI"
     "   AND x.CDDIETPAD = d.CDDIETPAD AND x.DTEFETFATPAH = ? LIMIT 1) e"
     " WHERE d.CDFILIAL = ? AND d.CDCLIENTE = ? AND d.CDSERVFILI = ? LIMIT 1"},
    {Statement::MaiorData,
     "SELECT MAX(DTEFETFATPAH) FROM EFECLIFATPAH WHERE CDFILIAL = ? AND CDCLIENTE = ? AND CDSERVFILI = ? AND CDDIETPAD = ?"},
    // PostgreSQL only: SQLite's write transaction holds the lock from its start.
    {Statement::LockClosureShared, nullptr, "SELECT pg_advisory_xact_lock_shared(hashtext(?), hashtext(?))"},
    {Statement::HasServDiet, "SELECT 1 FROM SERVDIET WHERE CDFILIAL = ? AND CDCLIENTE = ? AND CDSERVFILI = ? AND CDDIETPAD = ?"},
    {Statement::HasFilial, "SELECT 1 FROM FILIAL WHERE CDFILIAL = ?"},
    {Statement::HasFiliClie, "SELECT 1 FROM FILICLIE WHERE CDFILIAL = ? AND CDCLIENTE = ?"},
    {Statement::HasServFili, "SELECT 1 FROM SERVFILI WHERE CDFILIAL = ? AND CDCLIENTE = ? AND CDSERVFILI = ?"},
    // PostgreSQL locks the row read for the change.
    {Statement::StoredCount, KVR_STORED_COUNT, KVR_STORED_COUNT " FOR UPDATE"},
    {Statement::InsertCount,
     "INSERT INTO EFECLIFATPAH (CDFILIAL, CDCLIENTE, CDSERVFILI, CDDIETPAD, DTEFETFATPAH, QTCOMEFATPAH)"
     " VALUES (?, ?, ?, ?, ?, ?)"},
    {Statement::UpdateCount, "UPDATE EFECLIFATPAH SET QTCOMEFATPAH = ?" KVR_COUNT_KEY},
    {Statement::MoveCount,
     "UPDATE EFECLIFATPAH SET CDFILIAL = ?, CDCLIENTE = ?, CDSERVFILI = ?, CDDIETPAD = ?,"
     " DTEFETFATPAH = ?, QTCOMEFATPAH = ?" KVR_COUNT_KEY},
    {Statement::DeleteCount, "DELETE FROM EFECLIFATPAH" KVR_COUNT_KEY},
    {Statement::InsertAudit,
     "INSERT INTO KVRAUDITORIA (DTHRAUDITORIA, NMUSUARIO, DSENDERECO, IDOPERACAO, CDFILIAL, CDCLIENTE, CDSERVFILI,"
     " CDDIETPAD, DTEFETFATPAH, QTANTERIOR, QTPOSTERIOR, IDREQUISICAO) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
    {Statement::FindUser, "SELECT NMUSUARIO, DSHASHSENHA, IDATIVO, DTCRIACAO, DTULTACESSO FROM KVRUSUARIO WHERE NMUSUARIO = ?"},
    {Statement::UserBranches, "SELECT CDFILIAL FROM KVRUSUFILIAL WHERE NMUSUARIO = ? ORDER BY CDFILIAL"},
    {Statement::UserAccess,
     "SELECT u.IDATIVO, f.CDFILIAL FROM KVRUSUARIO u"
     " LEFT JOIN KVRUSUFILIAL f ON f.NMUSUARIO = u.NMUSUARIO WHERE u.NMUSUARIO = ?"},
    {Statement::StampSignIn, "UPDATE KVRUSUARIO SET DTULTACESSO = ? WHERE NMUSUARIO = ?"},
    {Statement::ClaimSaveKey,
     "INSERT INTO CHAVEGRAVACAO (CDCHAVE, DTGRAVACAO, DSRESPOSTA) VALUES (?, ?, '') ON CONFLICT (CDCHAVE) DO NOTHING"},
    {Statement::SaveKeyAnswer, "SELECT DSRESPOSTA FROM CHAVEGRAVACAO WHERE CDCHAVE = ?"},
    {Statement::RecordSaveKey, "UPDATE CHAVEGRAVACAO SET DSRESPOSTA = ? WHERE CDCHAVE = ?"},
    {Statement::ReleaseSaveKey, "DELETE FROM CHAVEGRAVACAO WHERE CDCHAVE = ?"},
    {Statement::PruneSaveKeys, "DELETE FROM CHAVEGRAVACAO WHERE DTGRAVACAO < ?"},
}};

// Tells whether each row stands at the index its statement's value gives. With HasServDiet (13)
// and HasFilial (14) swapped, row 13 would hold 14 and the answer is false. A row left out is
// noticed too: the array fills its end with value 0, which matches index 0 only.
constexpr bool InOrder() {
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (std::size_t(texts[i].statement) != i) return false;
  return true;
}
// Without this a misplaced row would compile, and a caller would run another statement's SQL.
static_assert(InOrder(), "the texts follow the enumeration");

}  // namespace

QString StatementSql(Statement statement, DbKind kind) {
  const Text& t = texts[std::size_t(statement)];
  // PostgreSQL's own text wins where there is one, else the common text serves. LockClosureShared
  // has no common text, so on SQLite the pointer is null and the caller gets a null string: there
  // is nothing to run.
  const char* sql = kind == DbKind::PostgreSQL && t.postgresql ? t.postgresql : t.sql;
  return sql ? QString::fromUtf8(sql) : QString();
}

}  // namespace appserver

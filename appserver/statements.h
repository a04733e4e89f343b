#pragma once
// The server's own statements by name, each prepared once per connection on first use.

#include <QString>
#include <cstddef>

namespace appserver {

enum class DbKind;

enum class Statement {
  ClosureEnd,
  StoredRows,
  PesqClienteAll,
  PesqClienteInscricao,
  PesqServAll,
  PesqServOne,
  DietaAll,
  DietaOne,
  EfetDataAll,
  EfetDataOne,
  EfetDataAnyStored,
  MaiorData,
  LockClosureShared,
  HasServDiet,
  HasFilial,
  HasFiliClie,
  HasServFili,
  StoredCount,
  InsertCount,
  UpdateCount,
  MoveCount,
  DeleteCount,
  InsertAudit,
  // Signing in.
  FindUser,
  UserBranches,
  UserAccess,
  StampSignIn,
  // The save keys.
  ClaimSaveKey,
  SaveKeyAnswer,
  RecordSaveKey,
  ReleaseSaveKey,
  PruneSaveKeys,
};
inline constexpr std::size_t StatementCount = std::size_t(Statement::PruneSaveKeys) + 1;

// The statement's text for the backend.
QString StatementSql(Statement statement, DbKind kind);

}  // namespace appserver

#pragma once
// A remote object: a name and its methods, each with fixed parameter kinds. The server
// checks the parameters against the kinds before the method runs.

#include <QList>
#include <QString>
#include <functional>

#include "appserver/database.h"
#include "appserver/users.h"
#include "classlib/base/sysutils.h"
#include "classlib/data/variant.h"

namespace appserver {

// Who makes a call, for the checks and the record of what it changes.
struct CallInfo {
  QString user;       // signed in; empty before
  QString peer;       // the peer's address
  QString requestId;  // as logged
  std::shared_ptr<const UserAccess> access;  // what the user may touch, read for this call
};

enum class ParamKind { Text, Date, Delta };

// The method refuses: answered as {"ok":false,"error":text}; nothing was changed.
class ERefusal : public Exception {
  using Exception::Exception;
};
// A parameter the method cannot take: answered as the JSON-RPC error -32602.
class EParamError : public Exception {
  using Exception::Exception;
};

inline QString BranchRefusal(const QString& branch) {
  return QStringLiteral("Usuário sem acesso à filial %1.").arg(branch.left(20));
}
// Refuses a branch that is not the calling user's.
inline void CheckBranch(const CallInfo& call, const QString& branch) {
  if (!call.access || !call.access->Allows(branch)) throw ERefusal(BranchRefusal(branch));
}

// A save checked before the write transaction: what remains is run inside it.
using PreparedSave = std::function<Variant(Db&)>;

struct RemoteMethod {
  QString name;
  QList<ParamKind> params;
  bool saves = false;  // its parameters carry row values, which are never logged
  std::function<Variant(Db&, const CallInfo&, const QList<Variant>&)> run;
  int branchParam = -1;  // the parameter naming the branch, checked against the user's before the call
  // A save's checks that need no write lock, run by the worker when the save is to wait for
  // SQLite's writer thread; unset, the writer runs `run`.
  std::function<PreparedSave(Db&, const CallInfo&, const QList<Variant>&)> prepare = nullptr;
};

struct RemoteObject {
  QString name;
  QList<RemoteMethod> methods;

  const RemoteMethod* Find(const QString& methodName) const {
    for (const RemoteMethod& m : methods)
      if (m.name == methodName) return &m;
    return nullptr;
  }
};

}  // namespace appserver

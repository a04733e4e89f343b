#include "appserver/dispatch.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "appserver/calllog.h"
#include "appserver/dbpool.h"
#include "appserver/savekeys.h"
#include "appserver/users.h"
#include "classlib/data/jsontext.h"
#include "classlib/data/jsonwriter.h"

namespace appserver {

qint64 NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

qint64 SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

QByteArray Line(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n'; }

// {"id":ID,"jsonrpc":"2.0","result":{...}}: the keys in the order QJsonDocument sorts them.
void BeginResult(QByteArray& out, const RequestId& rid) {
  out += "{\"id\":";
  const QJsonValue& id = rid.value;
  if (!rid.raw.isEmpty())
    out += rid.raw;  // copied as the request sent it
  else if (id.isString())
    jsonwriter::String(out, id.toString());
  else
    jsonwriter::Number(out, id.toDouble());
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
}

QString IdText(const QJsonValue& id) {
  if (id.isString()) return id.toString().left(40);
  if (id.isDouble()) return QString::fromLatin1(QByteArray::number(id.toDouble(), 'g', QLocale::FloatingPointShortest));
  return QStringLiteral("-");
}

// The calling thread's connection, opened on first use and again after a failure.
std::atomic<int> dbCounter{0};
thread_local std::unique_ptr<Db> threadDb;
thread_local bool threadKeepsSnapshots = false;

}  // namespace

Db& ThreadDb(const DatabaseConfig& config) {
  if (!threadDb) {
    threadDb = std::make_unique<Db>(config, QStringLiteral("kvr-worker-%1").arg(++dbCounter));
    threadDb->KeepSnapshots(threadKeepsSnapshots);
  }
  return *threadDb;
}

void DropThreadDb() noexcept { threadDb.reset(); }

void KeepThreadSnapshots() noexcept { threadKeepsSnapshots = true; }

void ThreadIdle() noexcept {
  if (threadDb) threadDb->EndRead();
}

Db& DbLease::Get() {
  if (!context_.pool) return ThreadDb(context_.database);
  if (!pooled_) pooled_ = context_.pool->Take();
  return *pooled_;
}

void DbLease::Drop() noexcept {
  if (!context_.pool) {
    DropThreadDb();
    return;
  }
  if (!pooled_) return;
  pooled_.reset();
  context_.pool->Give(nullptr);
}

void DbLease::Release() noexcept {
  if (pooled_) context_.pool->Give(std::move(pooled_));
}

QByteArray ErrorLine(const QJsonValue& id, int code, const QString& message) {
  return Line({{"jsonrpc", "2.0"}, {"id", id}, {"error", QJsonObject{{"code", code}, {"message", message}}}});
}

QByteArray ResultLine(const RequestId& id, QByteArrayView result) {
  QByteArray out;
  BeginResult(out, id);
  out += result;
  out += "}\n";
  return out;
}

QByteArray Envelope(const RequestId& id, bool ok, const QString& error, const Variant* payload) {
  QByteArray out;
  out.reserve(256);  // most answers: grown once at most
  BeginResult(out, id);
  if (ok) {
    out += "{\"ok\":true,\"payload\":";
    jsonwriter::Value(out, *payload);
    out += "}}\n";
  } else {
    out += "{\"error\":";
    jsonwriter::String(out, error);
    out += ",\"ok\":false}}\n";
  }
  return out;
}



Failure FailureOf(const RequestId& id, bool saves) {
  Failure f;
  // Texts of a save name row values: they stay out of the log; a read's help find faults.
  const auto detail = [&f, saves](const QString& text) {
    if (saves) return;
    f.outcome += ' ';
    calllog::AppendQuoted(f.outcome, text, 200);
  };
  try {
    throw;
  } catch (const ERefusal& e) {
    // Refusal texts name row values or echo parameters: they stay out of the log.
    f.response = Envelope(id, false, e.Message(), nullptr);
    f.outcome = "refused";
  } catch (const EParamError& e) {
    f.response = ErrorLine(id.value, kBadParams, e.Message());
    f.outcome = "error " + QByteArray::number(kBadParams);
  } catch (const EDbFailure& e) {
    f.response = Envelope(id, false, e.Message(), nullptr);
    if (e.ConnectionRefused()) {
      // PostgreSQL's reason names no row value: logged for saves too.
      f.outcome = "failed: database connection refused ";
      calllog::AppendQuoted(f.outcome, e.Detail(), 200);
      f.connectionBroken = true;
      return f;
    }
    f.outcome = "failed: database error " + e.NativeCode().toUtf8();
    detail(e.Detail());
    f.connectionBroken = !e.UniqueViolation();
    f.retryable = e.Retryable();
  } catch (const Exception& e) {
    f.response = Envelope(id, false, e.Message(), nullptr);
    f.outcome = "failed";
    detail(e.Message());
  }
  return f;
}

namespace {

class ParamFault {
 public:
  explicit ParamFault(QString m) : message(std::move(m)) {}
  QString message;
};

Variant ConvertParam(const RemoteMethod& m, int index, const QJsonValue& json) {
  const int n = index + 1;
  switch (m.params.at(index)) {
    case ParamKind::Text:
      if (!json.isString()) throw ParamFault(QStringLiteral("%1: o parâmetro %2 deve ser um texto.").arg(m.name).arg(n));
      return Variant(json.toString());
    case ParamKind::Date: {
      const QString want = QStringLiteral("%1: o parâmetro %2 deve ser uma data ({\"date\":\"AAAA-MM-DDThh:mm:ss\"})").arg(m.name).arg(n);
      if (!json.isObject() || !json.toObject().contains(QLatin1String("date"))) throw ParamFault(want + QLatin1Char('.'));
      try {
        const Variant v = VariantFromJson(json);
        if (v.type() != Variant::Type::DateTime) throw ParamFault(want + QLatin1Char('.'));
        return v;
      } catch (const EConvertError& e) {
        throw ParamFault(want + QStringLiteral(": ") + e.Message());
      }
    }
    case ParamKind::Delta: {
      const QString want = QStringLiteral("%1: o parâmetro %2 deve ser um pacote de alterações ({\"packet\":{...}})").arg(m.name).arg(n);
      if (!json.isObject() || !json.toObject().contains(QLatin1String("packet"))) throw ParamFault(want + QLatin1Char('.'));
      try {
        const Variant v = VariantFromJson(json);
        if (!v.IsPacket()) throw ParamFault(want + QLatin1Char('.'));
        const DataPacket& p = v.AsPacket();
        if (!p.isDelta && !p.rows.isEmpty()) throw ParamFault(want + QStringLiteral(": as linhas não têm estado."));
        return v;
      } catch (const EConvertError& e) {
        throw ParamFault(want + QStringLiteral(": ") + e.Message());
      }
    }
  }
  throw ParamFault(QStringLiteral("%1: parâmetro %2 inválido.").arg(m.name).arg(n));
}

struct Logged {
  QString method = QStringLiteral("-");
  QString id = QStringLiteral("-");
  QByteArray outcome;
  bool signedOut = false;  // the connection is no longer signed in
};

// A failed attempt of a call: nothing when the fault may pass and it is to be tried again
// (the connection given back first, dropped when broken), else the call's answer.
std::optional<QByteArray> AfterFailure(Failure f, DbLease& lease, int attempt, Logged& log) {
  if (f.connectionBroken) lease.Drop();
  lease.Release();
  if (f.retryable && attempt < 5) {
    QThread::msleep(10 * attempt);
    return std::nullopt;
  }
  log.outcome = std::move(f.outcome);
  return std::move(f.response);
}

QByteArray SignInFailed(const RequestId& id) {
  return ErrorLine(id.value, kSignInFailed, QStringLiteral("Usuário ou senha inválidos."));
}

// Runs a method whose parameters are converted: refusals, retries, the answer.
QByteArray Execute(const RemoteMethod* m, QList<Variant> args, const RequestId& id, const QByteArray& clientKey,
                   const ServerContext& context, const Peer& peer, Logged& log, std::unique_ptr<PendingSave>* defer) {
  const QByteArray saveKey = clientKey.isEmpty() ? clientKey : savekeys::ForUser(clientKey, peer.user);
  // One giant save must not hold every other clerk's save up.
  for (int i = 0; i < args.size(); ++i) {
    if (m->params.at(i) != ParamKind::Delta) continue;
    const qsizetype rows = args.at(i).AsPacket().deltaRows.size();
    if (rows > context.options.maxDeltaRows) {
      log.outcome = "refused: too many rows";
      return Envelope(id, false,
                      QStringLiteral("O pacote de alterações tem %1 linhas; o servidor aceita no máximo %2 por gravação.")
                          .arg(rows)
                          .arg(context.options.maxDeltaRows),
                      nullptr);
    }
  }

  CallInfo call{peer.user, peer.address, log.id, nullptr};
  // Read on every call (a second's cache at most): a user disabled or given other branches
  // meanwhile is held to it on the next call.
  for (int attempt = 1; !FreshAccess(peer.user, NowMs(), call.access); ++attempt) {
    DbLease lease(context);
    try {
      call.access = CurrentAccess(lease.Get(), peer.user, NowMs());
      break;
    } catch (...) {
      if (std::optional<QByteArray> answer = AfterFailure(FailureOf(id, false), lease, attempt, log)) return *std::move(answer);
    }
  }
  if (!call.access || !call.access->active) {
    log.outcome = "error -32001 (user disabled or removed)";
    log.signedOut = true;
    return SignInFailed(id);
  }
  if (m->branchParam >= 0) {
    const QString branch = args.at(m->branchParam).AsString().trimmed();
    if (!call.access->Allows(branch)) {
      log.outcome = "refused: branch not the user's";
      return Envelope(id, false, BranchRefusal(branch), nullptr);
    }
  }
  if (m->saves && defer) {
    auto save = std::make_unique<PendingSave>();
    save->method = m;
    save->args = std::move(args);
    save->id = id;
    save->key = saveKey;
    save->call = std::move(call);
    *defer = std::move(save);
    return {};
  }
  for (int attempt = 1;; ++attempt) {
    DbLease lease(context);
    try {
      Db& db = lease.Get();
      Variant payload;
      if (m->saves && !saveKey.isEmpty()) {
        Transaction tx(db, true);
        savekeys::Prune(db);
        if (std::optional<QByteArray> recorded = savekeys::Claim(db, saveKey)) {
          log.outcome = "replayed";
          return savekeys::Replay(id, *recorded);  // the claim changed nothing: rolled back
        }
        db.Exec(QStringLiteral("SAVEPOINT kvr_save"));
        QByteArray out;
        try {
          payload = m->run(db, call, args);
          db.FinishUsed();
          db.Exec(QStringLiteral("RELEASE kvr_save"));
          out = Envelope(id, true, {}, &payload);
          log.outcome = "ok";
        } catch (const ERefusal& e) {
          // The refusal is recorded too: asked again, the key gets the same.
          db.FinishUsed();
          db.Exec(QStringLiteral("ROLLBACK TO kvr_save"));
          db.Exec(QStringLiteral("RELEASE kvr_save"));
          out = Envelope(id, false, e.Message(), nullptr);
          log.outcome = "refused";
        }
        savekeys::Record(db, saveKey, out);
        tx.Commit();
        return out;
      } else if (m->saves) {
        Transaction tx(db, true);
        payload = m->run(db, call, args);
        tx.Commit();
      } else {
        // A read needs no transaction: each of its statements sees committed data.
        try {
          payload = m->run(db, call, args);
        } catch (...) {
          db.FinishUsed();
          throw;
        }
        db.FinishUsed();
      }
      QByteArray out = Envelope(id, true, {}, &payload);
      log.outcome = "ok";
      return out;
    } catch (...) {
      if (std::optional<QByteArray> answer = AfterFailure(FailureOf(id, m->saves), lease, attempt, log)) return *std::move(answer);
    }
  }
}

// The request read straight from its bytes: no JSON tree, the id copied as sent. False
// leaves the request to the tree path, which answers every fault.
bool FastHandle(const QByteArray& line, const ServerContext& context, const RemoteObject* opened, const Peer& peer, Logged& log,
                std::unique_ptr<PendingSave>* defer, QByteArray& response) {
  if (!opened) return false;
  JsonCursor c(line);
  if (!c.Eat('{')) return false;
  bool hasVersion = false, hasId = false, hasMethod = false, hasParams = false;
  QString method;
  QJsonValue id;
  QByteArray rawId;
  QByteArray saveKey;
  std::vector<QByteArrayView> params;
  // A delta read straight from the request when its method came first (as keys are sorted).
  std::vector<std::optional<Variant>> read;
  if (c.Eat('}')) return false;
  do {
    QByteArrayView key;
    bool escaped = false;
    if (!c.RawString(key, escaped) || escaped || !c.Eat(':')) return false;
    if (key == "jsonrpc") {
      QByteArrayView version;
      if (hasVersion || !c.RawString(version, escaped) || escaped || version != "2.0") return false;
      hasVersion = true;
    } else if (key == "id") {
      QByteArrayView span;
      if (hasId || !c.Span(span)) return false;
      JsonCursor v(span);
      if (span.startsWith('"')) {
        QString text;
        if (!v.String(text)) return false;
        id = text;
      } else {
        double d = 0;
        bool integral = false;
        qint64 i = 0;
        if (!v.Number(d, integral, i, false)) return false;  // copied back as sent, whatever its size
        id = d;
      }
      rawId = span.toByteArray();
      hasId = true;
    } else if (key == "method") {
      if (hasMethod || !c.String(method)) return false;
      hasMethod = true;
    } else if (key == "params") {
      if (hasParams || !c.Eat('[')) return false;
      const RemoteMethod* known = hasMethod ? opened->Find(method) : nullptr;
      if (!c.Eat(']')) {
        do {
          const qsizetype i = qsizetype(params.size());
          if (known && i < known->params.size() && known->params.at(i) == ParamKind::Delta && c.Peek() == '{') {
            const char* from = c.Position();
            read.resize(params.size() + 1);
            read.back() = VariantAt(c);
            if (!read.back()) return false;
            params.push_back(QByteArrayView(from, c.Position() - from));
            continue;
          }
          QByteArrayView span;
          if (!c.Span(span)) return false;
          params.push_back(span);
        } while (c.Eat(','));
        if (!c.Eat(']')) return false;
      }
      hasParams = true;
    } else if (key == "key") {
      QByteArrayView k;
      if (!saveKey.isEmpty() || !c.RawString(k, escaped) || escaped || !savekeys::IsKey(k)) return false;
      saveKey = k.toByteArray();
    } else if (!c.Skip()) {
      return false;
    }
  } while (c.Eat(','));
  if (!c.Eat('}') || !c.AtEnd() || !hasVersion || !hasId || !hasMethod || !hasParams) return false;
  const RemoteMethod* m = opened->Find(method);
  if (!m || qsizetype(params.size()) != m->params.size()) return false;
  QList<Variant> args;
  args.reserve(m->params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const QByteArrayView span = params[i];
    switch (m->params.at(qsizetype(i))) {
      case ParamKind::Text: {
        JsonCursor t(span);
        QString text;
        if (!span.startsWith('"') || !t.String(text) || !t.AtEnd()) return false;
        args.append(Variant(text));
        break;
      }
      case ParamKind::Date: {
        std::optional<Variant> v = span.startsWith('{') ? VariantFromJsonText(span) : std::nullopt;
        if (!v || v->type() != Variant::Type::DateTime) return false;
        args.append(*v);
        break;
      }
      case ParamKind::Delta: {
        std::optional<Variant> v = i < read.size() && read[i] ? std::move(read[i])
                                   : span.startsWith('{') ? VariantFromJsonText(span)
                                                          : std::nullopt;
        if (!v || !v->IsPacket() || (!v->AsPacket().isDelta && !v->AsPacket().rows.isEmpty())) return false;
        args.append(*v);
        break;
      }
    }
  }
  // An id of plain digits is logged as sent; any other goes through its value.
  const bool digits = !rawId.isEmpty() && rawId.size() <= 15 &&
                      std::all_of(rawId.begin(), rawId.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
                      (rawId.size() == 1 || rawId.front() != '0');
  log.id = digits ? QString::fromLatin1(rawId) : IdText(id);
  log.method = method;
  response = Execute(m, std::move(args), RequestId(id, rawId), saveKey, context, peer, log, defer);
  return true;
}

QByteArray Handle(const QByteArray& line, const ServerContext& context, const RemoteObject*& opened, const Peer& peer, Logged& log,
                  std::unique_ptr<PendingSave>* defer, std::unique_ptr<PendingSignIn>* signIn) {
  QByteArray fast;
  if (FastHandle(line, context, opened, peer, log, defer, fast)) return fast;
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
  const auto invalid = [&log](const QJsonValue& id, int code, const QString& message) {
    log.outcome = "error " + QByteArray::number(code);
    return ErrorLine(id, code, message);
  };
  if (parseError.error != QJsonParseError::NoError)
    return invalid(QJsonValue::Null, kParseError,
                   QStringLiteral("Mensagem que não é JSON válido: %1 (posição %2).").arg(parseError.errorString()).arg(parseError.offset));
  // Qt takes these; refused as the fast path refuses them.
  if (const std::optional<JsonTextFault> fault = FindJsonTextFault(line, true))
    return invalid(QJsonValue::Null, kParseError,
                   QStringLiteral("Mensagem que não é JSON válido: %1 (posição %2).").arg(fault->reason).arg(fault->offset));
  if (!doc.isObject())
    return invalid(QJsonValue::Null, kInvalidRequest, QStringLiteral("Requisição inválida: lotes de requisições não são aceitos."));
  const QJsonObject request = doc.object();
  const QJsonValue rawId = request.value(QLatin1String("id"));
  const QJsonValue id = rawId.isDouble() || rawId.isString() ? rawId : QJsonValue(QJsonValue::Null);
  log.id = IdText(id);
  if (request.value(QLatin1String("jsonrpc")) != QLatin1String("2.0"))
    return invalid(id, kInvalidRequest, QStringLiteral("Requisição inválida: \"jsonrpc\" deve ser \"2.0\"."));
  if (id.isNull()) return invalid(id, kInvalidRequest, QStringLiteral("Requisição inválida: \"id\" deve ser um número ou um texto."));
  const QJsonValue methodJson = request.value(QLatin1String("method"));
  if (!methodJson.isString()) return invalid(id, kInvalidRequest, QStringLiteral("Requisição inválida: \"method\" deve ser um texto."));
  const QString method = methodJson.toString();
  log.method = method;
  const QString shortMethod = method.left(64);
  const QJsonValue paramsJson = request.value(QLatin1String("params"));
  if (!paramsJson.isUndefined() && !paramsJson.isArray())
    return invalid(id, kBadParams, QStringLiteral("Os parâmetros de %1 devem ser uma lista (parâmetros posicionais).").arg(shortMethod));
  const QJsonArray params = paramsJson.toArray();
  const QJsonValue keyJson = request.value(QLatin1String("key"));
  const QByteArray saveKey = keyJson.toString().toLatin1();
  if (!keyJson.isUndefined() && (!keyJson.isString() || !savekeys::IsKey(saveKey)))
    return invalid(id, kInvalidRequest,
                   QStringLiteral("Requisição inválida: \"key\" deve ser um texto de 32 dígitos hexadecimais minúsculos."));

  if (method == QLatin1String("rpc.open")) {
    const bool texts = std::all_of(params.begin(), params.end(), [](const QJsonValue& v) { return v.isString(); });
    if (params.isEmpty() || params.size() > 3 || !texts)
      return invalid(id, kBadParams, QStringLiteral("rpc.open espera 3 parâmetros: o nome do objeto remoto, o usuário e a senha."));
    const QString name = params.at(0).toString();
    for (const RemoteObject& o : context.objects) {
      if (o.name != name) continue;
      // Whatever comes of it, the connection is signed in only by this sign-in's success.
      opened = nullptr;
      log.signedOut = true;
      auto s = std::make_unique<PendingSignIn>();
      s->object = &o;
      s->credentials = params.size() == 3;
      if (params.size() >= 2) s->user = params.at(1).toString();
      if (params.size() == 3) {
        QString password = params.at(2).toString();
        s->password = password.toUtf8();
        Wipe(password);
      }
      s->id = id;
      s->logId = log.id;
      s->peer = peer;
      *signIn = std::move(s);
      return {};
    }
    return invalid(id, kRemoteObject, QStringLiteral("Objeto remoto desconhecido: \"%1\".").arg(name.left(200)));
  }
  if (!opened) {
    log.outcome = "error -32001 (not signed in)";
    return SignInFailed(id);
  }
  const RemoteMethod* m = opened->Find(method);
  if (!m) return invalid(id, kUnknownMethod, QStringLiteral("Método desconhecido em \"%1\": \"%2\".").arg(opened->name, method.left(200)));
  if (params.size() != m->params.size())
    return invalid(id, kBadParams,
                   QStringLiteral("%1 espera %2 parâmetros e recebeu %3.").arg(m->name).arg(m->params.size()).arg(params.size()));
  QList<Variant> args;
  try {
    for (int i = 0; i < params.size(); ++i) args.append(ConvertParam(*m, i, params.at(i)));
  } catch (const ParamFault& f) {
    return invalid(id, kBadParams, f.message);
  }
  return Execute(m, std::move(args), id, saveKey, context, peer, log, defer);
}

}  // namespace

CallOutcome HandleLine(const QByteArray& line, const ServerContext& context, const RemoteObject* opened, const Peer& peer,
                       bool deferSaves) {
  const qint64 start = SteadyNs();
  Logged log;
  CallOutcome out;
  out.response = Handle(line, context, opened, peer, log, deferSaves ? &out.save : nullptr, &out.signIn);
  out.opened = log.signedOut ? nullptr : opened;
  out.secret = log.method == QLatin1String("rpc.open");
  if (out.signIn) {
    out.signIn->startNs = start;
    return out;  // logged once checked
  }
  if (out.save) {
    out.save->logId = log.id;
    out.save->logMethod = log.method;
    out.save->connection = peer.connection;
    out.save->startNs = start;
    return out;
  }
  calllog::Call(peer.connection, log.id, log.method, SteadyNs() - start, log.outcome);
  return out;
}

}  // namespace appserver

/*
 * Serves JSON-RPC 2.0 over TCP, one message per line. Worker threads each run an epoll loop over
 * the connections they own, and other threads reach those connections only by posting a task to
 * the worker. Connection::pump cuts the received bytes into lines and passes each to HandleLine,
 * which tries a parser without a JSON tree, falls back to the tree parser, and ends in Execute for
 * a known method. With SQLite, saves go instead through one SaveWriter, which commits the waiting
 * ones together and posts their answers back. A client has to send rpc.open before it can call the
 * methods of a remote object.
 */
#include "appserver/rpcserver.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHostAddress>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <sys/resource.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <cstring>
#include <unistd.h>

#include "appserver/calllog.h"
#include "appserver/jsonwriter.h"
#include "classlib/data/jsontext.h"

namespace {

// These codes answer faults of the request itself. A refusal or a database failure is sent as a
// normal result with "ok":false.
enum ErrorCode {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kUnknownMethod = -32601,
  kBadParams = -32602,
  kRemoteObject = -32000,
};

// Limits how far one read grows a connection's buffer, and is also the capacity above which an
// emptied buffer is given back.
constexpr qint64 kReadChunk = 256 * 1024;

// The steady clock keeps the timeouts right when the system's date or time is changed.
qint64 NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Compact JSON escapes a line break inside a string, so the '\n' added here is the only one and
// ends the message.
QByteArray Line(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n'; }

// The id is null when the request gave none that can be sent back.
QByteArray ErrorLine(const QJsonValue& id, int code, const QString& message) {
  return Line({{"jsonrpc", "2.0"}, {"id", id}, {"error", QJsonObject{{"code", code}, {"message", message}}}});
}

// {"id":ID,"jsonrpc":"2.0","result":{...}}: the keys in the order QJsonDocument sorts them.
void BeginResult(QByteArray& out, const RequestId& rid) {
  out += "{\"id\":";
  const QJsonValue& id = rid.value;
  // The raw text keeps digits that the double below would lose: 9007199254740993 would come back
  // as 9007199254740992, and the client could not match the answer to its request.
  if (!rid.raw.isEmpty())
    out += rid.raw;  // copied as the request sent it
  else if (id.isString())
    jsonwriter::String(out, id.toString());
  else
    jsonwriter::Number(out, id.toDouble());
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
}

// For the log only: a text id is cut to 40 characters, and an id that is neither text nor number
// shows as "-".
QString IdText(const QJsonValue& id) {
  if (id.isString()) return id.toString().left(40);
  if (id.isDouble()) return QString::fromLatin1(QByteArray::number(id.toDouble(), 'g', QLocale::FloatingPointShortest));
  return QStringLiteral("-");
}

// The calling thread's connection, opened on first use and again after a failure.
std::atomic<int> dbCounter{0};
// One connection per thread means that no lock is needed around database work.
thread_local std::unique_ptr<Db> threadDb;

// The reference holds only until threadDb is reset, so a retry has to call this again. A reopened
// connection takes the next number in its name.
Db& ThreadDb(const DatabaseConfig& config) {
  if (!threadDb) threadDb = std::make_unique<Db>(config, QStringLiteral("kvr-worker-%1").arg(++dbCounter));
  return *threadDb;
}


// Does not derive from Exception, so one thrown inside a try block of ConvertParam passes the
// EConvertError handler unchanged and reaches Handle with its text intact.
class ParamFault {
 public:
  explicit ParamFault(QString m) : message(std::move(m)) {}
  QString message;
};

// Used on the tree path. The JSON shape is checked before the conversion, and the message counts
// the parameter from 1.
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
        // Having the key does not settle the type, so the converted value is checked as well.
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
        // Rows outside a delta do not say whether they were inserted, changed or deleted. A packet
        // without rows passes even when it is not marked as a delta, as there is nothing to store.
        if (!p.isDelta && !p.rows.isEmpty()) throw ParamFault(want + QStringLiteral(": as linhas não têm estado."));
        return v;
      } catch (const EConvertError& e) {
        throw ParamFault(want + QStringLiteral(": ") + e.Message());
      }
    }
  }
  // Each case above returns or throws, so this is reached only for a kind without a case.
  throw ParamFault(QStringLiteral("%1: parâmetro %2 inválido.").arg(m.name).arg(n));
}

// Filled in as the request is understood; "-" remains for a part that could not be read.
struct Logged {
  QString method = QStringLiteral("-");
  QString id = QStringLiteral("-");
  QByteArray outcome;
};

// The payload is read only when ok is true, so refusals pass nullptr. The last "}}" closes the
// result and then the message. Keys are written in sorted order here too: "error" before "ok",
// "ok" before "payload".
QByteArray Envelope(const RequestId& id, bool ok, const QString& error, const Variant* payload) {
  QByteArray out;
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

// Runs a method whose parameters are converted: refusals, retries, the answer.
QByteArray Execute(const RemoteMethod* m, QList<Variant> args, const RequestId& id, const ServerContext& context, Logged& log,
                   std::unique_ptr<PendingSave>* defer) {
  const auto invalid = [&log](const QJsonValue& id, int code, const QString& message) {
    log.outcome = "error " + QByteArray::number(code);
    return ErrorLine(id, code, message);
  };
  // One giant save must not hold every other clerk's save up.
  for (int i = 0; i < args.size(); ++i) {
    // Checked before the save is deferred or a transaction opens, so an oversized packet never
    // enters the writer's queue. A packet of exactly maxDeltaRows rows is accepted.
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

  // The caller takes the save over: the arguments move into it, and the empty return value is no
  // answer. HandleLine sees the pending save and leaves both the answer and the log entry to the
  // SaveWriter.
  if (m->saves && defer) {
    auto save = std::make_unique<PendingSave>();
    save->method = m;
    save->args = std::move(args);
    save->id = id;
    *defer = std::move(save);
    return {};
  }
  // At most five attempts, with pauses of 10, 20, 30 and 40 ms between them. The worker's other
  // connections wait during those 100 ms.
  for (int attempt = 1;; ++attempt) {
    try {
      Db& db = ThreadDb(context.database);
      Variant payload;
      if (m->saves) {
        // An exception from the method leaves this scope before Commit, and the transaction then
        // rolls back. That is how a refusal changes nothing.
        Transaction tx(db, true);
        payload = m->run(db, args);
        tx.Commit();
      } else {
        // A read needs no transaction: each of its statements sees committed data.
        try {
          payload = m->run(db, args);
        } catch (...) {
          // Done on both ways out, so that no statement of this call stays open on the connection
          // the thread keeps for its next request.
          db.FinishUsed();
          throw;
        }
        db.FinishUsed();
      }
      // Built after the commit, so an "ok" is not sent for a save that failed to commit.
      QByteArray out = Envelope(id, true, {}, &payload);
      log.outcome = "ok";
      return out;
    } catch (const ERefusal& e) {
      // Refusal texts name row values or echo parameters: they stay out of the log.
      log.outcome = "refused";
      return Envelope(id, false, e.Message(), nullptr);
    } catch (const EParamError& e) {
      return invalid(id.value, kBadParams, e.Message());
    } catch (const EDbFailure& e) {
      // A unique violation is the data's fault, and the connection is kept. After any other
      // database failure it is dropped, and the next ThreadDb call opens a new one. Unwinding has
      // already ended the transaction by now, so nothing still uses the old connection.
      if (!e.UniqueViolation()) threadDb.reset();
      if (e.Retryable() && attempt < 5) {
        QThread::msleep(10 * attempt);
        continue;
      }
      log.outcome = "failed: database error " + e.NativeCode().toUtf8();
      // The failure text of a save can quote row values, so the log gets only the code. For a read
      // the detail is added, cut by the limit of 200.
      if (!m->saves) {
        log.outcome += ' ';
        calllog::AppendQuoted(log.outcome, e.Detail(), 200);
      }
      return Envelope(id, false, e.Message(), nullptr);
    } catch (const Exception& e) {
      log.outcome = "failed";
      if (!m->saves) {
        log.outcome += ' ';
        calllog::AppendQuoted(log.outcome, e.Message(), 200);
      }
      return Envelope(id, false, e.Message(), nullptr);
    }
  }
}


// The request read straight from its bytes: no JSON tree, the id copied as sent. False
// leaves the request to the tree path, which answers every fault.
bool FastHandle(const QByteArray& line, const ServerContext& context, const RemoteObject* opened, Logged& log,
                std::unique_ptr<PendingSave>* defer, QByteArray& response) {
  // Without an opened object the only useful request is rpc.open, which the tree path handles.
  if (!opened) return false;
  JsonCursor c(line);
  if (!c.Eat('{')) return false;
  bool hasVersion = false, hasId = false, hasMethod = false, hasParams = false;
  QString method;
  QJsonValue id;
  QByteArray rawId;
  std::vector<QByteArrayView> params;
  if (c.Eat('}')) return false;
  do {
    QByteArrayView key;
    bool escaped = false;
    // A key written with escapes is left to the tree path, so the comparisons below can work on
    // raw bytes.
    if (!c.RawString(key, escaped) || escaped || !c.Eat(':')) return false;
    if (key == "jsonrpc") {
      QByteArrayView version;
      // A repeated member also ends the fast path; the same holds for id, method and params below.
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
        // An id that is null, true, a list or an object fails here, and the tree path answers it
        // as invalid.
        if (!v.Number(d, integral, i)) return false;
        id = d;
      }
      // A real copy: the span points into the line, which lies in the connection's buffer, while a
      // deferred save keeps its id after that buffer has moved on.
      rawId = span.toByteArray();
      hasId = true;
    } else if (key == "method") {
      if (hasMethod || !c.String(method)) return false;
      hasMethod = true;
    } else if (key == "params") {
      if (hasParams || !c.Eat('[')) return false;
      if (!c.Eat(']')) {
        do {
          QByteArrayView span;
          if (!c.Span(span)) return false;
          // Only the position is noted, because "params" may come before "method" and the kinds
          // are known once the method is found.
          params.push_back(span);
        } while (c.Eat(','));
        if (!c.Eat(']')) return false;
      }
      hasParams = true;
    } else if (!c.Skip()) {
      // An unknown member is stepped over, just as the tree path ignores it; only one that cannot
      // be skipped ends the fast path.
      return false;
    }
  } while (c.Eat(','));
  // A request without "params" is not wrong, but it is left to the tree path, which takes it as an
  // empty list.
  if (!c.Eat('}') || !c.AtEnd() || !hasVersion || !hasId || !hasMethod || !hasParams) return false;
  const RemoteMethod* m = opened->Find(method);
  // An unknown method or a wrong number of parameters gets its message from the tree path.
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
        std::optional<Variant> v = span.startsWith('{') ? VariantFromJsonText(span) : std::nullopt;
        // The same test as in ConvertParam, so both paths accept the same packets. A change to one
        // has to be made to the other.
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
  // The log is touched only now that nothing can fall back any more; a false return leaves it as
  // it was for the tree path.
  log.id = digits ? QString::fromLatin1(rawId) : IdText(id);
  log.method = method;
  response = Execute(m, std::move(args), RequestId(id, rawId), context, log, defer);
  return true;
}

QByteArray Handle(const QByteArray& line, const ServerContext& context, const RemoteObject*& opened, Logged& log,
                  std::unique_ptr<PendingSave>* defer) {
  QByteArray fast;
  // A false return comes before anything was executed, so parsing the line again below cannot run
  // a method twice.
  if (FastHandle(line, context, opened, log, defer, fast)) return fast;
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
  const auto invalid = [&log](const QJsonValue& id, int code, const QString& message) {
    log.outcome = "error " + QByteArray::number(code);
    return ErrorLine(id, code, message);
  };
  if (parseError.error != QJsonParseError::NoError)
    return invalid(QJsonValue::Null, kParseError,
                   QStringLiteral("Mensagem que não é JSON válido: %1 (posição %2).").arg(parseError.errorString()).arg(parseError.offset));
  if (!doc.isObject())
    return invalid(QJsonValue::Null, kInvalidRequest, QStringLiteral("Requisição inválida: lotes de requisições não são aceitos."));
  const QJsonObject request = doc.object();
  const QJsonValue rawId = request.value(QLatin1String("id"));
  // An id of another type, or none at all, becomes null and is refused after the version check. A
  // notification, which has no id, therefore gets an error answer.
  const QJsonValue id = rawId.isDouble() || rawId.isString() ? rawId : QJsonValue(QJsonValue::Null);
  log.id = IdText(id);
  if (request.value(QLatin1String("jsonrpc")) != QLatin1String("2.0"))
    return invalid(id, kInvalidRequest, QStringLiteral("Requisição inválida: \"jsonrpc\" deve ser \"2.0\"."));
  if (id.isNull()) return invalid(id, kInvalidRequest, QStringLiteral("Requisição inválida: \"id\" deve ser um número ou um texto."));
  const QJsonValue methodJson = request.value(QLatin1String("method"));
  if (!methodJson.isString()) return invalid(id, kInvalidRequest, QStringLiteral("Requisição inválida: \"method\" deve ser um texto."));
  const QString method = methodJson.toString();
  log.method = method;
  // Keeps a very long name from being echoed whole in the messages.
  const QString shortMethod = method.left(64);
  const QJsonValue paramsJson = request.value(QLatin1String("params"));
  if (!paramsJson.isUndefined() && !paramsJson.isArray())
    return invalid(id, kBadParams, QStringLiteral("Os parâmetros de %1 devem ser uma lista (parâmetros posicionais).").arg(shortMethod));
  // Missing params become an empty list here, which suits methods that take none.
  const QJsonArray params = paramsJson.toArray();

  if (method == QLatin1String("rpc.open")) {
    if (params.size() != 1 || !params.at(0).isString())
      return invalid(id, kBadParams, QStringLiteral("rpc.open espera 1 parâmetro: o nome do objeto remoto."));
    const QString name = params.at(0).toString();
    for (const RemoteObject& o : context.objects) {
      if (o.name != name) continue;
      // Points into the server's context, which is const, so the list cannot change under it. A
      // later rpc.open may switch to another object; a failed one leaves the current object open.
      opened = &o;
      QJsonArray names;
      for (const RemoteMethod& m : o.methods) names.append(m.name);
      log.outcome = "ok";
      return Line({{"jsonrpc", "2.0"}, {"id", id}, {"result", names}});
    }
    return invalid(id, kRemoteObject, QStringLiteral("Objeto remoto desconhecido: \"%1\".").arg(name.left(200)));
  }
  if (!opened)
    return invalid(id, kRemoteObject, QStringLiteral("Nenhum objeto remoto aberto nesta conexão: envie rpc.open primeiro."));
  const RemoteMethod* m = opened->Find(method);
  if (!m) return invalid(id, kUnknownMethod, QStringLiteral("Método desconhecido em \"%1\": \"%2\".").arg(opened->name, method.left(200)));
  if (params.size() != m->params.size())
    return invalid(id, kBadParams,
                   QStringLiteral("%1 espera %2 parâmetros e recebeu %3.").arg(m->name).arg(m->params.size()).arg(params.size()));
  QList<Variant> args;
  try {
    // Everything is converted before the method starts, so a fault in the last parameter still
    // leaves nothing half done.
    for (int i = 0; i < params.size(); ++i) args.append(ConvertParam(*m, i, params.at(i)));
  } catch (const ParamFault& f) {
    return invalid(id, kBadParams, f.message);
  }
  return Execute(m, std::move(args), id, context, log, defer);
}

}  // namespace

// The steady clock is shared by all threads, so a save's start taken on a worker can be subtracted
// from a time read on the writer's thread.
qint64 SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// With deferSaves, a save comes back in out.save with an empty response and without a log entry;
// both are then owed by the SaveWriter. Otherwise the method has run and its answer is complete.
CallOutcome HandleLine(const QByteArray& line, const ServerContext& context, const RemoteObject* opened, quint64 connection,
                       bool deferSaves) {
  const qint64 start = SteadyNs();
  Logged log;
  CallOutcome out;
  out.response = Handle(line, context, opened, log, deferSaves ? &out.save : nullptr);
  out.opened = opened;
  if (out.save) {
    // What the log entry needs travels with the save, since it may be finished on another thread.
    out.save->logId = log.id;
    out.save->logMethod = log.method;
    out.save->connection = connection;
    out.save->startNs = start;
    return out;
  }
  calllog::Call(connection, log.id, log.method, SteadyNs() - start, log.outcome);
  return out;
}

// ---- SaveWriter ----

SaveWriter::SaveWriter(const ServerContext& context) : context_(context), thread_([this] { run(); }) {}

SaveWriter::~SaveWriter() { Shutdown(); }

void SaveWriter::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    // The server's destructor calls this before the writer's own destructor does; the second call
    // has to return here, as a thread can be joined only once.
    if (quit_) return;
    quit_ = true;
  }
  wake_.notify_all();
  // Returns once the queue is drained: run() leaves its loop only when nothing was handed on and
  // nobody is writing.
  thread_.join();
}

// Returns the answer if it is known now, and then done is not called. An empty result means the
// save is queued and done gets the answer on the writer's thread. Example: A finds nobody writing
// and commits its own save; B and C arrive meanwhile and are queued; A returns its answer, and the
// writer's thread commits B and C in one transaction.
std::optional<QByteArray> SaveWriter::Post(std::unique_ptr<PendingSave> save, Done done) {
  std::unique_lock lock(mutex_);
  if (quit_) {
    lock.unlock();
    // The exception is not thrown; it only supplies the text shown to the client.
    const QByteArray response =
        Envelope(save->id, false, EDbFailure(QStringLiteral("server stopping"), {}, false, false).Message(), nullptr);
    calllog::Call(save->connection, save->logId, save->logMethod, SteadyNs() - save->startNs, "failed: server stopping");
    return response;
  }
  // True from the first save until the queue is found empty, whichever thread is writing. This
  // keeps two write transactions from running at once.
  if (writing_) {
    queue_.push_back({std::move(save), std::move(done)});
    return std::nullopt;
  }
  // No other save under way: this thread writes its own, as one batch of one.
  writing_ = true;
  // Released for the commit, so that other workers can queue their saves instead of waiting on the
  // mutex.
  lock.unlock();
  std::vector<Item> batch;
  batch.push_back({std::move(save), std::move(done)});
  QByteArray response = commit(batch, true);
  lock.lock();
  if (queue_.empty()) {
    writing_ = false;
    // Only a shutdown waits for that; waking the writer's thread for nothing costs a save
    // a context switch.
    if (quit_) wake_.notify_all();
  } else {
    // Those that came meanwhile go to the writer's thread, in one batch.
    handedOn_ = true;
    // writing_ stays true across the hand-over; a Post arriving before the writer's thread wakes
    // must join the queue, not start a transaction of its own.
    wake_.notify_all();
  }
  return response;
}

void SaveWriter::run() {
  for (;;) {
    std::vector<Item> batch;
    {
      std::unique_lock lock(mutex_);
      // On a stop, a save still being written by a worker has to be waited for, because it may yet
      // hand queued saves on.
      wake_.wait(lock, [this] { return handedOn_ || (quit_ && !writing_); });
      // Handed-on work comes before the stop, so saves already accepted are written first.
      if (!handedOn_) break;
      // A batch is bounded so that a crowd of savers still gets answers in steps.
      while (!queue_.empty() && batch.size() < 256) {
        // With 300 saves waiting, 256 go into this batch and the other 44 into the next round.
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    commit(batch, false);
    std::lock_guard lock(mutex_);
    // Both flags drop together and under the lock. If a save was queued during the commit they
    // stay set, and the loop takes it at once.
    if (queue_.empty()) handedOn_ = writing_ = false;
  }
  threadDb.reset();
}

// Writes the batch in one transaction, each save behind its own savepoint, so that a refused one
// does not undo its neighbours. Answers and log entries go out only after the transaction's fate
// is known. With returnFirst, the first answer is returned to the caller instead of going to its
// done.
QByteArray SaveWriter::commit(std::vector<Item>& batch, bool returnFirst) {
  struct Result {
    QByteArray response, outcome;  // an ok answer holds only once the commit does
  };
  std::vector<Result> results(batch.size());
  for (int attempt = 1;; ++attempt) {
    try {
      Db& db = ThreadDb(context_.database);
      Transaction tx(db, true);
      // A save alone needs no savepoint: its refusal rolls the transaction back.
      const bool alone = batch.size() == 1;
      bool anyStored = false;
      // Takes back one save's changes. ROLLBACK TO leaves the savepoint itself in place, so
      // RELEASE must follow or savepoints would pile up. For a save alone, anyStored stays false
      // and the missing commit undoes everything.
      const auto undo = [&db, alone] {
        db.FinishUsed();
        if (alone) return;
        db.Exec(QStringLiteral("ROLLBACK TO kvr_save"));
        db.Exec(QStringLiteral("RELEASE kvr_save"));
      };
      for (size_t i = 0; i < batch.size(); ++i) {
        const PendingSave& s = *batch[i].save;
        Result& r = results[i];
        // A retry runs every save again, so what the failed attempt left here is cleared.
        r = Result{};
        db.FinishUsed();  // SQLite opens no savepoint while a statement is still running
        if (!alone) db.Exec(QStringLiteral("SAVEPOINT kvr_save"));
        try {
          // The arguments are passed as const and not moved, because another attempt may need
          // them.
          const Variant payload = s.method->run(db, s.args);
          db.FinishUsed();
          // This only merges the changes into the outer transaction; they last once that commits.
          if (!alone) db.Exec(QStringLiteral("RELEASE kvr_save"));
          r.response = Envelope(s.id, true, {}, &payload);
          r.outcome = "ok";
          anyStored = true;
        } catch (const ERefusal& e) {
          undo();
          r.response = Envelope(s.id, false, e.Message(), nullptr);
          r.outcome = "refused";
        } catch (const EParamError& e) {
          undo();
          r.response = ErrorLine(s.id.value, kBadParams, e.Message());
          r.outcome = "error " + QByteArray::number(kBadParams);
        } catch (const EDbFailure& e) {
          undo();  // when even that fails, the whole batch goes
          r.response = Envelope(s.id, false, e.Message(), nullptr);
          r.outcome = "failed: database error " + e.NativeCode().toUtf8();
        } catch (const Exception& e) {
          undo();
          r.response = Envelope(s.id, false, e.Message(), nullptr);
          r.outcome = "failed";
        }
      }
      if (anyStored) tx.Commit();  // else the transaction rolls back
      break;
    } catch (const EDbFailure& e) {
      // Nothing of the batch is stored.
      threadDb.reset();
      // What arrives here failed outside a single save's handling, for instance while opening the
      // connection, setting a savepoint, undoing or committing. The whole batch is then run again.
      if (e.Retryable() && attempt < 5) {
        QThread::msleep(10 * attempt);
        continue;
      }
      // Replaces answers already marked "ok" as well, since their changes were rolled back with
      // the rest.
      for (size_t i = 0; i < batch.size(); ++i) {
        results[i].response = Envelope(batch[i].save->id, false, e.Message(), nullptr);
        results[i].outcome = "failed: database error " + e.NativeCode().toUtf8();
      }
      break;
    }
  }
  const qint64 now = SteadyNs();
  QByteArray first;
  for (size_t i = 0; i < batch.size(); ++i) {
    const PendingSave& s = *batch[i].save;
    // The time counts from the request's arrival, so it includes waiting in the queue and retries.
    calllog::Call(s.connection, s.logId, s.logMethod, now - s.startNs, results[i].outcome);
    if (i == 0 && returnFirst) first = std::move(results[i].response);
    else batch[i].done(std::move(results[i].response));
  }
  return first;
}

// ---- Worker ----

void WorkerThread::run() {
  {
    // Built on this thread and destroyed at the end of the block, before the database connection
    // goes. The pointer is published for the server's constructor, which waits for it, and cleared
    // before the Worker is destroyed.
    Worker w(server_);
    worker = &w;
    w.Run();
    worker = nullptr;
  }
  threadDb.reset();  // in the thread that opened it
}

Worker::Worker(RpcServer& s) : server(s) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  // Non-blocking, so that the read in runTasks cannot hold up the loop.
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) qFatal("kvr-appserver: cannot create a worker's event set: %s", std::strerror(errno));
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = 0;  // connection ids start at 1
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &e);
  // A quarter of the message timeout, at most one second: a timeout of 2 s gives a sweep every 500
  // ms, and 4 s or more gives 1000 ms.
  sweepEveryMs_ = std::min(1000, server.Context().options.messageTimeout * 250);
  nextSweepMs_ = NowMs() + sweepEveryMs_;
}

Worker::~Worker() {
  // The connections go first, because their destructors still take their descriptors out of
  // epoll_.
  connections_.clear();
  closed_.clear();
  ::close(wake_);
  ::close(epoll_);
}

// May be called from any thread; the task runs later on the worker's own thread.
void Worker::Post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Written after the task is queued, so the woken worker finds it. The eventfd adds up its
  // writes, and one wake-up can serve several tasks.
  const quint64 one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

// The flag is set by a task, so only the worker's thread touches it, and tasks posted earlier run
// before the loop ends.
void Worker::Quit() {
  Post([this] { quit_ = true; });
}

void Worker::runTasks() {
  quint64 count = 0;
  // Reset before the tasks are taken: a Post in between then causes at worst one empty turn. The
  // other order could swallow its wake-up and leave the task lying.
  [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    // The tasks run outside the lock, so one of them may call Post without a deadlock.
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t();
}

// One turn runs the due timeouts, waits for events, handles them, gives connections with buffered
// requests one turn each, and last frees the closed connections.
void Worker::Run() {
  constexpr int kEvents = 64;
  epoll_event events[kEvents];
  while (!quit_) {
    const qint64 now = NowMs();
    if (now >= nextSweepMs_) {
      sweep();
      nextSweepMs_ = now + sweepEveryMs_;
    }
    // With connections waiting for their turn, the events are only polled; otherwise the wait ends
    // at the next sweep.
    const int timeout = later_.empty() ? int(std::max<qint64>(0, nextSweepMs_ - now)) : 0;
    const int n = ::epoll_wait(epoll_, events, kEvents, timeout);
    if (n < 0 && errno != EINTR) qFatal("kvr-appserver: epoll_wait failed: %s", std::strerror(errno));
    for (int i = 0; i < n; ++i) {
      const quint64 id = events[i].data.u64;
      if (id == 0) {
        runTasks();
        continue;
      }
      const auto it = connections_.find(id);
      if (it == connections_.end()) continue;  // closed by an earlier event of this batch
      const uint32_t ev = events[i].events;
      // A hang-up or an error counts as both readable and writable, so that the next recv or send
      // meets it and closes the connection.
      it->second->Ready((ev & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0, (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0);
    }
    // Connections with requests still buffered get their next turn now, in order.
    if (!later_.empty()) {
      // Swapped out first: a connection that queues itself again during Resume gets its place in
      // the next turn, after new events have been looked at.
      std::vector<quint64> turn;
      turn.swap(later_);
      for (const quint64 id : turn) {
        const auto it = connections_.find(id);
        if (it != connections_.end()) it->second->Resume();
      }
    }
    // No method of a connection is on the stack here, so the closed ones can be destroyed.
    closed_.clear();
  }
}

void Worker::Watch(int fd, quint64 id, bool read, bool write) {
  // Out of the set while nothing is awaited: a hang-up is reported whatever the mask, and
  // would wake the loop again and again while the connection waits for its save.
  if (!read && !write) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    return;
  }
  // Level-triggered: bytes left unread are reported again at the next wait, so pump may stop after
  // one request.
  epoll_event e{};
  e.events = (read ? EPOLLIN | EPOLLRDHUP : 0u) | (write ? EPOLLOUT : 0u);
  e.data.u64 = id;
  // ENOENT means that the descriptor is not in the set, either because it is new or because the
  // branch above took it out.
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &e) != 0 && errno == ENOENT) ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
}

void Worker::Unwatch(int fd) { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

void Worker::Later(quint64 id) { later_.push_back(id); }

// The connection is in the map before Start, because Start can already close it and Closed has to
// find it there. When Start returns false it has closed the descriptor itself, and Closed still
// has to lower the open count.
void Worker::Adopt(qintptr descriptor, quint64 id) {
  auto connection = std::make_unique<Connection>(id, *this);
  Connection* c = connection.get();
  connections_.emplace(id, std::move(connection));
  if (!c->Start(descriptor)) Closed(id);
}

void Worker::Closed(quint64 id) {
  const auto it = connections_.find(id);
  // A second call finds nothing and returns, so each connection is counted down once.
  if (it == connections_.end()) return;
  // Deleted after the events in hand: this may run inside the connection's own call.
  closed_.push_back(std::move(it->second));
  connections_.erase(it);
  server.connectionClosed();
}

// The connection may have closed while its save was written; the answer is then dropped although
// the save stands. Ids are counted up, not reused, so an answer cannot reach a newer connection.
void Worker::Deliver(quint64 id, const QByteArray& response) {
  const auto it = connections_.find(id);
  if (it != connections_.end()) it->second->Answered(response);
}

template <typename F>
void Worker::forEach(F f) {
  // The ids are copied first because f may close a connection, which erases it from the map being
  // walked.
  std::vector<quint64> ids;
  ids.reserve(connections_.size());
  for (const auto& [id, c] : connections_) ids.push_back(id);
  for (const quint64 id : ids) {
    const auto it = connections_.find(id);
    if (it != connections_.end()) f(*it->second);
  }
}

void Worker::StopAll() {
  forEach([](Connection& c) { c.Stop(); });
}

void Worker::AbortAll() {
  forEach([](Connection& c) { c.Abort(); });
}

void Worker::sweep() {
  const qint64 now = NowMs();
  forEach([now](Connection& c) { c.Sweep(now); });
}

// ---- RpcServer ----

RpcServer::RpcServer(const ServerOptions& options, const DatabaseConfig& database, QList<RemoteObject> objects)
    : context_(std::make_shared<const ServerContext>(ServerContext{options, database, std::move(objects)})) {
  const int workers = WorkerCount(options);
  // Each connection takes one descriptor; the rest is kept for the database, the log and Qt.
  rlimit limit{};
  qint64 files = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    if (limit.rlim_cur < limit.rlim_max) {
      // Raises the soft limit to the hard one, then reads back what was really granted.
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    files = limit.rlim_cur == RLIM_INFINITY ? (1LL << 20) : qint64(limit.rlim_cur);
  }
  // With 1024 descriptors and 4 workers, 1024 - 32 - 24 leaves room for 968 connections. The
  // configured maximum applies when it is lower, and the result is at least 1.
  maxConnections_ = int(std::max<qint64>(1, std::min<qint64>(options.maxConnections, files - 32 - 6LL * workers)));
  // SQLite lets one transaction write at a time, so its saves are lined up here. With another
  // database there is no writer, and each worker runs its saves itself in Execute.
  if (database.kind == DbKind::SQLite) writer_ = std::make_unique<SaveWriter>(*context_);
  for (int i = 0; i < workers; ++i) {
    auto t = std::make_unique<WorkerThread>(*this);
    t->start();
    threads_.push_back(std::move(t));
  }
  // Later code uses the worker pointers without a check, so the constructor returns only once each
  // thread has set its own.
  for (const auto& t : threads_)
    while (!t->worker.load()) QThread::yieldCurrentThread();
  connect(&listener_, &Listener::Accepted, this, &RpcServer::onAccepted);
  stopTimeout_.setSingleShot(true);
  connect(&stopTimeout_, &QTimer::timeout, this, [this] {
    // Peers that do not take their answers must not hold the stop forever.
    for (const auto& t : threads_) {
      // Connections belong to the worker's thread, so the abort is posted, not called.
      Worker* w = t->worker.load();
      w->Post([w] { w->AbortAll(); });
    }
  });
}

RpcServer::~RpcServer() {
  listener_.close();
  // The saves still queued are written and their answers posted to the workers, which run on.
  if (writer_) writer_->Shutdown();
  // Each worker deletes its own connections as its loop ends, after the call under way.
  for (const auto& t : threads_) t->worker.load()->Quit();
  // The threads use the server, so its members must outlive them.
  for (const auto& t : threads_) t->wait();
}

bool RpcServer::Listen(QString& error) {
  QHostAddress address;
  // Apart from "localhost", the host must be a literal IP address; names are not looked up.
  if (context_->options.host == QLatin1String("localhost"))
    address = QHostAddress::LocalHost;
  else if (!address.setAddress(context_->options.host)) {
    error = QStringLiteral("--listen: '%1' is not an IP address").arg(context_->options.host);
    return false;
  }
  listener_.setListenBacklogSize(1024);
  if (!listener_.listen(address, context_->options.port)) {
    error = listener_.errorString();
    return false;
  }
  return true;
}

// An IPv6 address gets brackets so that the port can be told apart, as in [::1]:8080. The port is
// the one actually bound.
QString RpcServer::Address() const {
  const QHostAddress a = listener_.serverAddress();
  const QString host = a.protocol() == QAbstractSocket::IPv6Protocol ? QLatin1Char('[') + a.toString() + QLatin1Char(']')
                                                                     : a.toString();
  return host + QLatin1Char(':') + QString::number(listener_.serverPort());
}

void RpcServer::onAccepted(qintptr descriptor) {
  if (stopping_) {
    ::close(int(descriptor));
    return;
  }
  if (open_.load() >= maxConnections_) {
    // A clear refusal instead of a connection that is never served.
    const QByteArray refusal = ErrorLine(
        QJsonValue::Null, kRemoteObject,
        QStringLiteral("O servidor de aplicação atingiu o limite de %1 conexões; tente novamente mais tarde.").arg(maxConnections_));
    // Sent without waiting, so a slow peer cannot hold up the accepting thread; the refusal may
    // then be lost.
    [[maybe_unused]] const ssize_t n = ::send(int(descriptor), refusal.constData(), size_t(refusal.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(int(descriptor));
    calllog::Line(QStringLiteral("connection refused: %1 open, the limit").arg(open_.load()));
    return;
  }
  // Counted here and not in Adopt, so that a burst of connections whose tasks have not run yet
  // cannot pass the limit.
  ++open_;
  const quint64 id = nextId_++;
  // Round robin: successive connections go to successive workers, and a connection stays with its
  // worker for life.
  Worker* w = threads_[nextWorker_++ % threads_.size()]->worker.load();
  w->Post([w, descriptor, id] { w->Adopt(descriptor, id); });
}

// Called on a worker's thread, so the check is queued to the thread of the server object, where
// the stop flags are handled.
void RpcServer::connectionClosed() {
  --open_;
  if (stopping_) QMetaObject::invokeMethod(this, &RpcServer::checkStopped, Qt::QueuedConnection);
}

void RpcServer::Stop() {
  if (stopping_) return;
  // Set before StopAll is posted: a connection adopted after that task sees the flag in Start and
  // closes itself.
  stopping_ = true;
  listener_.close();
  calllog::Line(QStringLiteral("stopping: %1 connection(s) open").arg(open_.load()));
  for (const auto& t : threads_) {
    Worker* w = t->worker.load();
    w->Post([w] { w->StopAll(); });
  }
  stopTimeout_.start(10000);
  // Needed when no connection is open, as no closing would then trigger the check.
  checkStopped();
}

void RpcServer::checkStopped() {
  if (!stopping_ || stopped_ || open_.load() > 0) return;
  // Several closings can queue this check; the flag lets the signal out once.
  stopped_ = true;
  Q_EMIT Stopped();
}

// ---- Connection ----

Connection::Connection(quint64 id, Worker& worker)
    : id_(id), worker_(worker), context_(worker.server.Context()), options_(context_.options) {}

Connection::~Connection() {
  // Still open only when the worker ends with this connection alive; closed() sets fd_ to -1.
  if (fd_ >= 0) {
    worker_.Unwatch(fd_);
    ::close(fd_);
  }
}

// Returns false only if the descriptor cannot be made non-blocking. A blocking one would let a
// single peer stall the whole worker.
bool Connection::Start(qintptr descriptor) {
  fd_ = int(descriptor);
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    ::close(fd_);
    fd_ = -1;
    gone_ = true;
    return false;
  }
  // Sends short answers at once instead of holding them back to be joined with later data.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  lastRequestMs_ = lastWriteMs_ = NowMs();
  reading_ = true;
  // Called directly, because watchRead does nothing when reading_ already has the wanted value.
  worker_.Watch(fd_, id_, true, false);
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  QHostAddress address;
  quint16 port = 0;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    address = QHostAddress(reinterpret_cast<const sockaddr*>(&peer));
    port = ntohs(peer.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port
                                            : reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
  }
  calllog::Line(QStringLiteral("conn=%1 open from %2:%3").arg(id_).arg(address.toString()).arg(port));
  if (worker_.server.Stopping()) closeAfterWrites();
  else pump();
  return true;
}

void Connection::watchRead(bool on) {
  // The flags mirror what epoll was told, so a call that changes nothing costs no system call.
  if (reading_ == on || gone_) return;
  reading_ = on;
  worker_.Watch(fd_, id_, reading_, writing_);
}

void Connection::watchWrite(bool on) {
  if (writing_ == on || gone_) return;
  writing_ = on;
  worker_.Watch(fd_, id_, reading_, writing_);
}

// The flags are tested again because an earlier step may have ended the interest in an event
// already fetched. Writing comes first, as it can free room for reading or close the connection.
void Connection::Ready(bool readable, bool writable) {
  if (writable && writing_) this->writable();
  if (readable && reading_ && !gone_) pump();
}

void Connection::Resume() {
  // pump returns at once while this is set.
  pumpQueued_ = false;
  pump();
}

// The object lives on until the end of the loop's turn, so callers up the stack may still run;
// they must test gone_ before going on.
void Connection::closed() {
  if (gone_) return;
  gone_ = true;
  // Out of the event set before the descriptor closes and its number can be taken again.
  worker_.Unwatch(fd_);
  ::close(fd_);
  fd_ = -1;
  calllog::Line(QStringLiteral("conn=%1 closed").arg(id_));
  worker_.Closed(id_);
}

void Connection::closeAfterWrites() {
  if (gone_) return;
  // Stops pump from taking further requests; writable() closes the connection once the last byte
  // is out.
  closing_ = true;
  watchRead(false);
  if (unsent() == 0) closed();  // else once the peer has taken the rest
}

void Connection::send(const QByteArray& bytes) {
  if (gone_ || bytes.isEmpty()) return;
  // Earlier bytes are still waiting, so these go behind them to keep the answers in order.
  if (unsent() > 0) {
    out_ += bytes;
    return;
  }
  // Tried at once, since the socket mostly has room and a round through epoll is saved.
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a signal that would end
  // the process.
  const ssize_t n = ::send(fd_, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
  if (n == bytes.size()) {
    lastWriteMs_ = NowMs();
    return;
  }
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    closing_ = true;
    closed();
    return;
  }
  const qsizetype sent = n > 0 ? qsizetype(n) : 0;
  if (sent > 0) lastWriteMs_ = NowMs();
  // The whole answer is kept along with how much has gone: of 1000 bytes with 600 taken, outSent_
  // is 600 and 400 remain.
  out_ = bytes;
  outSent_ = sent;
  watchWrite(true);
}

void Connection::writable() {
  if (gone_) return;
  while (unsent() > 0) {
    const ssize_t n = ::send(fd_, out_.constData() + outSent_, size_t(unsent()), MSG_NOSIGNAL);
    if (n > 0) {
      outSent_ += n;
      lastWriteMs_ = NowMs();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!closing_ && unsent() <= options_.maxUnsent) pump();  // reading resumes below the bound
      return;
    }
    closing_ = true;
    closed();
    return;
  }
  out_ = QByteArray();
  outSent_ = 0;
  watchWrite(false);
  if (closing_) {
    closed();
    return;
  }
  // With everything sent, requests that were held back in the buffer or the socket are taken up
  // again.
  pump();
}

void Connection::Stop() {
  if (gone_ || closing_) return;
  if (busy_) return;  // closes once its save is answered
  closeAfterWrites();
}

void Connection::Answered(const QByteArray& response) {
  busy_ = false;
  if (gone_) return;
  send(response);
  // send closes the connection when the socket fails.
  if (gone_) return;
  if (worker_.server.Stopping()) {
    closeAfterWrites();
    return;
  }
  // Further requests may already lie in the buffer, and no socket event would announce those.
  pump();
}

// Answers not yet sent are dropped.
void Connection::Abort() {
  if (gone_) return;
  closing_ = true;
  closed();
}

void Connection::Sweep(qint64 now) {
  // While a save is under way the peer is waiting for the server, so no timeout runs against it.
  if (gone_ || busy_) return;
  const qint64 messageMs = qint64(options_.messageTimeout) * 1000;
  // With answers still waiting, only the peer's failure to take them counts. Reading may be paused
  // then, so an unfinished message could not be completed.
  if (unsent() > 0) {
    if (now - lastWriteMs_ > messageMs) {
      calllog::Line(QStringLiteral("conn=%1 cut off: answers not taken for %2 s").arg(id_).arg(options_.messageTimeout));
      Abort();
    }
    return;
  }
  // messageSinceMs_ is -1 when no message has been started.
  if (messageSinceMs_ >= 0 && now - messageSinceMs_ > messageMs) {
    calllog::Line(QStringLiteral("conn=%1 cut off: a message unfinished after %2 s").arg(id_).arg(options_.messageTimeout));
    Abort();
    return;
  }
  if (messageSinceMs_ < 0 && now - std::max(lastRequestMs_, lastWriteMs_) > qint64(options_.idleTimeout) * 1000) {
    calllog::Line(QStringLiteral("conn=%1 closed: idle for %2 s").arg(id_).arg(options_.idleTimeout));
    closeAfterWrites();
  }
}

// Answers at most one request per call, then returns to the loop; it goes on reading only while no
// complete line is held. consumed_ marks the end of the handled bytes, and scanFrom_ the place
// where the search for a newline continues.
void Connection::pump() {
  if (gone_ || closing_ || pumpQueued_) return;
  // Neither read while a save is under way nor, for backpressure, while a peer does not
  // take its answers: the kernel's buffers fill and the peer waits.
  if (busy_ || unsent() > options_.maxUnsent) {
    watchRead(false);
    return;
  }
  const qint64 max = options_.maxMessage;
  for (;;) {
    const qsizetype nl = buffer_.indexOf('\n', scanFrom_);
    // Without a newline this measures the part received so far, so an endless line is caught
    // before it ends.
    qsizetype length = (nl < 0 ? buffer_.size() : nl) - consumed_;
    // The size limit counts neither the newline nor the '\r' of a CRLF ending.
    if (length > 0 && buffer_.at(consumed_ + length - 1) == '\r') --length;
    if (length > max) {
      // Refused before the rest of it is read; then the connection is closed.
      buffer_ = QByteArray();
      consumed_ = scanFrom_ = 0;
      calllog::Line(QStringLiteral("conn=%1 id=- method=- 0.000 ms error %2 (message over %3 bytes)").arg(id_).arg(kInvalidRequest).arg(max));
      send(ErrorLine(QJsonValue::Null, kInvalidRequest,
                     QStringLiteral("Mensagem maior que o limite de %1 bytes; conexão encerrada.").arg(max)));
      closeAfterWrites();
      return;
    }
    if (nl >= 0) {
      // The line is read in place: nothing touches the buffer while it is handled.
      qsizetype end = nl;
      if (end > consumed_ && buffer_.at(end - 1) == '\r') --end;
      const QByteArray line = QByteArray::fromRawData(buffer_.constData() + consumed_, end - consumed_);
      // For "A\nB\n", the first call sets both offsets to 2 of 4 bytes, handles A and leaves B for
      // the next turn.
      consumed_ = scanFrom_ = nl + 1;
      messageSinceMs_ = consumed_ < buffer_.size() ? NowMs() : -1;
      // Blank lines get no answer and use up no turn.
      if (line.trimmed().isEmpty()) continue;
      // Stays true while a save is queued and is cleared by Answered, so a connection's requests
      // are answered in the order they came.
      busy_ = true;
      lastRequestMs_ = NowMs();
      SaveWriter* writer = worker_.server.Writer();
      CallOutcome out = HandleLine(line, context_, opened_, id_, writer != nullptr);
      opened_ = out.opened;
      if (out.save) {
        Worker* w = &worker_;
        const quint64 id = id_;
        // The callback runs on the writer's thread and holds only the worker and the id, because
        // the connection may be gone by then. Even a very early answer arrives as a task of this
        // worker, so it cannot run before this call has returned.
        std::optional<QByteArray> written = writer->Post(std::move(out.save), [w, id](QByteArray response) {
          w->Post([w, id, response = std::move(response)] { w->Deliver(id, response); });
        });
        if (!written) {
          // Answered when the writer has committed it; this connection waits, the worker does not.
          watchRead(false);
          return;
        }
        // This thread wrote the save itself, or the writer is stopping; the answer goes out as for
        // any other call.
        out.response = std::move(*written);
      }
      busy_ = false;
      send(out.response);
      if (gone_) return;
      // A stop asked for meanwhile ends the connection after this answer.
      if (worker_.server.Stopping()) {
        closeAfterWrites();
        return;
      }
      if (consumed_ == buffer_.size()) {
        consumed_ = scanFrom_ = 0;
        // A large message's room is given back; a small one's is kept for the next.
        if (buffer_.capacity() > kReadChunk) buffer_ = QByteArray();
        else buffer_.resize(0);
      } else if (!pumpQueued_) {
        // The worker's other connections get their turn before the next request of this one.
        pumpQueued_ = true;
        watchRead(false);
        worker_.Later(id_);
        return;
      }
      watchRead(unsent() <= options_.maxUnsent);
      return;
    }
    // The bytes held so far contain no newline and need not be searched again.
    scanFrom_ = buffer_.size();
    if (buffer_.size() == consumed_) {
      buffer_.resize(0);
      consumed_ = scanFrom_ = 0;
      messageSinceMs_ = -1;
    } else if (messageSinceMs_ < 0) {
      // Set at the first bytes of a message and not renewed, so a peer that trickles bytes does
      // not gain time.
      messageSinceMs_ = NowMs();
    }
    if (consumed_ > 0) {
      // Moves the unfinished message to the front. With consumed_ 100 and scanFrom_ 120, the
      // search goes on at 20.
      buffer_.remove(0, consumed_);
      scanFrom_ -= consumed_;
      consumed_ = 0;
    }
    // Read straight into the buffer, at most a chunk beyond what a message may still need.
    const qsizetype held = buffer_.size();
    // Uses the spare capacity up to 256 KiB, but at least 4096 bytes: a buffer of capacity 10000
    // holding 9000 has only 1000 spare and still reads up to 4096.
    const qsizetype room = std::max<qsizetype>(4096, std::min<qsizetype>(kReadChunk, buffer_.capacity() - held));
    buffer_.resize(held + room);
    const ssize_t n = ::recv(fd_, buffer_.data() + held, size_t(room), 0);
    // Cuts the buffer back to what really arrived; after an error it is as long as before.
    buffer_.resize(held + std::max<qsizetype>(0, n));
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket is drained, so the next event calls pump again.
      watchRead(true);
      return;
    }
    // The peer closed or the connection failed: nothing more is answered.
    closing_ = true;
    // An unfinished line still in the buffer is dropped.
    closed();
    return;
  }
}

#include "appserver/rdmefefathosp.h"

#include <QDateTime>
#include <QHash>
#include <QLocale>
#include <QSet>
#include <QSqlRecord>
#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

namespace appserver {

namespace {

using Args = QList<Variant>;

PacketField Str(const char* name, int size) { return {QString::fromLatin1(name), FieldType::String, size}; }
PacketField Date(const char* name) { return {QString::fromLatin1(name), FieldType::DateTime, 0}; }
PacketField Float(const char* name) { return {QString::fromLatin1(name), FieldType::Float, 0}; }

const QList<PacketField>& ClienteFields() {
  static const QList<PacketField> f = {Str("CDCLIENTE", 21), Str("IDTPIJURCLIE", 1), Str("NRINSJURCLIE", 20),
                                       Str("NMRAZSOCCLIE", 50), Str("NMFANTCLIE", 50)};
  return f;
}
const QList<PacketField>& ServFields() {
  static const QList<PacketField> f = {Str("CDSERVFILI", 5), Str("NMSERVICO", 40)};
  return f;
}
const QList<PacketField>& DietaFields() {
  static const QList<PacketField> f = {Str("CDDIETPAD", 4), Str("DSDIETPAD", 50)};
  return f;
}
// cdsEfetData; cdsAuxValidacoes has the last two swapped.
const QList<PacketField>& EfetFields() {
  static const QList<PacketField> f = {Str("CDFILIAL", 4),   Str("CDCLIENTE", 21),  Str("CDDIETPAD", 4),
                                       Str("DSDIETPAD", 50), Str("CDSERVFILI", 5),  Date("DTEFETFATPAH"),
                                       Str("CDFILIFATU", 4), Str("NRAPURACFAT", 10), Str("DIASEMANA", 8),
                                       Float("QTCOMEFATPAH")};
  return f;
}
const QList<PacketField>& ValidacoesFields() {
  static const QList<PacketField> f = {Str("CDFILIAL", 4),   Str("CDCLIENTE", 21),   Str("CDDIETPAD", 4),
                                       Str("DSDIETPAD", 50), Str("CDSERVFILI", 5),   Date("DTEFETFATPAH"),
                                       Str("CDFILIFATU", 4), Str("NRAPURACFAT", 10), Float("QTCOMEFATPAH"),
                                       Str("DIASEMANA", 8)};
  return f;
}

QString Text(const Args& args, int i) { return args.at(i).AsString().trimmed(); }

// A client code is the type letter and the registration number in digits; a number typed
// with its mask's punctuation ("J11.222.333/0001-81") names the same client.
QString ClientCode(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return t;
  // As the screen sends it, the code is already the letter and digits: no copy.
  bool plain = true;
  for (qsizetype i = 1; plain && i < t.size(); ++i) plain = t.at(i) >= u'0' && t.at(i) <= u'9';
  if (plain) return t;
  QString code = t.left(1);
  for (qsizetype i = 1; i < t.size(); ++i)
    if (t.at(i).isDigit()) code += t.at(i);
  return code;
}
QString Cliente(const Args& args, int i) { return ClientCode(args.at(i).AsString()); }
QDate DateArg(const Args& args, int i) { return QDateFromDateTime(DateOf(args.at(i).AsDateTime())); }

Variant TextOrNull(const QVariant& v) {
  if (v.isNull()) return Variant::Null();
  return Variant(v.toString());
}
Variant FloatOrNull(const QVariant& v) {
  if (v.isNull()) return Variant::Null();
  return Variant(v.toDouble());
}
Variant DateValue(const QDate& d) {
  if (!d.isValid()) return Variant::Null();
  return Variant::FromDateTime(DateTimeFromQDate(d));
}

QString WeekdayName(const QDate& d) {
  static const char* const names[] = {"Segunda", "Terça", "Quarta", "Quinta", "Sexta", "Sábado", "Domingo"};
  return d.isValid() ? QString::fromUtf8(names[d.dayOfWeek() - 1]) : QString();
}

Variant Packet(const QList<PacketField>& fields, QList<QList<Variant>> rows) {
  DataPacket p;
  p.fields = fields;
  p.rows = std::move(rows);
  return Variant(p);
}

// The latest closure end of the branch and client; invalid when there is none.
QDate ClosureEnd(Db& db, const QString& filial, const QString& cliente) {
  // No save writes closures: within a batch's transaction the end stays what it was.
  QHash<QString, QVariant>* memo = db.WriteMemo();
  QString key;
  if (memo) {
    key = QStringLiteral("closure\x1f") + filial + QChar(0x1f) + cliente;
    if (const auto it = memo->constFind(key); it != memo->cend()) return it->toDate();
  }
  Query& q = db.Exec(Statement::ClosureEnd, {filial, cliente});
  const QDate end = q.next() ? q.date(0) : QDate();
  if (memo) memo->insert(key, end);
  return end;
}

// A row of counts in the field order of cdsEfetData (validacoes: of cdsAuxValidacoes).
struct CountRow {
  QString filial, cliente, dieta, dsDieta, servico;
  QDate data;
  QVariant filiFatu, nrApurac, quantidade;

  QList<Variant> Values(bool validacoes) const {
    QList<Variant> r = {Variant(filial), Variant(cliente), Variant(dieta), Variant(dsDieta), Variant(servico),
                        DateValue(data), TextOrNull(filiFatu), TextOrNull(nrApurac)};
    if (validacoes)
      r << FloatOrNull(quantidade) << Variant(WeekdayName(data));
    else
      r << Variant(WeekdayName(data)) << FloatOrNull(quantidade);
    return r;
  }
};

// Stored rows of a service and diet between two dates, in date order.
QList<QList<Variant>> StoredRows(Db& db, const QString& filial, const QString& cliente, const QString& servico,
                                 const QString& dieta, const QDate& from, const QDate& to, bool validacoes) {
  Query& q = db.Exec(Statement::StoredRows, {filial, cliente, servico, dieta, db.DateParam(from), db.DateParam(to)});
  QList<QList<Variant>> rows;
  while (q.next()) {
    const CountRow r{filial, cliente, dieta, q.value(1).toString(), servico, Db::ToDate(q.value(0)),
                     q.value(2), q.value(3), q.value(4)};
    rows.append(r.Values(validacoes));
  }
  return rows;
}

Variant GetPesqCliente(Db& db, const CallInfo&, const Args& args) {
  const QString inscricao = Text(args, 0);
  const QString filial = Text(args, 1);
  // Registration numbers are stored as digits; the typed punctuation is dropped.
  QString digits;
  for (const QChar c : inscricao)
    if (c.isDigit()) digits += c;
  Query& q = args.at(0).AsString() == QLatin1String("T")
                 ? db.Exec(Statement::PesqClienteAll, {filial})
                 : db.Exec(Statement::PesqClienteInscricao, {filial, digits});
  QList<QList<Variant>> rows;
  while (q.next())
    rows.append({Variant(q.value(0).toString()), Variant(q.value(1).toString()), Variant(q.value(2).toString()),
                 Variant(q.value(3).toString()), TextOrNull(q.value(4))});
  return Packet(ClienteFields(), rows);
}

Variant GetPesqServ(Db& db, const CallInfo&, const Args& args) {
  const QString filial = Text(args, 0), cliente = Cliente(args, 1), servico = Text(args, 2);
  Query& q = servico.isEmpty() ? db.Exec(Statement::PesqServAll, {filial, cliente})
                               : db.Exec(Statement::PesqServOne, {filial, cliente, servico});
  QList<QList<Variant>> rows;
  while (q.next()) rows.append({Variant(q.value(0).toString()), Variant(q.value(1).toString())});
  return Packet(ServFields(), rows);
}

Variant GetDieta(Db& db, const CallInfo&, const Args& args) {
  const QString filial = Text(args, 0), cliente = Cliente(args, 1), servico = Text(args, 2), dieta = Text(args, 3);
  Query& q = dieta.isEmpty() ? db.Exec(Statement::DietaAll, {filial, cliente, servico})
                             : db.Exec(Statement::DietaOne, {filial, cliente, servico, dieta});
  QList<QList<Variant>> rows;
  while (q.next()) rows.append({Variant(q.value(0).toString()), Variant(q.value(1).toString())});
  return Packet(DietaFields(), rows);
}

Variant GetDadosValidacoes(Db& db, const CallInfo&, const Args& args) {
  const QString filial = Text(args, 0), servico = Text(args, 1), cliente = Cliente(args, 2), dieta = Text(args, 4);
  const QDate data = DateArg(args, 3);
  return Packet(ValidacoesFields(), StoredRows(db, filial, cliente, servico, dieta, data, data, true));
}

Variant GetMaiorApur(Db& db, const CallInfo&, const Args& args) {
  const QDate end = ClosureEnd(db, Text(args, 0), Cliente(args, 1));
  QList<QList<Variant>> rows;
  if (end.isValid()) rows.append({DateValue(end)});
  static const QList<PacketField> fields = {Date("DTFIMAPURAC")};
  return Packet(fields, rows);
}

Variant GetEfetData(Db& db, const CallInfo&, const Args& args) {
  const QString filial = Text(args, 0), servico = Text(args, 1), cliente = Cliente(args, 2), dieta = Text(args, 4);
  const QDate data = DateArg(args, 3);
  const QString modo = args.at(5).AsString();
  if (modo == QLatin1String("N")) {
    const QDate first(data.year(), data.month(), 1);
    const QDate last = first.addMonths(1).addDays(-1);
    return Variant(QList<Variant>{Packet(EfetFields(), StoredRows(db, filial, cliente, servico, dieta, first, last, false)),
                                  Variant(QString())});
  }
  if (modo != QLatin1String("S"))
    throw ERefusal(QStringLiteral("Modo de consulta dos efetivos inválido (use \"S\" ou \"N\")."));

  // One row per diet of the service, with the count stored on that date or none.
  Query& q = dieta.isEmpty() ? db.Exec(Statement::EfetDataAll, {db.DateParam(data), filial, cliente, servico})
                             : db.Exec(Statement::EfetDataOne, {db.DateParam(data), filial, cliente, servico, dieta});
  QList<QList<Variant>> rows;
  bool anyStored = false;
  while (q.next()) {
    const CountRow r{filial, cliente, q.value(0).toString(), q.value(1).toString(), servico, data,
                     q.value(2), q.value(3), q.value(4)};
    anyStored = anyStored || !r.quantidade.isNull();
    rows.append(r.Values(false));
  }

  QString status;
  const QDate end = ClosureEnd(db, filial, cliente);
  if (end.isValid() && data <= end) {
    // A stored row's diet is one of its service (foreign key): with every diet read above,
    // those rows answer; for one diet, the others are asked by whole key too.
    if (!dieta.isEmpty()) {
      anyStored = db.Exec(Statement::EfetDataAnyStored, {db.DateParam(data), filial, cliente, servico}).next();
    }
    status = anyStored ? QStringLiteral("N") : QStringLiteral("Dt_Fat_n_cad");
  }
  return Variant(QList<Variant>{Packet(EfetFields(), rows), Variant(status)});
}

Variant GetMaiorData(Db& db, const CallInfo&, const Args& args) {
  const QString filial = Text(args, 0), cliente = Cliente(args, 1), servico = Text(args, 2), dieta = Text(args, 3);
  Query& q = db.Exec(Statement::MaiorData, {filial, cliente, servico, dieta});
  QList<QList<Variant>> rows;
  if (q.next()) {
    const QDate d = Db::ToDate(q.value(0));
    if (d.isValid()) rows.append({DateValue(d)});
  }
  static const QList<PacketField> fields = {Date("DTEFETFATPAH")};
  return Packet(fields, rows);
}

// ---- SetEfeCliFatPah ----

// A text not given is stored empty: Qt binds a null string as NULL.
QString Given(const QString& text) { return text.isNull() ? QStringLiteral("") : text; }

struct Key {
  QString filial, cliente, servico, dieta;
  QDate data;
  bool operator==(const Key&) const = default;
};

// What a code check asked: which table, and the codes it named.
enum class Codes { ServDiet, Filial, FiliClie, ServFili };
struct Known {
  Codes codes;
  QString filial, cliente, servico, dieta;
  bool operator==(const Known&) const = default;
};
size_t qHash(const Known& k, size_t seed = 0) {
  return qHashMulti(seed, int(k.codes), k.filial, k.cliente, k.servico, k.dieta);
}

class DeltaApplier {
 public:
  // Who saves, for the audit trail; kept, since a save checked by its worker is applied later
  // by SQLite's writer.
  DeltaApplier(DbKind kind, const CallInfo& call, const DataPacket& delta)
      : kind_(kind), user_(Given(call.user)), peer_(Given(call.peer)), requestId_(Given(call.requestId)), delta_(delta) {
    const auto field = [this](const char* name, std::initializer_list<FieldType> types, bool required) {
      const int i = fieldIndex(QLatin1StringView(name));
      if (i < 0) {
        if (required) throw ERefusal(QStringLiteral("O pacote de alterações não tem o campo %1.").arg(QLatin1String(name)));
        return -1;
      }
      bool typed = false;
      for (FieldType t : types) typed = typed || delta_.fields.at(i).type == t;
      if (!typed) throw EParamError(QStringLiteral("SetEfeCliFatPah: o campo %1 do pacote tem o tipo errado.").arg(QLatin1String(name)));
      return i;
    };
    const auto str = {FieldType::String};
    iFilial_ = field("CDFILIAL", str, true);
    iCliente_ = field("CDCLIENTE", str, true);
    iServico_ = field("CDSERVFILI", str, true);
    iDieta_ = field("CDDIETPAD", str, true);
    iData_ = field("DTEFETFATPAH", {FieldType::DateTime}, true);
    iQuant_ = field("QTCOMEFATPAH", {FieldType::Float, FieldType::Integer}, true);
    iFiliFatu_ = field("CDFILIFATU", str, false);
    iNrApurac_ = field("NRAPURACFAT", str, false);
  }

  // Names in a packet differ without case: an exact match, which the screen sends, is the one.
  int fieldIndex(QLatin1StringView name) const {
    for (int i = 0; i < delta_.fields.size(); ++i)
      if (delta_.fields.at(i).name == name) return i;
    return delta_.FieldIndex(name);
  }

  // Every row, before anything is stored: its branch (a changed row's old and new one)
  // must be the user's.
  void CheckBranches(const CallInfo& call) const {
    const auto check = [&](const QList<Variant>& v) { CheckBranch(call, v.at(iFilial_).AsString().trimmed()); };
    for (const DeltaRow& row : delta_.deltaRows) {
      if (row.state != DeltaRow::State::Inserted) check(row.original);
      if (row.state != DeltaRow::State::Deleted) check(row.values);
    }
  }

  // What needs no write lock, done before the write transaction (SQLite's writer does
  // only the rest): each row's keys and count, and its codes, read on `db`. Rows are
  // applied in the order of the key each locks first, so that two saves of the same rows
  // never wait on each other in a circle (PostgreSQL); each row keeps its place in the
  // packet for its refusal.
  void Check(Db& db) {
    db_ = &db;
    const QList<DeltaRow>& rows = delta_.deltaRows;
    plan_.clear();
    plan_.reserve(size_t(rows.size()));
    for (int i = 0; i < rows.size(); ++i) {
      const DeltaRow& row = rows.at(i);
      Planned p;
      p.n = i + 1;
      p.inserted = row.state == DeltaRow::State::Inserted;
      if (row.state != DeltaRow::State::Inserted) p.old = keyOf(row.original);
      if (row.state != DeltaRow::State::Deleted) p.key = keyOf(row.values);
      plan_.push_back(std::move(p));
    }
    std::stable_sort(plan_.begin(), plan_.end(), [](const Planned& a, const Planned& b) {
      const Key& x = a.first();
      const Key& y = b.first();
      return std::tie(x.filial, x.cliente, x.servico, x.dieta, x.data) < std::tie(y.filial, y.cliente, y.servico, y.dieta, y.data);
    });
    for (Planned& p : plan_) {
      const DeltaRow& row = rows.at(p.n - 1);
      if (row.state == DeltaRow::State::Deleted) continue;
      if (!p.key.data.isValid()) throw ERefusal(QStringLiteral("Data de faturamento deve ser informada: %1.").arg(label(p.n, p.key)));
      checkCodes(p.n, p.key);
      p.quantidade = checkedCount(p.n, p.key, row.values);
    }
    db_ = nullptr;
  }

  // Inside the write transaction: what the stored rows and the closures say, and the
  // statements. Run again on a retry.
  int Apply(Db& db) {
    db_ = &db;
    time_ = UtcTimeText(QDateTime::currentMSecsSinceEpoch());
    closures_.clear();
    if (db.Kind() == DbKind::PostgreSQL) lockClosures();
    for (const Planned& p : plan_) {
      const DeltaRow& row = delta_.deltaRows.at(p.n - 1);
      switch (row.state) {
        case DeltaRow::State::Inserted: inserted(p); break;
        case DeltaRow::State::Modified: modified(p, row.original); break;
        case DeltaRow::State::Deleted: deleted(p.n, p.old, row.original); break;
      }
    }
    db_ = nullptr;
    return int(plan_.size());
  }

 private:
  // A closure of a branch and client must not commit between the save's reading of its end
  // and the save's commit: the save holds the pair's lock shared, which a closure takes
  // exclusive before it reads anything (docs/appserver.md, "Recording a closure"), for each
  // pair its rows name, in order. On SQLite the save's transaction holds the write lock
  // from its start instead.
  struct Planned {
    Key old, key;  // a changed row has both; an inserted row only its new key, a deleted one its old
    int n = 0;
    double quantidade = 0;
    bool inserted = false;
    const Key& first() const { return inserted ? key : old; }
  };

  void lockClosures() {
    std::set<std::pair<QString, QString>> pairs;
    const auto add = [&](const QList<Variant>& values) {
      Key k = keyOf(values);
      pairs.emplace(std::move(k.filial), std::move(k.cliente));
    };
    for (const DeltaRow& row : delta_.deltaRows) {
      if (row.state != DeltaRow::State::Inserted) add(row.original);
      if (row.state != DeltaRow::State::Deleted) add(row.values);
    }
    for (const auto& [filial, cliente] : pairs)
      db_->Exec(Statement::LockClosureShared, {filial, cliente});
  }

  Key keyOf(const QList<Variant>& v) const {
    return {v.at(iFilial_).AsString().trimmed(), ClientCode(v.at(iCliente_).AsString()),
            v.at(iServico_).AsString().trimmed(), v.at(iDieta_).AsString().trimmed(),
            v.at(iData_).IsNull() || v.at(iData_).AsDateTime() == 0 ? QDate()
                                                                    : QDateFromDateTime(DateOf(v.at(iData_).AsDateTime()))};
  }

  static QString label(int n, const Key& k) {
    return QStringLiteral("linha %1 do pacote (filial %2, cliente %3, serviço %4, dieta %5, data %6)")
        .arg(n)
        .arg(k.filial, k.cliente, k.servico, k.dieta,
             k.data.isValid() ? k.data.toString(QStringLiteral("dd/MM/yyyy")) : QStringLiteral("não informada"));
  }

  QVariantList keyParams(const Key& k) const {
    return {k.filial, k.cliente, k.servico, k.dieta, db_->DateParam(k.data)};
  }

  // A check's answer is kept for the rows after it.
  bool exists(Codes codes, const Key& k) {
    Known known{codes, k.filial, QString(), QString(), QString()};
    if (codes != Codes::Filial) known.cliente = k.cliente;
    if (codes == Codes::ServFili || codes == Codes::ServDiet) known.servico = k.servico;
    if (codes == Codes::ServDiet) known.dieta = k.dieta;
    if (known_.contains(known)) return true;
    Query* q = nullptr;
    switch (codes) {
      case Codes::ServDiet:
        q = &db_->Exec(Statement::HasServDiet, {k.filial, k.cliente, k.servico, k.dieta});
        break;
      case Codes::Filial: q = &db_->Exec(Statement::HasFilial, {k.filial}); break;
      case Codes::FiliClie: q = &db_->Exec(Statement::HasFiliClie, {k.filial, k.cliente}); break;
      case Codes::ServFili:
        q = &db_->Exec(Statement::HasServFili, {k.filial, k.cliente, k.servico});
        break;
    }
    if (!q->next()) return false;
    known_.insert(std::move(known));
    return true;
  }

  void checkCodes(int n, const Key& k) {
    // The diet of the service implies the service, the client at the branch and the branch
    // (foreign keys); the finer questions are asked only to name what is missing.
    if (exists(Codes::ServDiet, k)) return;
    if (!exists(Codes::Filial, k)) throw ERefusal(QStringLiteral("Filial não cadastrada: %1.").arg(label(n, k)));
    if (!exists(Codes::FiliClie, k)) throw ERefusal(QStringLiteral("Cliente não cadastrado nesta filial: %1.").arg(label(n, k)));
    if (!exists(Codes::ServFili, k))
      throw ERefusal(QStringLiteral("Serviço não cadastrado para este cliente: %1.").arg(label(n, k)));
    throw ERefusal(QStringLiteral("Dieta não cadastrada para este serviço: %1.").arg(label(n, k)));
  }

  // The server holds the closure lock whatever the screen checked: a date on or before
  // the end of the latest closure cannot change.
  void checkOpen(int n, const Key& k) {
    const QDate end = closureEnd(k);
    if (end.isValid() && k.data <= end)
      throw ERefusal(QStringLiteral("Data de faturamento já apurada (apuração até %1): %2.")
                         .arg(end.toString(QStringLiteral("dd/MM/yyyy")), label(n, k)));
  }

  // Asked once per branch and client of the delta (a changed row asks for its original
  // key and its new one).
  QDate closureEnd(const Key& k) {
    const std::pair<QString, QString> ck(k.filial, k.cliente);
    auto it = closures_.find(ck);
    if (it == closures_.end()) it = closures_.insert(ck, ClosureEnd(*db_, k.filial, k.cliente));
    return *it;
  }

  double checkedCount(int n, const Key& k, const QList<Variant>& values) const {
    const Variant& v = values.at(iQuant_);
    if (v.IsNull()) throw ERefusal(QStringLiteral("Comensais faturados devem ser informados: %1.").arg(label(n, k)));
    const double q = v.AsFloat();
    if (q < 0) throw ERefusal(QStringLiteral("Comensais faturados não podem ser negativos: %1.").arg(label(n, k)));
    const double max = MaxExactCount(kind_);
    if (q > max)
      throw ERefusal(QStringLiteral("Comensais faturados (%1) acima do que o campo guarda exatamente, até %2: %3.")
                         .arg(QString::number(q, 'g', QLocale::FloatingPointShortest), QLocale(QLocale::Portuguese, QLocale::Brazil).toString(qlonglong(max)),
                              label(n, k)));
    return q;
  }

  struct Stored {
    double quantidade;
    QString filiFatu, nrApurac;
  };
  std::optional<Stored> stored(const Key& k) {
    // PostgreSQL locks the row read for the change.
    Query& q = db_->Exec(Statement::StoredCount, keyParams(k));
    if (!q.next()) return std::nullopt;
    return Stored{q.real(0), q.text(1), q.text(2)};
  }

  // Two clerks on the same row must never overwrite each other silently: the row must
  // still hold what the screen read.
  bool unchanged(const Stored& s, const QList<Variant>& original) const {
    const Variant& q = original.at(iQuant_);
    if (q.IsNull() || q.AsFloat() != s.quantidade) return false;
    if (iFiliFatu_ >= 0 && original.at(iFiliFatu_).AsString().trimmed() != s.filiFatu) return false;
    if (iNrApurac_ >= 0 && original.at(iNrApurac_).AsString().trimmed() != s.nrApurac) return false;
    return true;
  }

  // The change's row of the audit trail, in its transaction (or savepoint). Written after
  // the change, which holds the row's lock by then: a key's rows are numbered in the order
  // their changes commit.
  void audit(const char* operation, const Key& k, const QVariant& before, const QVariant& after) {
    db_->Exec(Statement::InsertAudit, QVariantList{time_, user_, peer_, QString::fromLatin1(operation)} + keyParams(k)
                                          << before << after << requestId_);
  }

  // The row the screen read, still stored as it read it and open to change; false for a
  // row it offered without a count that is not stored.
  bool storedAsRead(int n, const Key& k, const QList<Variant>& original) {
    const std::optional<Stored> s = k.data.isValid() ? stored(k) : std::nullopt;
    const bool offered = original.at(iQuant_).IsNull();
    if (!s && offered) return false;
    if (s) checkOpen(n, k);
    if (!s || !unchanged(*s, original))
      throw ERefusal(QStringLiteral("Os efetivos foram %1 por outro usuário depois de lidos: %2. Verifique novamente os efetivos.")
                         .arg(s ? QStringLiteral("alterados") : QStringLiteral("excluídos"), label(n, k)));
    return true;
  }

  void insert(int n, const Key& k, double quantidade) {
    try {
      db_->Exec(Statement::InsertCount, keyParams(k) << quantidade);
    } catch (const EDbFailure& e) {
      // Another clerk stored the same key meanwhile.
      if (e.UniqueViolation()) throw ERefusal(QStringLiteral("Data de faturamento já cadastrada: %1.").arg(label(n, k)));
      throw;
    }
    audit("insert", k, QVariant(), quantidade);
  }

  void inserted(const Planned& p) {
    checkOpen(p.n, p.key);
    // The key is unique: a row stored already fails the insert itself.
    insert(p.n, p.key, p.quantidade);
  }

  void modified(const Planned& p, const QList<Variant>& original) {
    const int n = p.n;
    const Key& old = p.old;
    const Key& k = p.key;
    const double quantidade = p.quantidade;
    checkOpen(n, k);
    if (!storedAsRead(n, old, original)) {
      // A row offered without a count (date mode) is stored for the first time.
      insert(n, k, quantidade);
      return;
    }
    if (old == k) {
      db_->Exec(Statement::UpdateCount, QVariantList{quantidade} + keyParams(old));
      audit("update", k, original.at(iQuant_).AsFloat(), quantidade);
      return;
    }
    if (stored(k)) throw ERefusal(QStringLiteral("Data de faturamento já cadastrada: %1.").arg(label(n, k)));
    try {
      db_->Exec(Statement::MoveCount, (keyParams(k) << quantidade) + keyParams(old));
    } catch (const EDbFailure& e) {
      if (e.UniqueViolation()) throw ERefusal(QStringLiteral("Data de faturamento já cadastrada: %1.").arg(label(n, k)));
      throw;
    }
    // A row moved to another key leaves the history of one key and starts that of the other.
    audit("delete", old, original.at(iQuant_).AsFloat(), QVariant());
    audit("insert", k, QVariant(), quantidade);
  }

  void deleted(int n, const Key& k, const QList<Variant>& original) {
    // A row that was never stored leaves nothing to delete.
    if (!storedAsRead(n, k, original)) return;
    db_->Exec(Statement::DeleteCount, keyParams(k));
    audit("delete", k, original.at(iQuant_).AsFloat(), QVariant());
  }

  const DbKind kind_;
  const QString user_, peer_, requestId_;
  QString time_;  // of the write transaction
  Db* db_ = nullptr;
  const DataPacket& delta_;
  std::vector<Planned> plan_;
  int iFilial_ = -1, iCliente_ = -1, iServico_ = -1, iDieta_ = -1, iData_ = -1, iQuant_ = -1;
  int iFiliFatu_ = -1, iNrApurac_ = -1;
  QSet<Known> known_;
  QHash<std::pair<QString, QString>, QDate> closures_;
};

Variant SetEfeCliFatPah(Db& db, const CallInfo& call, const Args& args) {
  const DataPacket& delta = args.at(0).AsPacket();
  if (delta.deltaRows.isEmpty()) return Variant(0.0);
  DeltaApplier applier(db.Kind(), call, delta);
  applier.CheckBranches(call);
  applier.Check(db);
  return Variant(static_cast<double>(applier.Apply(db)));
}

// SQLite's single writer gets the save checked already: it runs only what must be inside
// the write transaction.
PreparedSave PrepareEfeCliFatPah(Db& db, const CallInfo& call, const Args& args) {
  const Args kept = args;  // the packet the applier reads
  const DataPacket& delta = kept.at(0).AsPacket();
  if (delta.deltaRows.isEmpty()) return [](Db&) { return Variant(0.0); };
  auto applier = std::make_shared<DeltaApplier>(db.Kind(), call, delta);
  applier->CheckBranches(call);
  applier->Check(db);
  return [kept, applier](Db& writeDb) { return Variant(static_cast<double>(applier->Apply(writeDb))); };
}

}  // namespace

RemoteObject MakeRdmEfeFatHosp() {
  using P = ParamKind;
  RemoteObject o;
  o.name = QStringLiteral("Kvr21500.rdmEfeFatHosp");
  o.methods = {
      {QStringLiteral("GetPesqCliente"), {P::Text, P::Text}, false, GetPesqCliente, 1},
      {QStringLiteral("GetPesqServ"), {P::Text, P::Text, P::Text}, false, GetPesqServ, 0},
      {QStringLiteral("GetDieta"), {P::Text, P::Text, P::Text, P::Text}, false, GetDieta, 0},
      {QStringLiteral("GetDadosValidacoes"), {P::Text, P::Text, P::Text, P::Date, P::Text}, false, GetDadosValidacoes, 0},
      {QStringLiteral("GetMaiorApur"), {P::Text, P::Text}, false, GetMaiorApur, 0},
      {QStringLiteral("GetEfetData"), {P::Text, P::Text, P::Text, P::Date, P::Text, P::Text}, false, GetEfetData, 0},
      {QStringLiteral("GetMaiorData"), {P::Text, P::Text, P::Text, P::Text}, false, GetMaiorData, 0},
      // Each row's branch is checked by the save.
      {QStringLiteral("SetEfeCliFatPah"), {P::Delta}, true, SetEfeCliFatPah, -1, PrepareEfeCliFatPah},
  };
  return o;
}

}  // namespace appserver

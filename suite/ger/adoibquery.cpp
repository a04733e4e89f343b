#include "suite/ger/adoibquery.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <algorithm>

#include "suite/ger/dtmdbgeral.h"

KVR_REGISTER_COMPONENT(TADOIBQuery)
KVR_REGISTER_COMPONENT(TADOIBStringField)

namespace {

bool isNameStart(QChar c) { return c.isLetter() || c == '_'; }
bool isNameChar(QChar c) { return c.isLetterOrNumber() || c == '_'; }

// Settings of the form definitions that describe the original data-access layer; the
// query always runs on dtmDBGeral() with a forward-only read-only cursor.
FieldType fieldTypeOf(const QSqlField& field) {
  switch (field.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
      return FieldType::Integer;
    case QMetaType::Double:
    case QMetaType::Float:
      return FieldType::Float;
    case QMetaType::Bool:
      return FieldType::Boolean;
    case QMetaType::QDate:
    case QMetaType::QDateTime:
      return FieldType::DateTime;
    default:
      return FieldType::String;
  }
}

Variant fromSql(const QVariant& value, FieldType type) {
  if (value.isNull()) return Variant::Null();
  switch (type) {
    case FieldType::String:
      return Variant(value.toString());
    case FieldType::Integer:
      return Variant(value.toLongLong());
    case FieldType::Float:
      return Variant(value.toDouble());
    case FieldType::Boolean:
      return Variant(value.toBool());
    case FieldType::DateTime: {
      if (value.metaType().id() == QMetaType::QDate)
        return Variant::FromDateTime(DateTimeFromQDate(value.toDate()));
      QDateTime dt = value.toDateTime();
      if (!dt.isValid()) dt = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
      if (!dt.isValid())
        throw EConvertError(QStringLiteral("'%1' não é uma data válida").arg(value.toString()));
      return Variant::FromDateTime(DateTimeFromQt(dt));
    }
  }
  return Variant::Null();
}

}  // namespace

TADOIBQuery::TADOIBQuery(TComponent* AOwner)
    : TComponent(AOwner), query_(new TClientDataSet(this)) {
  query_->SetName(QStringLiteral("Query"));
}

TADOIBQuery::~TADOIBQuery() = default;

QString TADOIBQuery::PositionalSQL(const QString& sql, QStringList& names) {
  QString out;
  out.reserve(sql.size());
  names.clear();
  const qsizetype n = sql.size();
  qsizetype i = 0;
  auto copyUntil = [&](qsizetype end) {
    out += sql.mid(i, end - i);
    i = end;
  };
  while (i < n) {
    const QChar c = sql[i];
    if (c == '\'' || c == '"') {
      // A doubled quote inside reads as closing and reopening: the same text results.
      qsizetype end = sql.indexOf(c, i + 1);
      copyUntil(end < 0 ? n : end + 1);
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      qsizetype end = sql.indexOf('\n', i);
      copyUntil(end < 0 ? n : end);
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      qsizetype end = sql.indexOf(QStringLiteral("*/"), i + 2);
      copyUntil(end < 0 ? n : end + 2);
    } else if (c == ':' && i + 1 < n && sql[i + 1] == ':') {
      copyUntil(i + 2);
    } else if (c == ':' && i + 1 < n && isNameStart(sql[i + 1])) {
      qsizetype end = i + 1;
      while (end < n && isNameChar(sql[end])) ++end;
      names.append(sql.mid(i + 1, end - i - 1));
      out += '?';
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

void TADOIBQuery::SetSQL(const QStringList& lines) {
  sql_ = lines;
  QStringList used;
  PositionalSQL(sql_.join('\n'), used);
  std::vector<std::unique_ptr<TADOIBParam>> params;
  for (const QString& name : used) {
    const auto seen = std::find_if(params.begin(), params.end(), [&](const auto& p) {
      return p->Name().compare(name, Qt::CaseInsensitive) == 0;
    });
    if (seen != params.end()) continue;
    auto param = std::make_unique<TADOIBParam>(name);
    for (const auto& old : params_)
      if (old->Name().compare(name, Qt::CaseInsensitive) == 0) param->Value = old->Value;
    params.push_back(std::move(param));
  }
  params_ = std::move(params);
}

QStringList TADOIBQuery::ActiveSQL() const {
  switch (Database()->Kind()) {
    case TDBKind::SQLite:
    case TDBKind::PostgreSQL:
      return sql_;
  }
  return sql_;
}

TADOIBParam& TADOIBQuery::ParamByName(const QString& name) {
  for (const auto& p : params_)
    if (p->Name().compare(name, Qt::CaseInsensitive) == 0) return *p;
  throw EDatabaseError(QStringLiteral("%1: parâmetro '%2' não encontrado.").arg(Name(), name));
}

TdtmDBGeral* TADOIBQuery::Database() const { return &dtmDBGeral(); }

void TADOIBQuery::Open() {
  if (Active()) return;
  TdtmDBGeral* database = Database();
  if (!database->Connected())
    throw EDatabaseError(QStringLiteral("%1: o banco de dados local não está aberto.").arg(Name()));
  auto fail = [this](const QString& reason) {
    throw EDatabaseError(QStringLiteral("Erro na consulta %1 ao banco de dados local: %2").arg(Name(), reason));
  };

  QStringList names;
  const QString text = PositionalSQL(ActiveSQL().join('\n'), names);
  QSqlQuery q(database->adcGeral());
  q.setForwardOnly(true);
  if (!q.prepare(text)) fail(q.lastError().text());
  for (const QString& name : names) {
    const Variant& v = ParamByName(name).Value;
    switch (v.type()) {
      case Variant::Type::Empty:
      case Variant::Type::Null:
        q.addBindValue(QVariant(QMetaType::fromType<QString>()));
        break;
      case Variant::Type::Text:
        q.addBindValue(v.AsString());
        break;
      case Variant::Type::Float:
        q.addBindValue(v.AsFloat());
        break;
      case Variant::Type::Integer:
        q.addBindValue(v.AsInteger());
        break;
      case Variant::Type::Boolean:
        q.addBindValue(v.AsBoolean());
        break;
      case Variant::Type::DateTime:
        q.addBindValue(QtFromDateTime(v.AsDateTime()));
        break;
      case Variant::Type::Array:
      case Variant::Type::Packet:
        fail(QStringLiteral("o parâmetro '%1' não aceita esse valor").arg(name));
    }
  }
  if (!q.exec()) fail(q.lastError().text());

  const QSqlRecord record = q.record();
  DataPacket packet;
  std::vector<int> columns;
  if (query_->FieldCount() > 0) {
    for (int f = 0; f < query_->FieldCount(); ++f) {
      const TField* field = query_->Fields(f);
      const int col = record.indexOf(field->FieldName);  // case-insensitive
      if (col < 0) fail(QStringLiteral("a coluna %1 não veio no resultado").arg(field->FieldName));
      columns.push_back(col);
      packet.fields.append(PacketField{field->FieldName, field->DataType(), field->Size()});
    }
  } else {
    for (int col = 0; col < record.count(); ++col) {
      columns.push_back(col);
      const QSqlField sqlField = record.field(col);
      packet.fields.append(PacketField{sqlField.name().toUpper(), fieldTypeOf(sqlField),
                                       std::max(sqlField.length(), 0)});
    }
  }
  try {
    while (q.next()) {
      QList<Variant> row;
      row.reserve(static_cast<qsizetype>(columns.size()));
      for (size_t k = 0; k < columns.size(); ++k) {
        const Variant value = fromSql(q.value(columns[k]), packet.fields[k].type);
        PacketField& pf = packet.fields[k];
        if (pf.type == FieldType::String && pf.size > 0 && value.AsString().size() > pf.size)
          fail(QStringLiteral("o valor \"%1\" não cabe no campo %2 (%3 caracteres)")
                   .arg(value.AsString(), pf.name)
                   .arg(pf.size));
        // Columns without persistent fields take the size of their longest text.
        if (query_->FieldCount() == 0 && pf.type == FieldType::String)
          pf.size = std::max(pf.size, static_cast<int>(value.AsString().size()));
        row.append(value);
      }
      packet.rows.append(row);
    }
    if (q.lastError().isValid()) fail(q.lastError().text());
    query_->SetData(Variant(packet));
  } catch (const EDatabaseError&) {
    throw;
  } catch (const Exception& e) {
    fail(e.Message());
  }
}

void TADOIBQuery::Close() { query_->Close(); }

void TADOIBQuery::Loaded() {
  if (openOnLoad_) {
    openOnLoad_ = false;
    Open();
  }
}

void TADOIBStringField::SetParentComponent(TComponent* parent) {
  if (auto* query = dynamic_cast<TADOIBQuery*>(parent))
    SetDataSet(&query->Query());
  else
    TStringField::SetParentComponent(parent);
}

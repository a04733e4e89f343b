#include "appserver/demo.h"

namespace appserver {

namespace {

struct Service {
  const char* filial;
  const char* cliente;
  const char* servico;
  const char* nome;
  QList<const char*> dietas;
};

}  // namespace

bool LoadDemoData(Db& db, const QDate& today) {
  Transaction tx(db, true);
  Query& any = db.Exec(QStringLiteral("SELECT COUNT(*) FROM FILIAL"));
  if (any.next() && any.value(0).toLongLong() > 0) return false;

  const auto exec = [&db](const char* sql, const QVariantList& params) { db.Exec(QString::fromLatin1(sql), params); };
  const auto text = [](const char* s) { return QVariant(QString::fromUtf8(s)); };

  const QList<QList<const char*>> filiais = {
      {"0001", "Matriz São Paulo"}, {"0002", "Filial Campinas"}, {"0003", "Filial Rio de Janeiro"}};
  for (const auto& f : filiais) exec("INSERT INTO FILIAL (CDFILIAL, NMFILIAL) VALUES (?, ?)", {text(f[0]), text(f[1])});

  const QList<QList<const char*>> clientes = {
      {"J11222333000181", "J", "11222333000181", "Hospital Santa Clara S.A.", "Santa Clara"},
      {"F52998224725", "F", "52998224725", "Maria Aparecida Souza", "Maria Souza"},
      {"J11444777000161", "J", "11444777000161", "Casa de Saúde Boa Esperança Ltda.", "Boa Esperança"}};
  for (const auto& c : clientes)
    exec("INSERT INTO CLIENTE (CDCLIENTE, IDTPIJURCLIE, NRINSJURCLIE, NMRAZSOCCLIE, NMFANTCLIE) VALUES (?, ?, ?, ?, ?)",
         {text(c[0]), text(c[1]), text(c[2]), text(c[3]), text(c[4])});

  const QList<QList<const char*>> servidos = {
      {"0001", "J11222333000181"}, {"0001", "F52998224725"}, {"0002", "J11222333000181"}, {"0002", "J11444777000161"}};
  for (const auto& s : servidos) exec("INSERT INTO FILICLIE (CDFILIAL, CDCLIENTE) VALUES (?, ?)", {text(s[0]), text(s[1])});

  const QList<QList<const char*>> dietas = {{"0001", "Dieta geral"},     {"0002", "Dieta branda"},
                                           {"0003", "Dieta pastosa"},   {"0004", "Dieta líquida"},
                                           {"0005", "Dieta hipossódica"}, {"0006", "Dieta para diabéticos"}};
  for (const auto& d : dietas) exec("INSERT INTO DIETPAD (CDDIETPAD, DSDIETPAD) VALUES (?, ?)", {text(d[0]), text(d[1])});

  const QList<Service> servicos = {
      {"0001", "J11222333000181", "00001", "Refeições de pacientes", {"0001", "0002", "0003", "0004"}},
      {"0001", "J11222333000181", "00002", "Refeições de acompanhantes", {"0001", "0005", "0006"}},
      {"0001", "F52998224725", "00001", "Dieta domiciliar", {"0001", "0002", "0005"}},
      {"0001", "F52998224725", "00003", "Lanches", {"0001", "0003", "0006"}},
      {"0002", "J11222333000181", "00001", "Refeições de pacientes", {"0001", "0002", "0003"}},
      {"0002", "J11444777000161", "00001", "Refeições de pacientes", {"0001", "0002", "0004"}}};
  for (const Service& s : servicos) {
    exec("INSERT INTO SERVFILI (CDFILIAL, CDCLIENTE, CDSERVFILI, NMSERVICO) VALUES (?, ?, ?, ?)",
         {text(s.filial), text(s.cliente), text(s.servico), text(s.nome)});
    for (const char* d : s.dietas)
      exec("INSERT INTO SERVDIET (CDFILIAL, CDCLIENTE, CDSERVFILI, CDDIETPAD) VALUES (?, ?, ?, ?)",
           {text(s.filial), text(s.cliente), text(s.servico), text(d)});
  }

  // Closures: the latest one of client J at branch 0001 ends 20 days before today.
  struct Closure {
    const char* filial;
    const char* cliente;
    const char* numero;
    int diasAtras;
  };
  const QList<Closure> apuracoes = {{"0001", "J11222333000181", "0000000041", 50},
                                    {"0001", "J11222333000181", "0000000042", 20},
                                    {"0002", "J11222333000181", "0000000007", 20}};
  for (const Closure& a : apuracoes)
    exec("INSERT INTO APURACFAT (CDFILIAL, CDCLIENTE, NRAPURACFAT, CDFILIFATU, DTFIMAPURAC) VALUES (?, ?, ?, ?, ?)",
         {text(a.filial), text(a.cliente), text(a.numero), text(a.filial), db.DateParam(today.addDays(-a.diasAtras))});

  const auto count = [&](const Service& s, const char* dieta, int diasAtras, double quantidade) {
    const QDate data = today.addDays(-diasAtras);
    QVariant filiFatu, nrApurac;
    for (const Closure& a : apuracoes) {
      // Rows inside a closure carry the closure that billed them (the latest covering one).
      if (qstrcmp(a.filial, s.filial) || qstrcmp(a.cliente, s.cliente) || diasAtras < a.diasAtras) continue;
      if (nrApurac.isNull() || diasAtras < 50) {
        filiFatu = text(a.filial);
        nrApurac = text(a.numero);
      }
    }
    exec("INSERT INTO EFECLIFATPAH (CDFILIAL, CDCLIENTE, CDSERVFILI, CDDIETPAD, DTEFETFATPAH, QTCOMEFATPAH, CDFILIFATU, NRAPURACFAT)"
         " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
         {text(s.filial), text(s.cliente), text(s.servico), text(dieta), db.DateParam(data), quantidade, filiFatu, nrApurac});
  };

  // Client J, service 00001 at 0001: the last 30 days but today and the last two days;
  // nothing at all 25 days ago (closed and empty); the liquid diet every other day.
  for (int d = 29; d >= 3; --d) {
    if (d == 25) continue;
    for (int i = 0; i < servicos[0].dietas.size(); ++i) {
      if (i == 3 && d % 2) continue;
      count(servicos[0], servicos[0].dietas[i], d, 10 + (d * 7 + i * 5) % 30 + (i == 2 ? 0.5 : 0.0));
    }
  }
  for (int d = 29; d >= 3; d -= 2) {
    count(servicos[1], "0001", d, 4 + d % 5);
    count(servicos[1], "0005", d, 2 + d % 3);
  }
  // Client F: the last two weeks but today.
  for (int d = 14; d >= 1; --d) {
    count(servicos[2], "0001", d, 3);
    count(servicos[2], "0002", d, 1 + d % 2);
  }
  for (int d = 10; d >= 5; --d) count(servicos[3], "0001", d, 2);
  for (int d = 29; d >= 3; --d) count(servicos[4], "0001", d, 20 + d % 4);

  tx.Commit();
  return true;
}

}  // namespace appserver

/*
 * Turns the screen's typed calls into remote calls by method name. Each wrapper packs its
 * arguments into a positional list and passes it to Call, which sends the list and hands back the
 * payload once the result check has let it through. The wrappers neither look into the answer nor
 * keep anything between calls.
 */
#include "server/rdmefefathosp.h"

#include "contracts/consiste.h"
#include "contracts/netconnection.h"

namespace RdmEfeFatHosp {

Variant Call(TNetConnection& net, const QString& method, const QList<Variant>& args) {
  const Variant answer = net.AppServer().Call(method, args);
  return Consiste::CheckResultServ(answer, true, 0);
}

Variant GetPesqCliente(TNetConnection& net, const QString& inscricao, const QString& filial) {
  return Call(net, QStringLiteral("GetPesqCliente"), {inscricao, filial});
}

Variant GetPesqServ(TNetConnection& net, const QString& filial, const QString& cliente,
                    const QString& servico) {
  return Call(net, QStringLiteral("GetPesqServ"), {filial, cliente, servico});
}

Variant GetDieta(TNetConnection& net, const QString& filial, const QString& cliente,
                 const QString& servico, const QString& dieta) {
  return Call(net, QStringLiteral("GetDieta"), {filial, cliente, servico, dieta});
}

Variant GetDadosValidacoes(TNetConnection& net, const QString& filial, const QString& servico,
                           const QString& cliente, TDateTime data, const QString& dieta) {
  // Service and client are both plain texts, so swapping them still compiles; only the position in
  // this list tells them apart. The date is wrapped explicitly to travel as a date value.
  return Call(net, QStringLiteral("GetDadosValidacoes"),
              {filial, servico, cliente, Variant::FromDateTime(data), dieta});
}

Variant GetMaiorApur(TNetConnection& net, const QString& filial, const QString& cliente) {
  return Call(net, QStringLiteral("GetMaiorApur"), {filial, cliente});
}

Variant GetEfetData(TNetConnection& net, const QString& filial, const QString& servico,
                    const QString& cliente, TDateTime data, const QString& dieta,
                    const QString& modo) {
  return Call(net, QStringLiteral("GetEfetData"),
              {filial, servico, cliente, Variant::FromDateTime(data), dieta, modo});
}

Variant GetMaiorData(TNetConnection& net, const QString& filial, const QString& cliente,
                     const QString& servico, const QString& dieta) {
  return Call(net, QStringLiteral("GetMaiorData"), {filial, cliente, servico, dieta});
}

Variant SetEfeCliFatPah(TNetConnection& net, const Variant& delta) {
  // The braces make a list of one argument, so the whole delta goes out as a single positional
  // value.
  return Call(net, QStringLiteral("SetEfeCliFatPah"), {delta});
}

}  // namespace RdmEfeFatHosp

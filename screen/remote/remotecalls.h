#pragma once
// The remote object "Kvr21500.rdmEfeFatHosp" as the screen calls it.
//
// Every call follows one protocol: the caller reads the values to pass (they are the
// arguments below, taken at call time); the connection is asked for its server object
// anew; the method is called by name with positional values of fixed types (texts, dates,
// the delta as it is); the answer goes through Consiste::CheckResultServ(answer, true, 0),
// which raises the server's refusal; the payload is returned. Every failure (connection,
// JSON-RPC error, refusal) leaves as an exception, unchanged, so that the call site can do
// its own failure action and let it go on. Nothing is cached.
//
// A payload not of the method's shape (below) is raised as "Resposta inválida do servidor
// de aplicação a METHOD: ...", saying what came instead of what.
//
// The argument orders are the server's: GetDadosValidacoes and GetEfetData take the
// service before the client; GetPesqServ, GetDieta and GetMaiorData the client before the
// service.

#include <QString>

#include "classlib/base/sysutils.h"
#include "classlib/data/variant.h"

class TNetConnection;

namespace RdmEfeFatHosp {

// The payload of one remote method.
Variant Call(TNetConnection& net, const QString& method, const QList<Variant>& args);

// Clients with that registration number, or every client for "T" (data packet).
Variant GetPesqCliente(TNetConnection& net, const QString& inscricao, const QString& filial);
// Services of the client at the branch; an empty service code gives all (data packet).
Variant GetPesqServ(TNetConnection& net, const QString& filial, const QString& cliente,
                    const QString& servico);
// Diets of the service (data packet).
Variant GetDieta(TNetConnection& net, const QString& filial, const QString& cliente,
                 const QString& servico, const QString& dieta);
// The stored row of that date, if any (data packet).
Variant GetDadosValidacoes(TNetConnection& net, const QString& filial, const QString& servico,
                           const QString& cliente, TDateTime data, const QString& dieta);
// The end of the latest billing closure (data packet, DTFIMAPURAC).
Variant GetMaiorApur(TNetConnection& net, const QString& filial, const QString& cliente);
// [data packet, status text]; modo "S" date mode, "N" diet mode.
Variant GetEfetData(TNetConnection& net, const QString& filial, const QString& servico,
                    const QString& cliente, TDateTime data, const QString& dieta,
                    const QString& modo);
// The latest billing date recorded for the diet (data packet, DTEFETFATPAH).
Variant GetMaiorData(TNetConnection& net, const QString& filial, const QString& cliente,
                     const QString& servico, const QString& dieta);
// Stores a delta packet; the payload is of no use to the screen. Sent with CallOnce: its
// answer, when lost, is asked for again under the same key.
Variant SetEfeCliFatPah(TNetConnection& net, const Variant& delta);

}  // namespace RdmEfeFatHosp

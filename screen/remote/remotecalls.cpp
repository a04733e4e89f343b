/*
 * Gives the screen one function per remote method, each returning a payload whose shape has been
 * tested. The getters build the positional arguments and go through Call, which fetches the server
 * object and hands the answer to Consiste::CheckResultServ; PacketCall then insists on a data
 * packet. GetEfetData tests its two-part answer itself, and the save takes its own route through
 * CallOnce. No state is kept between calls, so their order is up to the caller.
 */
#include "screen/remote/remotecalls.h"

#include "suite/net/netconnection.h"
#include "suite/qdl/consiste.h"

namespace RdmEfeFatHosp {

namespace {

// What a payload is, for the text of a wrong one.
QString shapeOf(const Variant& v) {
  switch (v.type()) {
    case Variant::Type::Empty:
    case Variant::Type::Null: return QStringLiteral("nada");
    // Quotes the first 40 characters at most, so that a long text cannot swamp the message.
    case Variant::Type::Text: return QStringLiteral("um texto (\"%1\")").arg(v.AsString().left(40));
    case Variant::Type::DateTime: return QStringLiteral("uma data");
    case Variant::Type::Float:
    case Variant::Type::Integer: return QStringLiteral("um número (%1)").arg(v.AsString());
    case Variant::Type::Boolean: return QStringLiteral("um valor lógico");
    case Variant::Type::Array:
      // The count is part of the message because GetEfetData refuses a wrong length: three
      // elements read "uma lista de 3 valores".
      return v.ArrayLength() == 0 ? QStringLiteral("uma lista vazia")
                                  : QStringLiteral("uma lista de %1 valores").arg(v.ArrayLength());
    case Variant::Type::Packet: return QStringLiteral("um pacote de dados");
  }
  return {};
}

// The two-argument arg() fills both places in one pass, so a "%1" inside a quoted server text
// stays as it is.
[[noreturn]] void wrongPayload(const QString& method, const QString& what) {
  throw Exception(QStringLiteral("Resposta inválida do servidor de aplicação a %1: %2.").arg(method, what));
}

Variant PacketCall(TNetConnection& net, const QString& method, const QList<Variant>& args) {
  Variant payload = Call(net, method, args);
  // Tests the type alone: a packet without rows passes, and the screen finds that out with IsEmpty
  // on its dataset.
  if (!payload.IsPacket())
    wrongPayload(method, QStringLiteral("veio %1 em vez de um pacote de dados").arg(shapeOf(payload)));
  return payload;
}

}  // namespace

Variant Call(TNetConnection& net, const QString& method, const QList<Variant>& args) {
  const Variant answer = net.AppServer().Call(method, args);
  return Consiste::CheckResultServ(answer, true, 0);
}

Variant GetPesqCliente(TNetConnection& net, const QString& inscricao, const QString& filial) {
  return PacketCall(net, QStringLiteral("GetPesqCliente"), {inscricao, filial});
}

Variant GetPesqServ(TNetConnection& net, const QString& filial, const QString& cliente,
                    const QString& servico) {
  return PacketCall(net, QStringLiteral("GetPesqServ"), {filial, cliente, servico});
}

Variant GetDieta(TNetConnection& net, const QString& filial, const QString& cliente,
                 const QString& servico, const QString& dieta) {
  return PacketCall(net, QStringLiteral("GetDieta"), {filial, cliente, servico, dieta});
}

Variant GetDadosValidacoes(TNetConnection& net, const QString& filial, const QString& servico,
                           const QString& cliente, TDateTime data, const QString& dieta) {
  // Service and client are both QString: swapped, they would still compile and reach the server in
  // each other's place.
  return PacketCall(net, QStringLiteral("GetDadosValidacoes"),
              {filial, servico, cliente, Variant::FromDateTime(data), dieta});
}

Variant GetMaiorApur(TNetConnection& net, const QString& filial, const QString& cliente) {
  return PacketCall(net, QStringLiteral("GetMaiorApur"), {filial, cliente});
}

Variant GetEfetData(TNetConnection& net, const QString& filial, const QString& servico,
                    const QString& cliente, TDateTime data, const QString& dieta,
                    const QString& modo) {
  const QString method = QStringLiteral("GetEfetData");
  Variant payload = Call(net, method, {filial, servico, cliente, Variant::FromDateTime(data), dieta, modo});
  // The length is settled first, since the tests below index elements 0 and 1.
  if (!payload.IsArray() || payload.ArrayLength() != 2)
    wrongPayload(method, QStringLiteral("veio %1 em vez dos efetivos e da situação da data [pacote, situação]")
                             .arg(shapeOf(payload)));
  if (!payload[0].IsPacket())
    wrongPayload(method, QStringLiteral("os efetivos vieram como %1 em vez de um pacote de dados")
                             .arg(shapeOf(payload[0])));
  // The status may be missing: Null and Empty pass like a text, so the caller must cope with none.
  // A number or a date raises.
  const Variant::Type status = payload[1].type();
  if (status != Variant::Type::Text && status != Variant::Type::Null && status != Variant::Type::Empty)
    wrongPayload(method, QStringLiteral("a situação da data veio como %1 em vez de um texto")
                             .arg(shapeOf(payload[1])));
  return payload;
}

Variant GetMaiorData(TNetConnection& net, const QString& filial, const QString& cliente,
                     const QString& servico, const QString& dieta) {
  return PacketCall(net, QStringLiteral("GetMaiorData"), {filial, cliente, servico, dieta});
}

// Does not use Call, which sends with the plain AppServer().Call; CheckResultServ is therefore
// applied here, so that a refused save raises like any other call.
Variant SetEfeCliFatPah(TNetConnection& net, const Variant& delta) {
  // Under a key of its own: a save whose answer is lost is asked for again, never run twice.
  return Consiste::CheckResultServ(net.AppServer().CallOnce(QStringLiteral("SetEfeCliFatPah"), {delta}), true, 0);
}

}  // namespace RdmEfeFatHosp

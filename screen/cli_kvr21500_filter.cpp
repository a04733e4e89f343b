// The selection filter: branch, client, service, diet and date. Each field is normalised,
// validated when it is left, can be picked from a lookup list, and empties the fields that
// depend on it when it changes.
#include <utility>

#include "classlib/data/dataset.h"
#include "classlib/mask/editmask.h"
#include "screen/cli_kvr21500.h"
#include "screen/cli_kvr21500_module.h"
#include "screen/remote/callguard.h"
#include "screen/remote/remotecalls.h"
#include "suite/ger/adoibquery.h"
#include "suite/net/netconnection.h"
#include "suite/qdl/btnpesquisa.h"
#include "suite/qdl/consiste.h"
#include "suite/qdl/dateeditplus.h"

using Consiste::EmptyString;
using Consiste::MensErro;

// --- branch --------------------------------------------------------------------------------

void TfrmEfeFatHosp::Vd_CdFilial(bool Obrigatorio) {
  const TFocusOnFailure focus(medCdFilial);
  if (EmptyString(medCdFilial->Text())) {
    if (Obrigatorio) MensErro(Msg(QStringLiteral("Filial_inf")), true);
    return;
  }
  medCdFilial->SetText(Consiste::Ajusta(medCdFilial->Text(), 4));
  qryFilial->Close();
  qryFilial->ParamByName(QStringLiteral("P_CDFILIAL")).SetAsString(medCdFilial->Text());
  qryFilial->ParamByName(QStringLiteral("P_TCDFILIAL")).SetAsString(QString());
  qryFilial->Open();
  if (qryFilial->IsEmpty()) MensErro(Msg(QStringLiteral("Filial_cad")), true);
  edtNmFilial->SetText(qryFilialNMFILIAL->AsString());
}

void TfrmEfeFatHosp::medCdFilialExit(TObject* /*Sender*/) { Vd_CdFilial(false); }

void TfrmEfeFatHosp::medCdFilialChange(TObject* /*Sender*/) {
  edtNmFilial->Clear();
  medCdCliente->Clear();
  medCdCliente->SetEditMask(QString());
}

void TfrmEfeFatHosp::btpFilialBeforePesq(TObject* /*Sender*/, bool& /*Continua*/) {
  qryFilial->Close();
  qryFilial->ParamByName(QStringLiteral("P_CDFILIAL")).SetAsString(QString());
  qryFilial->ParamByName(QStringLiteral("P_TCDFILIAL")).SetAsString(QStringLiteral("T"));
  qryFilial->Open();
}

void TfrmEfeFatHosp::btpFilialAfterPesq(TObject* /*Sender*/) {
  const QString antes = medCdFilial->Text();
  // The code first: its change handling empties the name box.
  medCdFilial->SetText(qryFilialCDFILIAL->AsString());
  edtNmFilial->SetText(qryFilialNMFILIAL->AsString());
  if (medCdFilial->Text() != antes) EfetivosDeOutraEscolha();
}

// --- client --------------------------------------------------------------------------------

void TfrmEfeFatHosp::Vd_Cliente(bool Obrigatorio) {
  const TFocusOnFailure focus(medCdCliente);
  TBusyIndicator busy(frmEfeFatHosp, 6, Msg(QStringLiteral("GetClientes")));
  if (EmptyString(medCdCliente->Text())) {
    if (Obrigatorio) {
      medCdCliente->SetFocus();
      busy.Hide();
      MensErro(Msg(QStringLiteral("Cliente_inf")), true);
    }
    return;
  }
  QString inscricao = medCdCliente->Text();
  Consiste::Ajusta_Inscricao(inscricao);
  medCdCliente->SetText(inscricao);

  cdsPesqCliente->SetData(
      RdmEfeFatHosp::GetPesqCliente(*netEfeFatHosp, medCdCliente->Text(), medCdFilial->Text()));
  if (cdsPesqCliente->IsEmpty()) {
    busy.Hide();
    medCdCliente->SetFocus();
    MensErro(Msg(QStringLiteral("Cliente_cad")), true);
  }
  medCdCliente->SetEditMask(Consiste::PictPess(cdsPesqClienteIDTPIJURCLIE->AsString()));
  edtNmCliente->SetText(cdsPesqClienteNMRAZSOCCLIE->AsString());
  // Read after the mask is on: the change handling compares what the field reports.
  stUltCliente = medCdCliente->Text();
}

void TfrmEfeFatHosp::medCdClienteExit(TObject* /*Sender*/) {
  Vd_Cliente(false);
  if (EmptyString(medCdCliente->Text()))
    medCdCliente->SetEditMask(QString());
  else
    medCdCliente->SetEditMask(Consiste::PictPess(cdsPesqClienteIDTPIJURCLIE->AsString()));
}

void TfrmEfeFatHosp::medCdClienteEnter(TObject* /*Sender*/) {
  medCdCliente->SetEditMask(QString());
  medCdCliente->SelectAll();
}

void TfrmEfeFatHosp::medCdClienteKeyPress(TObject* /*Sender*/, QChar& Key) {
  const bool digit = Key >= QLatin1Char('0') && Key <= QLatin1Char('9');
  if (Key != QChar(8) && !digit) Key = QChar();
}

void TfrmEfeFatHosp::medCdClienteChange(TObject* /*Sender*/) {
  if (medCdCliente->Text() == stUltCliente) return;
  edtNmCliente->Clear();
  medCdServico->Clear();
}

void TfrmEfeFatHosp::btpClienteBeforePesq(TObject* /*Sender*/, bool& /*Continua*/) {
  clienteAntesPesq_ = {cdsPesqCliente->Active(),
                       cdsPesqCliente->Active() ? cdsPesqCliente->Data() : Variant(),
                       cdsPesqCliente->RecNo(), CdCliente()};
  const TFocusOnFailure focus(medCdCliente);
  const TBusyIndicator busy(frmEfeFatHosp, 6, Msg(QStringLiteral("GetClientes")));
  cdsPesqCliente->SetData(
      RdmEfeFatHosp::GetPesqCliente(*netEfeFatHosp, QStringLiteral("T"), medCdFilial->Text()));
}

void TfrmEfeFatHosp::btpClienteAfterPesq(TObject* /*Sender*/) {
  const TClienteSelecionado antes = std::exchange(clienteAntesPesq_, {});
  medCdCliente->SetText(cdsPesqClienteNRINSJURCLIE->AsString());
  edtNmCliente->SetText(cdsPesqClienteNMRAZSOCCLIE->AsString());
  // The selected client is the picked row now, whatever the field showed before; the counts
  // shown stay when it is the client they were loaded for.
  if (!antes.aberto || CdCliente() != antes.cdCliente) EfetivosDeOutraEscolha();
}

// Left on the first row of the whole answer, the list would make that client the one every
// later call sends, under the number and name the filter still shows.
void TfrmEfeFatHosp::btpClienteCancelPesq(TObject* /*Sender*/) {
  const TClienteSelecionado antes = std::exchange(clienteAntesPesq_, {});
  if (!antes.aberto) {
    cdsPesqCliente->Close();
    return;
  }
  cdsPesqCliente->SetData(antes.dados);
  if (antes.recNo > 0) cdsPesqCliente->SetRecNo(antes.recNo);
}

void TfrmEfeFatHosp::cdsPesqClienteNRINSJURCLIEGetText(TField* Sender, QString& Text,
                                                       bool /*DisplayText*/) {
  // The row asked for is the current record: each row under the mask of its own type.
  Text = FormatMaskText(Consiste::PictPess(cdsPesqClienteIDTPIJURCLIE->AsString()),
                        Sender->AsString());
}

// --- service -------------------------------------------------------------------------------

void TfrmEfeFatHosp::Vd_Servico(bool Obrigatorio) {
  const TFocusOnFailure focus(medCdServico);
  if (EmptyString(medCdServico->Text())) {
    if (Obrigatorio) {
      medCdServico->SetFocus();
      MensErro(Msg(QStringLiteral("Servico_inf")), true);
    }
    return;
  }
  medCdServico->SetText(Consiste::Ajusta(medCdServico->Text(), 5));
  cdsPesqServ->SetData(RdmEfeFatHosp::GetPesqServ(*netEfeFatHosp, medCdFilial->Text(),
                                                   CdCliente(), medCdServico->Text()));
  if (cdsPesqServ->IsEmpty()) {
    medCdServico->SetFocus();
    MensErro(Msg(QStringLiteral("Servico_cad")), true);
  }
  edtNmServico->SetText(cdsPesqServNMSERVICO->AsString());
}

void TfrmEfeFatHosp::medCdServicoExit(TObject* /*Sender*/) { Vd_Servico(false); }

void TfrmEfeFatHosp::medCdServicoChange(TObject* /*Sender*/) {
  edtNmServico->Clear();
  if (!ModoData()) medCdDieta->Clear();
}

void TfrmEfeFatHosp::btpServicoBeforePesq(TObject* /*Sender*/, bool& /*Continua*/) {
  const TFocusOnFailure focus(medCdServico);
  cdsPesqServ->SetData(
      RdmEfeFatHosp::GetPesqServ(*netEfeFatHosp, medCdFilial->Text(), CdCliente(), QString()));
}

void TfrmEfeFatHosp::btpServicoAfterPesq(TObject* /*Sender*/) {
  const QString antes = medCdServico->Text();
  medCdServico->SetText(cdsPesqServCDSERVFILI->AsString());
  edtNmServico->SetText(cdsPesqServNMSERVICO->AsString());
  if (medCdServico->Text() != antes) EfetivosDeOutraEscolha();
}

// --- diet ----------------------------------------------------------------------------------

// A failed call leaves the focus where the user put it.
void TfrmEfeFatHosp::Vd_Dieta(bool Obrigatorio) {
  if (EmptyString(medCdDieta->Text())) {
    if (Obrigatorio) {
      medCdDieta->SetFocus();
      MensErro(Msg(QStringLiteral("Dieta_inf")), true);
    }
    return;
  }
  medCdDieta->SetText(Consiste::Ajusta(medCdDieta->Text(), 4));
  cdsPesqDieta->SetData(RdmEfeFatHosp::GetDieta(*netEfeFatHosp, medCdFilial->Text(), CdCliente(),
                                                medCdServico->Text(), medCdDieta->Text()));
  if (cdsPesqDieta->IsEmpty()) {
    medCdDieta->SetFocus();
    MensErro(Msg(QStringLiteral("Dieta_ncad")), true);
  }
  // The code as the server answered it; its change handling empties the description.
  medCdDieta->SetText(cdsPesqDietaCDDIETPAD->AsString());
  lblDsDieta->SetText(cdsPesqDietaDSDIETPAD->AsString());
}

void TfrmEfeFatHosp::medCdDietaExit(TObject* /*Sender*/) { Vd_Dieta(false); }

void TfrmEfeFatHosp::medCdDietaChange(TObject* /*Sender*/) { lblDsDieta->Clear(); }

void TfrmEfeFatHosp::btpDietaBeforePesq(TObject* /*Sender*/, bool& /*Continua*/) {
  const TFocusOnFailure focus(medCdDieta);
  // The diet of the grid's row, not the field's: empty once the grid area was left.
  cdsPesqDieta->SetData(RdmEfeFatHosp::GetDieta(*netEfeFatHosp, medCdFilial->Text(), CdCliente(),
                                                medCdServico->Text(),
                                                cdsEfetDataCDDIETPAD->AsString()));
}

void TfrmEfeFatHosp::btpDietaAfterPesq(TObject* /*Sender*/) {
  const QString antes = medCdDieta->Text();
  medCdDieta->SetText(cdsPesqDietaCDDIETPAD->AsString());
  lblDsDieta->SetText(cdsPesqDietaDSDIETPAD->AsString());
  if (medCdDieta->Text() != antes) EfetivosDeOutraEscolha();
}

// --- billing date --------------------------------------------------------------------------

void TfrmEfeFatHosp::Vd_Data(bool Obrigatorio) {
  if (EmptyString(depDataFatu->Text())) {
    if (Obrigatorio) {
      depDataFatu->SetFocus();
      MensErro(Msg(QStringLiteral("Data_inf")), true);
    }
    return;
  }
  depDataFatu->CheckValidDate();
}

void TfrmEfeFatHosp::depDataFatuExit(TObject* /*Sender*/) { Vd_Data(false); }

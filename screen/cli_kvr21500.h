#pragma once
// Module Cli_kvr21500: the screen "Efetivos para Faturamento Hospitalar" (TfrmEfeFatHosp),
// its single instance and the routine that opens it. Built into libPkg_kvr21500.so with
// hidden visibility; what is marked KVR21500_EXPORT is the package's interface.
//
// The layout, datasets and message table are the definition ":/forms/TfrmEfeFatHosp.kfm";
// every handler is bound by name through DeclareForm. The handlers take no part in
// virtual dispatch: the ancestor's handlers of the same name are replaced in the method
// table, and the screen's versions call them where they build on them.

#include <QChar>
#include <QString>

#include "classlib/base/sysutils.h"
#include "suite/frm/frmpadrgrid.h"

#define KVR21500_EXPORT __attribute__((visibility("default")))

class TBtnPesquisa;
class TDateEditPlus;
class TDBGrid;
class TNetConnection;
class TADOIBQuery;
class TADOIBStringField;
class TClientDataSet;
class TDataSource;
class TStringField;
class TFloatField;
class TDateTimeField;
class TField;
class TDataSet;

class KVR21500_EXPORT TfrmEfeFatHosp : public TfrmPadraoGrid {
  KVR_COMPONENT(TfrmEfeFatHosp)

 public:
  explicit TfrmEfeFatHosp(TComponent* AOwner = nullptr);
  ~TfrmEfeFatHosp() override;

  TPanel* panlFiltro = nullptr;
  TLabel* lblFilial = nullptr;
  TMaskEdit* medCdFilial = nullptr;
  TBtnPesquisa* btpFilial = nullptr;
  TEdit* edtNmFilial = nullptr;
  TLabel* lblCliente = nullptr;
  TMaskEdit* medCdCliente = nullptr;
  TBtnPesquisa* btpCliente = nullptr;
  TEdit* edtNmCliente = nullptr;
  TLabel* lblServico = nullptr;
  TMaskEdit* medCdServico = nullptr;
  TBtnPesquisa* btpServico = nullptr;
  TEdit* edtNmServico = nullptr;
  TLabel* lblEfetivos = nullptr;
  TComboBox* cbbEfetivos = nullptr;
  TNotebook* nbkFiltro = nullptr;
  TLabel* lblDataFatu = nullptr;
  TDateEditPlus* depDataFatu = nullptr;
  TLabel* lblDieta = nullptr;
  TMaskEdit* medCdDieta = nullptr;
  TBtnPesquisa* btpDieta = nullptr;
  TEdit* lblDsDieta = nullptr;  // an edit box: the diet description
  TNetConnection* netEfeFatHosp = nullptr;
  TADOIBQuery* qryFilial = nullptr;
  TDataSource* dtsFilial = nullptr;
  TADOIBStringField* qryFilialCDFILIAL = nullptr;
  TADOIBStringField* qryFilialNMFILIAL = nullptr;
  TClientDataSet* cdsPesqCliente = nullptr;
  TDataSource* dtsPesqCliente = nullptr;
  TStringField* cdsPesqClienteCDCLIENTE = nullptr;
  TStringField* cdsPesqClienteIDTPIJURCLIE = nullptr;
  TStringField* cdsPesqClienteNRINSJURCLIE = nullptr;
  TStringField* cdsPesqClienteNMRAZSOCCLIE = nullptr;
  TDataSource* dtsPesqServ = nullptr;
  TClientDataSet* cdsPesqServ = nullptr;
  TStringField* cdsPesqServCDSERVFILI = nullptr;
  TStringField* cdsPesqServNMSERVICO = nullptr;
  TClientDataSet* cdsEfetData = nullptr;
  TClientDataSet* cdsPesqDieta = nullptr;
  TStringField* cdsPesqDietaCDDIETPAD = nullptr;
  TStringField* cdsPesqDietaDSDIETPAD = nullptr;
  TDataSource* dtsPesqDieta = nullptr;
  TStringField* cdsEfetDataCDFILIAL = nullptr;
  TStringField* cdsEfetDataCDCLIENTE = nullptr;
  TStringField* cdsEfetDataCDDIETPAD = nullptr;
  TStringField* cdsEfetDataDSDIETPAD = nullptr;
  TStringField* cdsEfetDataCDSERVFILI = nullptr;
  TDateTimeField* cdsEfetDataDTEFETFATPAH = nullptr;
  TFloatField* cdsEfetDataQTCOMEFATPAH = nullptr;
  TDBGrid* dbgEfetDiet = nullptr;
  TStringField* cdsEfetDataDIASEMANA = nullptr;
  TStringField* cdsEfetDataCDFILIFATU = nullptr;
  TStringField* cdsEfetDataNRAPURACFAT = nullptr;
  TClientDataSet* cdsAuxValidacoes = nullptr;
  TStringField* cdsAuxValidacoesCDFILIAL = nullptr;
  TStringField* cdsAuxValidacoesCDCLIENTE = nullptr;
  TStringField* cdsAuxValidacoesCDDIETPAD = nullptr;
  TStringField* cdsAuxValidacoesDSDIETPAD = nullptr;
  TStringField* cdsAuxValidacoesCDSERVFILI = nullptr;
  TDateTimeField* cdsAuxValidacoesDTEFETFATPAH = nullptr;
  TStringField* cdsAuxValidacoesCDFILIFATU = nullptr;
  TStringField* cdsAuxValidacoesNRAPURACFAT = nullptr;
  TFloatField* cdsAuxValidacoesQTCOMEFATPAH = nullptr;
  TStringField* cdsAuxValidacoesDIASEMANA = nullptr;
  TClientDataSet* cdsMaiorData = nullptr;
  TDateTimeField* cdsMaiorDataDTEFETFATPAH = nullptr;
  TClientDataSet* cdsMaiorApu = nullptr;
  TDateTimeField* cdsMaiorApuDTFIMAPURAC = nullptr;
  TStringField* cdsPesqClienteNMFANTCLIE = nullptr;

  void netEfeFatHospBeforeConnect(TObject* Sender);
  void medCdFilialChange(TObject* Sender);
  void medCdFilialExit(TObject* Sender);
  void Vd_CdFilial(bool Obrigatorio);
  void Vd_Cliente(bool Obrigatorio);
  void Vd_Servico(bool Obrigatorio);
  void Vd_Dieta(bool Obrigatorio);
  void Vd_Data(bool Obrigatorio);
  void Vd_data_grid();
  void btpFilialBeforePesq(TObject* Sender, bool& Continua);
  void btpFilialAfterPesq(TObject* Sender);
  void medCdClienteChange(TObject* Sender);
  void btpClienteBeforePesq(TObject* Sender, bool& Continua);
  void medCdClienteExit(TObject* Sender);
  void FormCreate(TObject* Sender);
  void cdsPesqClienteNRINSJURCLIEGetText(TField* Sender, QString& Text, bool DisplayText);
  void btpClienteAfterPesq(TObject* Sender);
  // A client lookup ended without a pick: the client selected before it stays selected.
  void btpClienteCancelPesq(TObject* Sender);
  void medCdClienteEnter(TObject* Sender);
  void medCdServicoChange(TObject* Sender);
  void medCdServicoExit(TObject* Sender);
  void btpServicoBeforePesq(TObject* Sender, bool& Continua);
  void btpServicoAfterPesq(TObject* Sender);
  void cbbEfetivosChange(TObject* Sender);
  void panlFiltroExit(TObject* Sender);
  void pgcPadraoExit(TObject* Sender);
  void cdsEfetDataAfterDelete(TDataSet* DataSet);
  void cdsEfetDataBeforeInsert(TDataSet* DataSet);
  void dtsPadraoStateChange(TObject* Sender);
  void sbtVerificarClick(TObject* Sender);
  void btpDietaBeforePesq(TObject* Sender, bool& Continua);
  void btpDietaAfterPesq(TObject* Sender);
  void medCdDietaExit(TObject* Sender);
  void cdsEfetDataDIASEMANAGetText(TField* Sender, QString& Text, bool DisplayText);
  void cdsEfetDataBeforePost(TDataSet* DataSet);
  void medCdClienteKeyPress(TObject* Sender, QChar& Key);
  void depDataFatuExit(TObject* Sender);
  void dbgEfetDietColExit(TObject* Sender);
  void sbtConfirmarClick(TObject* Sender);
  void dbgEfetDietKeyPress(TObject* Sender, QChar& Key);
  void medCdDietaChange(TObject* Sender);
  void cdsEfetDataAfterInsert(TDataSet* DataSet);
  void cdsEfetDataBeforeEdit(TDataSet* DataSet);
  void cdsEfetDataBeforeDelete(TDataSet* DataSet);
  void sbtCancelarClick(TObject* Sender);
  void nbkFiltroPageChanged(TObject* Sender);
  void ControleBotoes();

 protected:
  void DeclareForm(TFormDeclaration& d) override;
  void Loaded() override;

 private:
  QString Msg(const QString& key) const;  // a text of the message table
  QString CdCliente() const;              // the selected client's code
  bool ModoData() const;                  // date mode: the notebook on its first page
  TField* CampoData() const;              // the billing date of dtsPadrao's dataset
  TDateTime FimApuracao();                // asks the server for the latest closure end
  void CarregaEfetivos(bool saidaFiltro);
  void ZeraEfetivos();
  void EfetivosDeOutraEscolha();  // a pick changed the filter under loaded counts

  // The selected client before a client lookup, given back when the lookup ends
  // without a pick.
  struct TClienteSelecionado {
    bool aberto = false;
    Variant dados;
    int recNo = 0;
    QString cdCliente;
  } clienteAntesPesq_;
};

// Module state. frmEfeFatHosp refers to the instance from the moment it exists, before its
// creation handler runs; dtMaiorData and boDeleta are kept for the package's interface.
extern KVR21500_EXPORT TfrmEfeFatHosp* frmEfeFatHosp;
extern KVR21500_EXPORT TDateTime dtMaiorData;
extern KVR21500_EXPORT bool boDeleta;

// Opens the screen: creates the one instance on the first call, then shows it in normal
// window state and in front. Errors go to the caller; the cursor is restored either way.
KVR21500_EXPORT void CriaEfeFatHosp();

/*
 * Keeps the one instance of the billing-count screen, from package entry to package exit, and
 * gives the screen its bindings and starting values. CriaEfeFatHosp creates the form on first use;
 * its member and handler names are declared to the form loader, and FormCreate then connects to
 * the server and fills the filter with the current branch and date. The instance pointer and the
 * created flag are shared state: creation sets them, and the destructor resets them.
 * Initialization and Finalization must come in pairs, because only the last Finalization destroys
 * the form.
 */
#include "screen/cli_kvr21500.h"

#include "classlib/data/dataset.h"
#include "classlib/db/dbgrids.h"
#include "screen/cli_kvr21500_module.h"
#include "screen/remote/callguard.h"
#include "suite/ger/adoibquery.h"
#include "suite/net/netconnection.h"
#include "suite/qdl/btnpesquisa.h"
#include "suite/qdl/dateeditplus.h"
#include "suite/qdl/quadrel.h"
#include "suite/qdl/showavi.h"

TfrmEfeFatHosp* frmEfeFatHosp = nullptr;
TDateTime dtMaiorData = 0;
bool boDeleta = false;
// True from the return of CreateForm until the instance is destroyed. While the form is still
// being created, frmEfeFatHosp is already set but this flag is false, so the two do not mean the
// same.
bool boFormCriado = false;
QString stUltCliente;

namespace {

// Module initialisation count shared by the package entries.
int initCount = 0;

// The application-wide cursor shows the hourglass while it lives.
class THourGlass {
 public:
  THourGlass() { Application()->SetCursor(crHourGlass); }
  // Sets the default cursor, not the one found at construction, so an inner instance would end the
  // hourglass of an outer one.
  ~THourGlass() { Application()->SetCursor(crDefault); }
  // A copy would run the destructor a second time and end the hourglass early.
  THourGlass(const THourGlass&) = delete;
  THourGlass& operator=(const THourGlass&) = delete;
};

}  // namespace

namespace Cli_kvr21500 {

void Initialization() {
  // Just the step from 0 to 1 resets the flags; a later call must not, or CriaEfeFatHosp would
  // create a second form over a living one.
  if (initCount++ != 0) return;
  boFormCriado = false;
  boDeleta = false;
}

void Finalization() {
  // An unmatched call is ignored. Otherwise the count would fall to -1, and the next
  // Initialization, seeing a value other than 0, would skip its reset.
  if (initCount == 0) return;
  // After two Initialization calls, the first Finalization takes the count from 2 to 1 and returns
  // here with the screen intact; the second reaches 0 and goes on to the delete, which does
  // nothing if no form exists.
  if (--initCount != 0) return;
  // The screen's code leaves with the package: no instance may outlive it.
  delete frmEfeFatHosp;
  stUltCliente.clear();
}

}  // namespace Cli_kvr21500

void CriaEfeFatHosp() {
  const THourGlass cursor;
  if (!boFormCriado) {
    Application()->CreateForm(frmEfeFatHosp);
    // Set after CreateForm returns: if creation throws, for example on a failed connection, the
    // flag stays false and the next call tries again.
    boFormCriado = true;
  }
  // Runs on every call, so a screen left minimised comes back at its normal size.
  frmEfeFatHosp->SetWindowState(wsNormal);
  frmEfeFatHosp->Show();
}

TfrmEfeFatHosp::TfrmEfeFatHosp(TComponent* AOwner) : TfrmPadraoGrid(AOwner) {}

TfrmEfeFatHosp::~TfrmEfeFatHosp() {
  // Whoever destroys the instance, the module must not keep a dangling reference to it;
  // the next IniProc then creates the screen again.
  if (frmEfeFatHosp == this) {
    // Pointer and flag are reset together, also when Finalization does the delete. A flag left
    // true would make the next CriaEfeFatHosp skip creation and use a null pointer. The comparison
    // keeps the destruction of any other instance from touching this state.
    frmEfeFatHosp = nullptr;
    boFormCriado = false;
  }
}

void TfrmEfeFatHosp::DeclareForm(TFormDeclaration& d) {
  // The ancestor declares first, so that the handlers declared below under the same names, such as
  // FormCreate and sbtConfirmarClick, replace its entries.
  TfrmPadraoGrid::DeclareForm(d);

  // Each string must match the component's name in the form definition, so renaming a component
  // means changing both places.
  d.Member("panlFiltro", panlFiltro);
  d.Member("lblFilial", lblFilial);
  d.Member("medCdFilial", medCdFilial);
  d.Member("btpFilial", btpFilial);
  d.Member("edtNmFilial", edtNmFilial);
  d.Member("lblCliente", lblCliente);
  d.Member("medCdCliente", medCdCliente);
  d.Member("btpCliente", btpCliente);
  d.Member("edtNmCliente", edtNmCliente);
  d.Member("lblServico", lblServico);
  d.Member("medCdServico", medCdServico);
  d.Member("btpServico", btpServico);
  d.Member("edtNmServico", edtNmServico);
  d.Member("lblEfetivos", lblEfetivos);
  d.Member("cbbEfetivos", cbbEfetivos);
  d.Member("nbkFiltro", nbkFiltro);
  d.Member("lblDataFatu", lblDataFatu);
  d.Member("depDataFatu", depDataFatu);
  d.Member("lblDieta", lblDieta);
  d.Member("medCdDieta", medCdDieta);
  d.Member("btpDieta", btpDieta);
  d.Member("lblDsDieta", lblDsDieta);
  d.Member("netEfeFatHosp", netEfeFatHosp);
  d.Member("qryFilial", qryFilial);
  d.Member("dtsFilial", dtsFilial);
  d.Member("qryFilialCDFILIAL", qryFilialCDFILIAL);
  d.Member("qryFilialNMFILIAL", qryFilialNMFILIAL);
  d.Member("cdsPesqCliente", cdsPesqCliente);
  d.Member("dtsPesqCliente", dtsPesqCliente);
  d.Member("cdsPesqClienteCDCLIENTE", cdsPesqClienteCDCLIENTE);
  d.Member("cdsPesqClienteIDTPIJURCLIE", cdsPesqClienteIDTPIJURCLIE);
  d.Member("cdsPesqClienteNRINSJURCLIE", cdsPesqClienteNRINSJURCLIE);
  d.Member("cdsPesqClienteNMRAZSOCCLIE", cdsPesqClienteNMRAZSOCCLIE);
  d.Member("dtsPesqServ", dtsPesqServ);
  d.Member("cdsPesqServ", cdsPesqServ);
  d.Member("cdsPesqServCDSERVFILI", cdsPesqServCDSERVFILI);
  d.Member("cdsPesqServNMSERVICO", cdsPesqServNMSERVICO);
  d.Member("cdsEfetData", cdsEfetData);
  d.Member("cdsPesqDieta", cdsPesqDieta);
  d.Member("cdsPesqDietaCDDIETPAD", cdsPesqDietaCDDIETPAD);
  d.Member("cdsPesqDietaDSDIETPAD", cdsPesqDietaDSDIETPAD);
  d.Member("dtsPesqDieta", dtsPesqDieta);
  d.Member("cdsEfetDataCDFILIAL", cdsEfetDataCDFILIAL);
  d.Member("cdsEfetDataCDCLIENTE", cdsEfetDataCDCLIENTE);
  d.Member("cdsEfetDataCDDIETPAD", cdsEfetDataCDDIETPAD);
  d.Member("cdsEfetDataDSDIETPAD", cdsEfetDataDSDIETPAD);
  d.Member("cdsEfetDataCDSERVFILI", cdsEfetDataCDSERVFILI);
  // CampoData reaches the billing date by position, as Fields(5) counted from zero, so this field
  // must remain the sixth of its dataset.
  d.Member("cdsEfetDataDTEFETFATPAH", cdsEfetDataDTEFETFATPAH);
  d.Member("cdsEfetDataQTCOMEFATPAH", cdsEfetDataQTCOMEFATPAH);
  d.Member("dbgEfetDiet", dbgEfetDiet);
  d.Member("cdsEfetDataDIASEMANA", cdsEfetDataDIASEMANA);
  d.Member("cdsEfetDataCDFILIFATU", cdsEfetDataCDFILIFATU);
  d.Member("cdsEfetDataNRAPURACFAT", cdsEfetDataNRAPURACFAT);
  // Vd_data_grid loads the rows already recorded for a typed date here, apart from cdsEfetData, so
  // the check leaves the row being edited alone.
  d.Member("cdsAuxValidacoes", cdsAuxValidacoes);
  d.Member("cdsAuxValidacoesCDFILIAL", cdsAuxValidacoesCDFILIAL);
  d.Member("cdsAuxValidacoesCDCLIENTE", cdsAuxValidacoesCDCLIENTE);
  d.Member("cdsAuxValidacoesCDDIETPAD", cdsAuxValidacoesCDDIETPAD);
  d.Member("cdsAuxValidacoesDSDIETPAD", cdsAuxValidacoesDSDIETPAD);
  d.Member("cdsAuxValidacoesCDSERVFILI", cdsAuxValidacoesCDSERVFILI);
  d.Member("cdsAuxValidacoesDTEFETFATPAH", cdsAuxValidacoesDTEFETFATPAH);
  d.Member("cdsAuxValidacoesCDFILIFATU", cdsAuxValidacoesCDFILIFATU);
  d.Member("cdsAuxValidacoesNRAPURACFAT", cdsAuxValidacoesNRAPURACFAT);
  d.Member("cdsAuxValidacoesQTCOMEFATPAH", cdsAuxValidacoesQTCOMEFATPAH);
  d.Member("cdsAuxValidacoesDIASEMANA", cdsAuxValidacoesDIASEMANA);
  d.Member("cdsMaiorData", cdsMaiorData);
  d.Member("cdsMaiorDataDTEFETFATPAH", cdsMaiorDataDTEFETFATPAH);
  d.Member("cdsMaiorApu", cdsMaiorApu);
  d.Member("cdsMaiorApuDTFIMAPURAC", cdsMaiorApuDTFIMAPURAC);
  d.Member("cdsPesqClienteNMFANTCLIE", cdsPesqClienteNMFANTCLIE);

  using F = TfrmEfeFatHosp;
  d.Method("netEfeFatHospBeforeConnect", this, &F::netEfeFatHospBeforeConnect);
  d.Method("medCdFilialChange", this, &F::medCdFilialChange);
  d.Method("medCdFilialExit", this, &F::medCdFilialExit);
  d.Method("Vd_CdFilial", this, &F::Vd_CdFilial);
  d.Method("Vd_Cliente", this, &F::Vd_Cliente);
  d.Method("Vd_Servico", this, &F::Vd_Servico);
  d.Method("Vd_Dieta", this, &F::Vd_Dieta);
  d.Method("Vd_Data", this, &F::Vd_Data);
  // Has no Sender because other handlers call it directly as well: the column exit, the confirm
  // button and the post all run this date check.
  d.Method("Vd_data_grid", this, &F::Vd_data_grid);
  d.Method("btpFilialBeforePesq", this, &F::btpFilialBeforePesq);
  d.Method("btpFilialAfterPesq", this, &F::btpFilialAfterPesq);
  d.Method("medCdClienteChange", this, &F::medCdClienteChange);
  d.Method("btpClienteBeforePesq", this, &F::btpClienteBeforePesq);
  d.Method("medCdClienteExit", this, &F::medCdClienteExit);
  d.Method("FormCreate", this, &F::FormCreate);
  d.Method("cdsPesqClienteNRINSJURCLIEGetText", this, &F::cdsPesqClienteNRINSJURCLIEGetText);
  d.Method("btpClienteAfterPesq", this, &F::btpClienteAfterPesq);
  d.Method("btpClienteCancelPesq", this, &F::btpClienteCancelPesq);
  d.Method("medCdClienteEnter", this, &F::medCdClienteEnter);
  d.Method("medCdServicoChange", this, &F::medCdServicoChange);
  d.Method("medCdServicoExit", this, &F::medCdServicoExit);
  d.Method("btpServicoBeforePesq", this, &F::btpServicoBeforePesq);
  d.Method("btpServicoAfterPesq", this, &F::btpServicoAfterPesq);
  d.Method("cbbEfetivosChange", this, &F::cbbEfetivosChange);
  d.Method("panlFiltroExit", this, &F::panlFiltroExit);
  d.Method("pgcPadraoExit", this, &F::pgcPadraoExit);
  // The handler sends whatever change log the dataset holds, so it can serve posts as well as
  // deletes.
  d.Method("cdsEfetDataAfterDelete", this, &F::cdsEfetDataAfterDelete);
  d.Method("cdsEfetDataBeforeInsert", this, &F::cdsEfetDataBeforeInsert);
  d.Method("dtsPadraoStateChange", this, &F::dtsPadraoStateChange);
  d.Method("sbtVerificarClick", this, &F::sbtVerificarClick);
  d.Method("btpDietaBeforePesq", this, &F::btpDietaBeforePesq);
  d.Method("btpDietaAfterPesq", this, &F::btpDietaAfterPesq);
  d.Method("medCdDietaExit", this, &F::medCdDietaExit);
  d.Method("cdsEfetDataDIASEMANAGetText", this, &F::cdsEfetDataDIASEMANAGetText);
  d.Method("cdsEfetDataBeforePost", this, &F::cdsEfetDataBeforePost);
  d.Method("medCdClienteKeyPress", this, &F::medCdClienteKeyPress);
  d.Method("depDataFatuExit", this, &F::depDataFatuExit);
  d.Method("dbgEfetDietColExit", this, &F::dbgEfetDietColExit);
  d.Method("sbtConfirmarClick", this, &F::sbtConfirmarClick);
  d.Method("dbgEfetDietKeyPress", this, &F::dbgEfetDietKeyPress);
  d.Method("medCdDietaChange", this, &F::medCdDietaChange);
  d.Method("cdsEfetDataAfterInsert", this, &F::cdsEfetDataAfterInsert);
  d.Method("cdsEfetDataBeforeEdit", this, &F::cdsEfetDataBeforeEdit);
  d.Method("cdsEfetDataBeforeDelete", this, &F::cdsEfetDataBeforeDelete);
  d.Method("sbtCancelarClick", this, &F::sbtCancelarClick);
  d.Method("nbkFiltroPageChanged", this, &F::nbkFiltroPageChanged);
  d.Method("ControleBotoes", this, &F::ControleBotoes);
}

// Changes the stacking only; cbbEfetivosChange later shows one grid and hides and disables the
// other.
void TfrmEfeFatHosp::Loaded() {
  TfrmPadraoGrid::Loaded();
  // The definition adds dbgEfetDiet after the ancestor's grid; it stands first among the
  // scroll box's controls, beneath dbgPadrao, which covers it until a mode switch.
  dbgPadrao->BringToFront();
}

// --- creation and connection -------------------------------------------------------------

void TfrmEfeFatHosp::FormCreate(TObject* Sender) {
  TfrmPadraoGrid::FormCreate(Sender);
  const Quadrel::TSettingsScope settings;  // the server's and the branch's, read once
  {
    // The inner block ends the busy indicator before the fields are filled, and also when the
    // connection error is thrown. It needs frmEfeFatHosp to be set already, while CreateForm is
    // still running.
    const TBusyIndicator busy(frmEfeFatHosp, 0);
    netEfeFatHosp->SetConnected(true);
    // The connection does not raise under ThrowException false; the creation stops here
    // all the same, and the user sees why.
    if (!netEfeFatHosp->Connected()) throw ENetError(netEfeFatHosp->LastError());
  }

  medCdFilial->SetText(Quadrel::FiliProc());
  edtNmFilial->SetText(Quadrel::NomeFiliProc());
  // Must follow the branch code, since the processing date is looked up for the branch now in the
  // box.
  depDataFatu->SetDate(Quadrel::DataProc(medCdFilial->Text()));
  // Index 0 is date mode, matching notebook page 0 in cbbEfetivosChange.
  cbbEfetivos->SetItemIndex(0);
}

// Supplies address and sign-in at connect time, which is why FormCreate sets none of them before
// SetConnected.
void TfrmEfeFatHosp::netEfeFatHospBeforeConnect(TObject* /*Sender*/) {
  netEfeFatHosp->Host = Quadrel::WebURL();
  netEfeFatHosp->Port = Quadrel::WebPort();
  netEfeFatHosp->User = Quadrel::ServerUser();
  netEfeFatHosp->Password = Quadrel::ServerPassword();
}

// --- shared by the handlers ----------------------------------------------------------------

QString TfrmEfeFatHosp::Msg(const QString& key) const { return msgPadrao->Msg(key); }

// Reads the current row of the client lookup, not medCdCliente: the text in that box lacks the
// IDTPIJURCLIE prefix, which cdsEfetDataBeforePost puts in front when it builds the code.
QString TfrmEfeFatHosp::CdCliente() const { return cdsPesqClienteCDCLIENTE->AsString(); }

// The notebook page decides the mode, not the combo box, so code that changes the combo box must
// also bring the page along. Page 0 gives true; page 1, diet mode, gives false.
bool TfrmEfeFatHosp::ModoData() const { return nbkFiltro->PageIndex() == 0; }

// The billed counts: loading them for the filter's choice, the two entry modes and the state
// of the screen's controls, the rules of every row edit, and the save of every post and
// delete at once.
#include <utility>

#include "classlib/core/forms.h"
#include "classlib/data/clientdataset.h"
#include "classlib/db/dbctrls.h"
#include "classlib/db/dbgrids.h"
#include "screen/cli_kvr21500.h"
#include "screen/remote/callguard.h"
#include "screen/remote/remotecalls.h"
#include "suite/net/netconnection.h"
#include "suite/qdl/btnpesquisa.h"
#include "suite/qdl/consiste.h"
#include "suite/qdl/dateeditplus.h"
#include "suite/qdl/quadrel.h"

using Consiste::EmptyString;
using Consiste::MensErro;

namespace {

// The data-aware controls of a dataset stay frozen while it lives.
class TControlsFrozen {
 public:
  explicit TControlsFrozen(TDataSet* ds) : ds_(ds) { ds_->DisableControls(); }
  ~TControlsFrozen() { ds_->EnableControls(); }
  TControlsFrozen(const TControlsFrozen&) = delete;
  TControlsFrozen& operator=(const TControlsFrozen&) = delete;

 private:
  TDataSet* ds_;
};

bool Editando(const TDataSet* ds) { return ds->State() == dsEdit || ds->State() == dsInsert; }

}  // namespace

TField* TfrmEfeFatHosp::CampoData() const { return dtsPadrao->DataSet()->Fields(5); }

TDateTime TfrmEfeFatHosp::FimApuracao() {
  cdsMaiorApu->SetData(
      RdmEfeFatHosp::GetMaiorApur(*netEfeFatHosp, medCdFilial->Text(), CdCliente()));
  return cdsMaiorApuDTFIMAPURAC->AsDateTime();
}

// --- loading -------------------------------------------------------------------------------

void TfrmEfeFatHosp::panlFiltroExit(TObject* /*Sender*/) {
  Vd_CdFilial(true);
  Vd_Cliente(true);
  Vd_Servico(true);
  CarregaEfetivos(true);
}

void TfrmEfeFatHosp::sbtVerificarClick(TObject* /*Sender*/) {
  // A row being typed is posted (and so saved) first: reloading would drop it unseen.
  if (cdsEfetData->Active()) cdsEfetData->CheckBrowseMode();
  CarregaEfetivos(false);
}

// From the panel's exit the fields of the mode are validated, the grids prepared and, in
// date mode, counts that are not above zero filled in; verify only loads.
void TfrmEfeFatHosp::CarregaEfetivos(bool saidaFiltro) {
  const bool modoData = ModoData();
  TBusyIndicator busy(frmEfeFatHosp, 6,
                      Msg(modoData ? QStringLiteral("Get_Data") : QStringLiteral("Get_Dieta")));
  if (saidaFiltro) {
    if (modoData) {
      Vd_Data(true);
    } else {
      Vd_Dieta(true);
    }
    TDBGrid* outra = modoData ? dbgEfetDiet : dbgPadrao;
    outra->SetDataSource(nullptr);
    outra->SetDataSource(dtsPadrao);
    RecordCaption()->SetDataField(modoData ? QStringLiteral("DSDIETPAD")
                                           : QStringLiteral("DTEFETFATPAH"));
    cdsEfetDataDTEFETFATPAH->EditMask = Consiste::DateMask();
  }

  const Variant resultado = RdmEfeFatHosp::GetEfetData(
      *netEfeFatHosp, medCdFilial->Text(), medCdServico->Text(), CdCliente(),
      depDataFatu->GetDate(), modoData ? QString() : medCdDieta->Text(),
      modoData ? QStringLiteral("S") : QStringLiteral("N"));
  if (!modoData) {
    cdsEfetData->SetData(resultado[0]);
  } else {
    const QString status = resultado[1].AsString();
    if (EmptyString(status)) {
      cdsEfetData->SetData(resultado[0]);
      if (saidaFiltro) ZeraEfetivos();
    } else if (status == QLatin1String("N")) {
      cdsEfetData->SetData(resultado[0]);
    } else {
      depDataFatu->SetFocus();
      MensErro(Msg(status), true);
    }
  }
}

// Every count not above zero becomes 0, each such row posted (and so saved) on its own.
// A refusal stops the pass on its row: the rows before it stay saved.
void TfrmEfeFatHosp::ZeraEfetivos() {
  const TControlsFrozen frozen(cdsEfetData);
  cdsEfetData->First();
  while (!cdsEfetData->Eof()) {
    if (!(cdsEfetDataQTCOMEFATPAH->AsFloat() > 0.0)) {
      cdsEfetData->Edit();
      cdsEfetDataQTCOMEFATPAH->SetAsFloat(0.0);
    }
    cdsEfetData->Next();
  }
  cdsEfetData->First();
}

// --- modes and screen state ----------------------------------------------------------------

void TfrmEfeFatHosp::cbbEfetivosChange(TObject* /*Sender*/) {
  if (cbbEfetivos->ItemIndex() == 0) {
    nbkFiltro->SetPageIndex(0);
    dbgPadrao->SetEnabled(true);
    dbgPadrao->Show();
    dbgEfetDiet->Hide();
    dbgEfetDiet->SetEnabled(false);
  } else {
    nbkFiltro->SetPageIndex(1);
    dbgEfetDiet->SetEnabled(true);
    dbgEfetDiet->Show();
    dbgPadrao->Hide();
    dbgPadrao->SetEnabled(false);
  }
}

void TfrmEfeFatHosp::nbkFiltroPageChanged(TObject* /*Sender*/) {
  const bool modoData = ModoData();
  cdsEfetDataCDDIETPAD->Visible = modoData;
  cdsEfetDataDSDIETPAD->Visible = modoData;
  cdsEfetDataDTEFETFATPAH->Visible = !modoData;
}

void TfrmEfeFatHosp::cdsEfetDataDIASEMANAGetText(TField* /*Sender*/, QString& Text,
                                                 bool /*DisplayText*/) {
  // Whichever field asks, the weekday of cdsEfetData's current row.
  if (EmptyString(cdsEfetDataDTEFETFATPAH->Text())) {
    Text.clear();
    return;
  }
  const QStringList& dias = FormatSettings().LongDayNames;
  const int dia = DayOfWeek(cdsEfetDataDTEFETFATPAH->AsDateTime());
  Text = dia >= 1 && dia <= dias.size() ? dias.at(dia - 1) : QString();
}

void TfrmEfeFatHosp::dtsPadraoStateChange(TObject* Sender) {
  TfrmPadraoGrid::dtsPadraoStateChange(Sender);
  if (ModoData()) {
    InsertMenuItem()->SetEnabled(false);
    InsertAction()->SetEnabled(false);
  }
  ControleBotoes();
}

void TfrmEfeFatHosp::ControleBotoes() {
  const bool editando = Editando(cdsEfetData);
  Consiste::SetChildEnabled(panlFiltro, !editando);
  for (TControl* c : std::initializer_list<TControl*>{lblDataFatu, depDataFatu, lblDieta,
                                                      medCdDieta, btpDieta})
    c->SetEnabled(!editando);
  const bool semGrade = !dbgPadrao->Enabled() && !dbgEfetDiet->Enabled();
  for (int i = 0; i < RecordActionCount; ++i) {
    if (semGrade) {
      RecordAction(i)->SetEnabled(false);
      RecordMenuItem(i)->SetEnabled(false);
    } else {
      RecordAction(i)->SetEnabled(!editando && !cdsEfetData->IsEmpty());
      RecordMenuItem(i)->SetEnabled(RecordAction(i)->Enabled());
    }
  }
}

void TfrmEfeFatHosp::pgcPadraoExit(TObject* /*Sender*/) {
  // A row being typed is posted (and so saved) before its rows leave the screen; a refusal
  // keeps the focus in the grid with the row still there.
  if (cdsEfetData->Active()) cdsEfetData->CheckBrowseMode();
  cdsEfetData->Close();
  ControleBotoes();
}

// A lookup takes no focus, so a pick can change the filter while the grid shows the counts
// of the choice before it. Their rows go: posted under the new choice, a diet-mode row would
// take the new branch, client, diet or service codes and move to them.
void TfrmEfeFatHosp::EfetivosDeOutraEscolha() {
  if (!cdsEfetData->Active()) return;
  cdsEfetData->Close();
  ControleBotoes();
}

void TfrmEfeFatHosp::sbtCancelarClick(TObject* Sender) {
  TfrmPadraoGrid::sbtCancelarClick(Sender);
  ControleBotoes();
}

// --- row editing rules ---------------------------------------------------------------------

void TfrmEfeFatHosp::cdsEfetDataBeforeInsert(TDataSet* /*DataSet*/) {
  // In date mode the rows are the diets the server sends.
  if (ModoData()) Abort();
  CampoData()->FocusControl();
}

void TfrmEfeFatHosp::cdsEfetDataAfterInsert(TDataSet* /*DataSet*/) {
  if (ModoData()) return;
  {
    const TBusyIndicator busy(frmEfeFatHosp, 6, Msg(QStringLiteral("get_data")));
    cdsMaiorData->SetData(RdmEfeFatHosp::GetMaiorData(*netEfeFatHosp, medCdFilial->Text(),
                                                      CdCliente(), medCdServico->Text(),
                                                      medCdDieta->Text()));
  }
  const TDateTime processamento = Quadrel::DataProc(medCdFilial->Text());
  const TDateTime ultima = cdsMaiorData->IsEmpty() ? 0 : cdsMaiorDataDTEFETFATPAH->AsDateTime();
  const TDateTime data = ultima == 0 || processamento > ultima ? processamento : ultima + 1;
  cdsEfetDataDTEFETFATPAH->SetAsDateTime(data);
  cdsEfetDataDTEFETFATPAH->FocusControl();
}

void TfrmEfeFatHosp::cdsEfetDataBeforeEdit(TDataSet* /*DataSet*/) {
  if (FimApuracao() >= cdsEfetDataDTEFETFATPAH->AsDateTime())
    MensErro(Msg(QStringLiteral("Data_apu")), true);
}

void TfrmEfeFatHosp::cdsEfetDataBeforeDelete(TDataSet* /*DataSet*/) {
  if (FimApuracao() >= cdsEfetDataDTEFETFATPAH->AsDateTime())
    MensErro(Msg(QStringLiteral("Data_apu")), true);
}

void TfrmEfeFatHosp::Vd_data_grid() {
  if (ModoData() || !Editando(cdsEfetData)) return;
  TField* data = CampoData();
  if (EmptyString(data->Text())) {
    data->FocusControl();
    MensErro(Msg(QStringLiteral("Data_inf")), true);
  }
  const TField* coluna = dbgEfetDiet->SelectedField();
  if (!coluna || coluna->FieldName != QLatin1String("DTEFETFATPAH")) return;
  // A stored row keeps the date it was read with (its date takes no keys): the server would
  // find the row itself among the recorded dates.
  if (data->DataSet()->State() != dsInsert &&
      data->AsDateTime() == data->OldValue().AsDateTime())
    return;

  cdsAuxValidacoes->SetData(RdmEfeFatHosp::GetDadosValidacoes(
      *netEfeFatHosp, medCdFilial->Text(), medCdServico->Text(), CdCliente(), data->AsDateTime(),
      medCdDieta->Text()));
  if (!cdsAuxValidacoes->IsEmpty()) {
    data->FocusControl();
    MensErro(Msg(QStringLiteral("Data_cad")), true);
  }
  // The same comparison as the lock of edits and deletes, and as the server's.
  if (FimApuracao() >= data->AsDateTime()) {
    data->FocusControl();
    MensErro(Msg(QStringLiteral("Data_apu")), true);
  }
}

void TfrmEfeFatHosp::dbgEfetDietColExit(TObject* /*Sender*/) {
  const TField* coluna = dbgEfetDiet->SelectedField();
  if (cdsEfetData->State() == dsInsert && coluna &&
      coluna->FieldName == QLatin1String("DTEFETFATPAH"))
    Vd_data_grid();
}

void TfrmEfeFatHosp::sbtConfirmarClick(TObject* Sender) {
  Vd_data_grid();
  TfrmPadraoGrid::sbtConfirmarClick(Sender);
}

void TfrmEfeFatHosp::dbgEfetDietKeyPress(TObject* /*Sender*/, QChar& Key) {
  const TField* campo = dbgEfetDiet->SelectedField();
  const QString coluna = campo ? campo->FieldName : QString();
  const TDataSetState estado = cdsEfetData->State();
  // A row's date is typed only while the row is new.
  if (coluna == QLatin1String("DTEFETFATPAH") && estado != dsInsert) Key = QChar();
  if (Editando(cdsEfetData) && coluna == QLatin1String("QTCOMEFATPAH")) {
    TField* data = CampoData();
    if (FimApuracao() > data->AsDateTime()) {
      data->FocusControl();
      MensErro(Msg(QStringLiteral("Data_apu")), true);
    }
  }
}

void TfrmEfeFatHosp::cdsEfetDataBeforePost(TDataSet* /*DataSet*/) {
  Vd_data_grid();
  if (!ModoData()) {
    cdsEfetDataCDFILIAL->SetAsString(medCdFilial->Text());
    cdsEfetDataCDCLIENTE->SetAsString(cdsPesqClienteIDTPIJURCLIE->AsString() +
                                      medCdCliente->Text());
    cdsEfetDataCDDIETPAD->SetAsString(medCdDieta->Text());
    cdsEfetDataCDSERVFILI->SetAsString(medCdServico->Text());
  }
  if (!(cdsEfetDataQTCOMEFATPAH->AsFloat() > 0.0)) cdsEfetDataQTCOMEFATPAH->SetAsFloat(0.0);
}

// --- saving --------------------------------------------------------------------------------

// After edit, post and delete: the change just made goes to the server at once; refused, it
// is undone, so that the grid shows what the server holds.
void TfrmEfeFatHosp::cdsEfetDataAfterDelete(TDataSet* /*DataSet*/) {
  if (cdsEfetData->ChangeCount() <= 0) return;
  TBusyIndicator busy(Application()->MainForm(), 1);
  try {
    RdmEfeFatHosp::SetEfeCliFatPah(*netEfeFatHosp, cdsEfetData->Delta());
    busy.Hide();
    if (cdsEfetData->LogChanges()) cdsEfetData->MergeChangeLog();
  } catch (...) {
    cdsEfetData->CancelUpdates();
    busy.Hide();
    throw;
  }
}

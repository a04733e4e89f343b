/*
 * Runs the standard grid screen on whatever dataset dtsPadrao points to. DeclareForm ties the
 * definition's names to the members and handlers, and Loaded completes the menu once they are in
 * place. The click handlers fetch the dataset through DataSetPadrao and act on it directly,
 * without touching the buttons. Those are set in dtsPadraoStateChange alone, from the data
 * source's state, each together with its menu item.
 */
#include "suite/frm/frmpadrgrid.h"

#include "classlib/db/dbctrls.h"
#include "classlib/db/dbgrids.h"

TfrmPadraoGrid::TfrmPadraoGrid(TComponent* AOwner) : TForm(AOwner) {}

// The strings are the names the definition uses, so renaming a member here must leave its string
// alone or change the definition with it. The ancestor's declarations come first, as they must in
// a derived screen that replaces a handler.
void TfrmPadraoGrid::DeclareForm(TFormDeclaration& d) {
  TForm::DeclareForm(d);
  d.Member("lblCodTela", lblCodTela);
  d.Member("panMenu", panMenu);
  d.Member("sbtIncluir", sbtIncluir);
  d.Member("sbtAlterar", sbtAlterar);
  d.Member("sbtExcluir", sbtExcluir);
  d.Member("sbtAnterior", sbtAnterior);
  d.Member("sbtProximo", sbtProximo);
  d.Member("sbtConfirmar", sbtConfirmar);
  d.Member("sbtCancelar", sbtCancelar);
  d.Member("sbtVerificar", sbtVerificar);
  d.Member("sbtImprimir", sbtImprimir);
  d.Member("pmnPadrao", pmnPadrao);
  d.Member("mniIncluir", mniIncluir);
  d.Member("mniAlterar", mniAlterar);
  d.Member("mniExcluir", mniExcluir);
  d.Member("mniAnterior", mniAnterior);
  d.Member("mniProximo", mniProximo);
  d.Member("mniConfirmar", mniConfirmar);
  d.Member("mniCancelar", mniCancelar);
  d.Member("mniVerificar", mniVerificar);
  d.Member("mniImprimir", mniImprimir);
  d.Member("pgcPadrao", pgcPadrao);
  d.Member("tshPadrao", tshPadrao);
  d.Member("panDbgPadrao", panDbgPadrao);
  d.Member("scbFolhaDados", scbFolhaDados);
  d.Member("dbgPadrao", dbgPadrao);
  d.Member("panNavigator", panNavigator);
  d.Member("dbnPadrao", dbnPadrao);
  d.Member("dbtPadrao", dbtPadrao);
  d.Member("dtsPadrao", dtsPadrao);
  d.Member("msgPadrao", msgPadrao);

  d.Method("FormCreate", this, &TfrmPadraoGrid::FormCreate);
  d.Method("FormClose", this, &TfrmPadraoGrid::FormClose);
  d.Method("dtsPadraoStateChange", this, &TfrmPadraoGrid::dtsPadraoStateChange);
  d.Method("sbtIncluirClick", this, &TfrmPadraoGrid::sbtIncluirClick);
  d.Method("sbtAlterarClick", this, &TfrmPadraoGrid::sbtAlterarClick);
  d.Method("sbtExcluirClick", this, &TfrmPadraoGrid::sbtExcluirClick);
  d.Method("sbtAnteriorClick", this, &TfrmPadraoGrid::sbtAnteriorClick);
  d.Method("sbtProximoClick", this, &TfrmPadraoGrid::sbtProximoClick);
  d.Method("sbtConfirmarClick", this, &TfrmPadraoGrid::sbtConfirmarClick);
  d.Method("sbtCancelarClick", this, &TfrmPadraoGrid::sbtCancelarClick);
  d.Method("sbtVerificarClick", this, &TfrmPadraoGrid::sbtVerificarClick);
  d.Method("sbtImprimirClick", this, &TfrmPadraoGrid::sbtImprimirClick);
}

// A screen that already has a popup menu keeps it; pmnPadrao only fills the gap. setShortcuts
// replaces the action's whole list, so the item's own shortcut is passed again, ahead of
// Ctrl+Enter.
void TfrmPadraoGrid::Loaded() {
  TForm::Loaded();
  // The menu of the actions pops up over the whole screen.
  if (pmnPadrao && !PopupMenu()) SetPopupMenu(pmnPadrao);
  // The dataset's state never sets verify and print: their menu items (and shortcuts)
  // take the state a screen's definition gives the buttons.
  if (sbtVerificar && mniVerificar) mniVerificar->SetEnabled(sbtVerificar->Enabled());
  if (sbtImprimir && mniImprimir) mniImprimir->SetEnabled(sbtImprimir->Enabled());
  // Ctrl+Enter confirms as well, for keyboards where F10 belongs to the desktop.
  if (mniConfirmar)
    mniConfirmar->Action()->setShortcuts(
        {mniConfirmar->ShortCut(), QKeySequence(Qt::CTRL | Qt::Key_Return)});
}

// The order is the index contract: 0 edit, 1 delete, 2 prior, 3 next. The array is built at each
// call because the pointers belong to the instance. An index out of range throws from at(), a
// negative one too, since the cast makes it huge.
TButtonFlat* TfrmPadraoGrid::RecordAction(int index) const {
  const std::array<TButtonFlat*, RecordActionCount> a{sbtAlterar, sbtExcluir, sbtAnterior,
                                                      sbtProximo};
  return a.at(static_cast<size_t>(index));
}

// Must keep the order of RecordAction, so that one index gives a button and its own menu item.
TMenuItem* TfrmPadraoGrid::RecordMenuItem(int index) const {
  const std::array<TMenuItem*, RecordActionCount> a{mniAlterar, mniExcluir, mniAnterior,
                                                   mniProximo};
  return a.at(static_cast<size_t>(index));
}

// A dataset returned here may still be closed, hence the Active tests in the handlers.
TDataSet* TfrmPadraoGrid::DataSetPadrao() const {
  return dtsPadrao ? dtsPadrao->DataSet() : nullptr;
}

// Either pointer may be null; the other is still set.
void TfrmPadraoGrid::setAction(TButtonFlat* button, TMenuItem* item, bool enabled) {
  if (button) button->SetEnabled(enabled);
  if (item) item->SetEnabled(enabled);
}

// Sets the buttons at once, without waiting for a first state change.
void TfrmPadraoGrid::FormCreate(TObject* Sender) { TfrmPadraoGrid::dtsPadraoStateChange(Sender); }

void TfrmPadraoGrid::FormClose(TObject*, TCloseAction& Action) {
  // The screen's package keeps its one instance: closing only hides it.
  Action = caHide;
}

void TfrmPadraoGrid::dtsPadraoStateChange(TObject*) {
  const TDataSet* ds = DataSetPadrao();
  const TDataSetState state = dtsPadrao ? dtsPadrao->State() : dsInactive;
  const bool editing = state == dsEdit || state == dsInsert;
  const bool browse = state == dsBrowse;
  const bool writable = ds && !ds->ReadOnly;
  // browse is tested first, which keeps IsEmpty from being asked of a closed or absent dataset.
  const bool rows = browse && !ds->IsEmpty();

  // Example: a read-only dataset with three rows in browse gives writable false and rows true, so
  // insert, edit and delete go off while prior and next stay on. In dsEdit both browse and rows
  // are false, which leaves only confirm and cancel on.
  setAction(sbtIncluir, mniIncluir, browse && writable);
  setAction(sbtAlterar, mniAlterar, rows && writable);
  setAction(sbtExcluir, mniExcluir, rows && writable);
  setAction(sbtAnterior, mniAnterior, rows);
  setAction(sbtProximo, mniProximo, rows);
  setAction(sbtConfirmar, mniConfirmar, editing);
  setAction(sbtCancelar, mniCancelar, editing);
}

// The actions leave the focus where it is: moving it would run the screen's exit handlers.
void TfrmPadraoGrid::sbtIncluirClick(TObject*) {
  // No test for rows, unlike edit and delete: inserting is how an empty dataset gets its first
  // one.
  if (TDataSet* ds = DataSetPadrao()) ds->Insert();
}

void TfrmPadraoGrid::sbtAlterarClick(TObject*) {
  if (TDataSet* ds = DataSetPadrao(); ds && ds->Active() && !ds->IsEmpty()) ds->Edit();
}

void TfrmPadraoGrid::sbtExcluirClick(TObject*) {
  TDataSet* ds = DataSetPadrao();
  // Tested before the question, so that the user is not asked to confirm a deletion with no row
  // behind it.
  if (!ds || !ds->Active() || ds->IsEmpty()) return;
  if (Confirm(msgPadrao->Msg(QStringLiteral("Excl")))) ds->Delete();
}

void TfrmPadraoGrid::sbtAnteriorClick(TObject*) {
  if (TDataSet* ds = DataSetPadrao(); ds && ds->Active()) ds->Prior();
}

void TfrmPadraoGrid::sbtProximoClick(TObject*) {
  if (TDataSet* ds = DataSetPadrao(); ds && ds->Active()) ds->Next();
}

void TfrmPadraoGrid::sbtConfirmarClick(TObject*) {
  TDataSet* ds = DataSetPadrao();
  // Outside edit and insert there is no pending row, so a call from a derived screen's handler
  // does nothing then.
  if (ds && (ds->State() == dsEdit || ds->State() == dsInsert)) ds->Post();
}

void TfrmPadraoGrid::sbtCancelarClick(TObject*) {
  TDataSet* ds = DataSetPadrao();
  if (ds && (ds->State() == dsEdit || ds->State() == dsInsert)) ds->Cancel();
}

void TfrmPadraoGrid::sbtVerificarClick(TObject*) {
  // A closed dataset stays closed: this does not open it.
  if (TDataSet* ds = DataSetPadrao(); ds && ds->Active()) ds->Refresh();
}

void TfrmPadraoGrid::sbtImprimirClick(TObject*) {}

#pragma once
// The suite's standard grid screen TfrmPadraoGrid (module Frmpadrgrid, library frm).
//
// Layout (definition ":/forms/TfrmPadraoGrid.kfm" in suite/frm):
//
//   panMenu (alTop)          button bar: the seven flat buttons, lblCodTela on the right
//   pgcPadrao (alClient)     tab tshPadrao > panDbgPadrao > scbFolhaDados > dbgPadrao
//   panNavigator (alBottom)  dbnPadrao and the record caption dbtPadrao
//   dtsPadrao, msgPadrao     data source of the grid, navigator and caption; message table
//   pmnPadrao                popup menu: one item per button, holding the shortcuts
//
// Buttons, menu items and shortcuts (the menu item holds the shortcut; it works anywhere
// inside the screen and triggers the same handler as the button):
//
//   action                  button        menu item     shortcut   handler
//   insert action           sbtIncluir    mniIncluir    Ins        sbtIncluirClick
//   record action 0: edit   sbtAlterar    mniAlterar    F2         sbtAlterarClick
//   record action 1: delete sbtExcluir    mniExcluir    Ctrl+Del   sbtExcluirClick
//   record action 2: prior  sbtAnterior   mniAnterior   Ctrl+Up    sbtAnteriorClick
//   record action 3: next   sbtProximo    mniProximo    Ctrl+Down  sbtProximoClick
//   confirm (posts)         sbtConfirmar  mniConfirmar  F10        sbtConfirmarClick
//   cancel                  sbtCancelar   mniCancelar   Esc        sbtCancelarClick
//   verify                  sbtVerificar  mniVerificar  F5         sbtVerificarClick
//   print                   sbtImprimir   mniImprimir   Ctrl+P     sbtImprimirClick
//
// The four record actions act on the current row and are exactly the ones that are of no
// use while a row is being edited; confirm and cancel are kept apart from them because
// they are the way out of editing. Delete asks the message "Excl" of msgPadrao first.
//
// State of the buttons (dtsPadraoStateChange; the menu items follow their button):
//
//   dtsPadrao's dataset        insert   record actions   confirm, cancel
//   none or closed             off      off              off
//   browse, no rows            on       off              off
//   browse, with rows          on       on               off
//   edit or insert             off      off              on
//
// Insert and edit/delete are also off on a read-only dataset. Verify and print are not
// touched by the state. Closing the screen hides it (OnClose gives caHide), so that the
// instance stays usable for the next show.
//
// A derived screen replaces any handler by declaring one of the same name in its
// DeclareForm (after calling TfrmPadraoGrid::DeclareForm) and may call the ancestor's
// explicitly: TfrmPadraoGrid::sbtConfirmarClick(Sender). The handlers are not virtual.

#include <array>

#include "classlib/core/comctrls.h"
#include "classlib/core/extctrls.h"
#include "classlib/core/forms.h"
#include "classlib/core/menus.h"
#include "classlib/core/stdctrls.h"
#include "classlib/data/datasource.h"
#include "suite/qdl/buttonflat.h"
#include "suite/qdl/qdl_msg.h"

class TDBGrid;
class TDBNavigator;
class TDBText;

class TfrmPadraoGrid : public TForm {
  KVR_COMPONENT(TfrmPadraoGrid)

 public:
  explicit TfrmPadraoGrid(TComponent* AOwner = nullptr);

  TLabel* lblCodTela = nullptr;
  TPanel* panMenu = nullptr;
  TButtonFlat* sbtIncluir = nullptr;
  TButtonFlat* sbtAlterar = nullptr;
  TButtonFlat* sbtExcluir = nullptr;
  TButtonFlat* sbtAnterior = nullptr;
  TButtonFlat* sbtProximo = nullptr;
  TButtonFlat* sbtConfirmar = nullptr;
  TButtonFlat* sbtCancelar = nullptr;
  TButtonFlat* sbtVerificar = nullptr;
  TButtonFlat* sbtImprimir = nullptr;
  TPopupMenu* pmnPadrao = nullptr;
  TMenuItem* mniIncluir = nullptr;
  TMenuItem* mniAlterar = nullptr;
  TMenuItem* mniExcluir = nullptr;
  TMenuItem* mniAnterior = nullptr;
  TMenuItem* mniProximo = nullptr;
  TMenuItem* mniConfirmar = nullptr;
  TMenuItem* mniCancelar = nullptr;
  TMenuItem* mniVerificar = nullptr;
  TMenuItem* mniImprimir = nullptr;
  TPageControl* pgcPadrao = nullptr;
  TTabSheet* tshPadrao = nullptr;
  TPanel* panDbgPadrao = nullptr;
  TScrollBox* scbFolhaDados = nullptr;
  TDBGrid* dbgPadrao = nullptr;
  TPanel* panNavigator = nullptr;
  TDBNavigator* dbnPadrao = nullptr;
  TDBText* dbtPadrao = nullptr;  // the record caption
  TDataSource* dtsPadrao = nullptr;
  Qdl_msg::TMessages* msgPadrao = nullptr;

  // The insert action and the four record actions (0 edit, 1 delete, 2 prior, 3 next),
  // each with its menu item.
  static constexpr int RecordActionCount = 4;
  TButtonFlat* InsertAction() const { return sbtIncluir; }
  TMenuItem* InsertMenuItem() const { return mniIncluir; }
  TButtonFlat* RecordAction(int index) const;
  TMenuItem* RecordMenuItem(int index) const;
  TDBText* RecordCaption() const { return dbtPadrao; }
  // dtsPadrao's dataset; nullptr when none.
  TDataSet* DataSetPadrao() const;

  // Handlers bound by name in the definition.
  void FormCreate(TObject* Sender);  // sets the buttons for the dataset's state
  void FormClose(TObject* Sender, TCloseAction& Action);  // hides
  void dtsPadraoStateChange(TObject* Sender);
  void sbtIncluirClick(TObject* Sender);    // inserts into dtsPadrao's dataset
  void sbtAlterarClick(TObject* Sender);    // edits the current row
  void sbtExcluirClick(TObject* Sender);    // deletes it once the user confirms "Excl"
  void sbtAnteriorClick(TObject* Sender);   // moves to the prior row
  void sbtProximoClick(TObject* Sender);    // moves to the next row
  void sbtConfirmarClick(TObject* Sender);  // posts the pending row
  void sbtCancelarClick(TObject* Sender);   // cancels it
  void sbtVerificarClick(TObject* Sender);  // posts or cancels a pending row, redisplays
  void sbtImprimirClick(TObject* Sender);   // nothing here: screens that print replace it

  void Loaded() override;

 protected:
  void DeclareForm(TFormDeclaration& d) override;

 private:
  // Sets a button and its menu item together.
  static void setAction(TButtonFlat* button, TMenuItem* item, bool enabled);
};

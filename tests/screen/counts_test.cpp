// Loading, entry modes, the row rules and the saves, against a scripted server: answers the
// real server would not give (odd status texts, refusals, closures on chosen dates), and
// every call the screen makes, with its values, read back.
#include <QSignalSpy>

#include "classlib/data/clientdataset.h"
#include "classlib/db/dbctrls.h"
#include "suite/qdl/quadrel.h"
#include "tests/screen/screenfixture.h"

namespace {

using namespace Pkt;

const QDate kDia(2026, 5, 12);

// Opens the screen against a scripted server. On sets the answer to a method, Calls and Methods
// give back the requests received, and Forget clears that record while the scripted answers stay.
// The lookups answer with one client, one service and one diet whatever is asked. Saves and
// closure requests succeed without a script, so a test scripts them only to get a refusal or a
// closure.
class Counts : public ScreenFixture {
 protected:
  void SetUp() override {
    // The selected client is of type F with the registration number 123.
    srv_.On("GetPesqCliente", ScriptReply::Ok(Packet(
        ClienteFields(), {QJsonArray{"F123", "F", "123", "Clínica São Lucas", "São Lucas"}})));
    srv_.On("GetPesqServ",
            ScriptReply::Ok(Packet(ServFields(), {QJsonArray{"00001", "Refeições de pacientes"}})));
    srv_.On("GetDieta", ScriptReply::Ok(Packet(DietaFields(), {QJsonArray{"0001", "Dieta geral"}})));
    Open(srv_.Port());
  }

  // The server's answer is a pair, the rows and a status text. Leaving the status out gives the
  // case in which date mode fills in zeros when the filter panel is left.
  void Efetivos(const Rows& rows, const QString& status = QString()) {
    srv_.On("GetEfetData", ScriptReply::Ok(QJsonArray{Packet(EfetFields(), rows), status}));
  }
  // Sets the end of the latest closure. Stored rows on that day are locked, while the day after is
  // open.
  void Apuracao(const QDate& fim) {
    srv_.On("GetMaiorApur",
            ScriptReply::Ok(Packet(DateFields("DTFIMAPURAC"), {QJsonArray{Iso(fim)}})));
  }
  // Rows of diet 0001 on these dates with these counts, as diet mode loads them.
  static Rows DietRows(const std::vector<std::pair<QDate, QJsonValue>>& rows) {
    // A default QJsonValue as the count makes a row whose count is null.
    Rows out;
    for (const auto& [d, qt] : rows) out.push_back(EfetRow("0001", d, qt, "F123"));
    return out;
  }

  // Types the short codes, which the screen completes: 123 becomes F123 and 1 becomes 00001 in
  // later requests. It leaves the focus on the mode box, where both load helpers start their
  // keystrokes.
  void FillClientAndService() {
    Fill(s()->medCdCliente, "123");
    Fill(s()->medCdServico, "1");
    ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
    ASSERT_TRUE(s()->cbbEfetivos->hasFocus());
  }
  // Date mode: the date typed, then Tab out of the filter into the grid.
  void LoadDateMode(const QDate& d = kDia) {
    FillClientAndService();
    Tab();
    Type(d.toString("ddMMyyyy"));
    Tab();
  }
  // Down switches the mode box from date to diet, Tab goes to the diet code, and the last Tab
  // leaves the filter panel, which validates the code as 0001 and loads its dates.
  void LoadDietMode() {
    FillClientAndService();
    Key(Qt::Key_Down);
    Tab();
    Type("1");
    Tab();
  }
  TDBGrid* DietGrid() const { return s()->dbgEfetDiet; }
  // Finds the column by its field, so the tests do not depend on the column order. An unknown
  // field leaves the selection as it was.
  void Select(TDBGrid* grid, const QString& field) {
    for (int c = 0; c < grid->Columns().Count(); ++c)
      if (grid->Columns()[c]->FieldName() == field) grid->SetSelectedIndex(c);
  }
  double Count() const { return s()->cdsEfetDataQTCOMEFATPAH->AsFloat(); }
  QDate RowDate() const { return QDateFromDateTime(s()->cdsEfetDataDTEFETFATPAH->AsDateTime()); }
  // The values of the one row of a saved delta, by field name.
  static QJsonObject DeltaRow(const TScriptedServer::Call& save, QJsonArray* original = nullptr) {
    const QJsonObject packet = save.params.at(0).toObject().value("packet").toObject();
    const QJsonArray fields = packet.value("fields").toArray();
    const QJsonArray rows = packet.value("rows").toArray();
    // With no row, or more than one, the result is empty, so the caller's expectations fail
    // instead of reading the wrong row.
    if (rows.size() != 1) return {};
    const QJsonObject row = rows.at(0).toObject();
    QJsonObject out{{"state", row.value("state")}};
    // A row that carries no current values is read from its original ones.
    const QJsonArray values = row.value(row.contains("values") ? "values" : "original").toArray();
    for (int i = 0; i < fields.size(); ++i)
      out.insert(fields.at(i).toObject().value("name").toString(), values.at(i));
    // The original values stay a plain array in field order, so callers have to index them by
    // position rather than by name.
    if (original) *original = row.value("original").toArray();
    return out;
  }

  TScriptedServer srv_;
};

// --- loading -------------------------------------------------------------------------------

TEST_F(Counts, TheDateModeStatusDecidesOnTheLoadFromThePanelAndFromVerify) {
  // The four counts are positive, zero, null and negative. Three of them are not above zero, which
  // is where the three saves of a fill come from.
  const Rows rows = {EfetRow("0001", kDia, 5, "F123"), EfetRow("0002", kDia, 0, "F123"),
                           EfetRow("0003", kDia, QJsonValue(), "F123"),
                           EfetRow("0004", kDia, -2, "F123")};
  struct Case {
    const char* status;
    bool loads;
    QString message;  // of a refusal
  };
  // Only an empty, blank or exact "N" status loads. Any other text is looked up as a message key
  // just as it came, so "n" and "N " are refused and quoted in the not-found sentence, trailing
  // space included.
  const Case cases[] = {
      {"", true, {}},
      {"   ", true, {}},
      {"N", true, {}},
      {"n", false, "Mensagem 'n' não encontrada."},
      {"N ", false, "Mensagem 'N ' não encontrada."},
      {"Dt_Fat_n_cad", false,
       "Data de faturamento já foi apurada e não possui registro de efetivos."},
      {"Data_apu", false, "Data de faturamento já apurada."},
      {"Chave_desconhecida", false, "Mensagem 'Chave_desconhecida' não encontrada."},
  };
  FillClientAndService();
  Tab();
  Type(kDia.toString("ddMMyyyy"));
  for (const bool verify : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(verify ? "verify, " : "panel exit, ") + "status '" + c.status + "'");
      // Puts the focus back in the date edit so that Tab is a real exit from the panel in each
      // case. The filter itself was typed once and is kept throughout.
      s()->depDataFatu->SetFocus();
      ASSERT_TRUE(s()->depDataFatu->Focused());
      // A verify leaves the focus in the filter and its counts open. They are closed here so that
      // a refused case can be seen to open nothing.
      if (s()->cdsEfetData->Active()) s()->cdsEfetData->Close();
      ui_->Clear();
      srv_.Forget();
      Efetivos(rows, c.status);
      if (verify)
        Key(Qt::Key_F5);
      else
        Tab();
      EXPECT_EQ(Showavi::Depth(), 0);
      const auto loads = srv_.Calls("GetEfetData");
      ASSERT_EQ(loads.size(), 1u);
      // Date mode is marked by "S" in the sixth value and an empty diet in the fifth. Diet mode
      // sends a diet code and "N" instead.
      EXPECT_EQ(loads[0].params.at(5).toString(), "S");
      EXPECT_EQ(loads[0].params.at(4).toString(), "");
      if (!c.loads) {
        EXPECT_EQ(Messages(), QStringList{c.message});
        EXPECT_FALSE(s()->cdsEfetData->Active());
        EXPECT_TRUE(s()->depDataFatu->Focused());
        continue;
      }
      EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
      ASSERT_EQ(s()->cdsEfetData->RecordCount(), 4);
      // Only the panel's exit fills in zeros, and only for an empty (or blank) status.
      const bool fills = !verify && QString(c.status).trimmed().isEmpty();
      EXPECT_EQ(srv_.Calls("SetEfeCliFatPah").size(), fills ? 3u : 0u);
      // Record numbers start at 1, so record 4 is the row loaded with -2 and record 3 the one
      // loaded with null. Without a fill both keep what the server sent.
      s()->cdsEfetData->SetRecNo(4);
      EXPECT_EQ(Count(), fills ? 0.0 : -2.0);
      s()->cdsEfetData->SetRecNo(3);
      EXPECT_EQ(s()->cdsEfetDataQTCOMEFATPAH->IsNull(), !fills);
    }
  }
}

TEST_F(Counts, TheZeroFillSavesEachNonPositiveCountOnItsOwnAndRepaintsOnce) {
  Efetivos({EfetRow("0001", kDia, 5, "F123"), EfetRow("0002", kDia, 0, "F123"),
            EfetRow("0003", kDia, QJsonValue(), "F123"), EfetRow("0004", kDia, -2, "F123")});
  FillClientAndService();
  Tab();
  Type(kDia.toString("ddMMyyyy"));
  srv_.Forget();
  // Either signal makes the view repaint, so the two counts are added up later. The spies start
  // after the filter is typed and see only what the load causes.
  QSignalSpy resets(s()->dbgPadrao->model(), &QAbstractItemModel::modelReset);
  QSignalSpy changes(s()->dbgPadrao->model(), &QAbstractItemModel::dataChanged);
  Tab();
  ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  EXPECT_TRUE(s()->dbgPadrao->hasFocus());

  // The filter validated again, one load, then a closure request and a save per edited row.
  EXPECT_EQ(srv_.Methods(),
            (QStringList{"GetPesqCliente", "GetPesqServ", "GetEfetData", "GetMaiorApur",
                         "SetEfeCliFatPah", "GetMaiorApur", "SetEfeCliFatPah", "GetMaiorApur",
                         "SetEfeCliFatPah"}));
  const auto saves = srv_.Calls("SetEfeCliFatPah");
  const char* diets[] = {"0002", "0003", "0004"};
  // The row that already held 0 is saved too, although its value does not change. The original
  // values have to reach the server as they were read, with null kept apart from 0.
  const QJsonValue originals[] = {0, QJsonValue(), -2};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(diets[i]);
    QJsonArray original;
    const QJsonObject row = DeltaRow(saves[i], &original);
    EXPECT_EQ(row.value("state").toString(), "modified");
    EXPECT_EQ(row.value("CDDIETPAD").toString(), diets[i]);
    EXPECT_EQ(row.value("QTCOMEFATPAH"), QJsonValue(0));
    EXPECT_EQ(original.at(9), originals[i]);
  }
  // The pass visits the rows one by one but must end on the first, with nothing pending and the
  // grid connected again.
  EXPECT_EQ(s()->cdsEfetData->RecNo(), 1);
  EXPECT_EQ(s()->cdsEfetData->ChangeCount(), 0);
  EXPECT_FALSE(s()->cdsEfetData->ControlsDisabled());
  const QStringList shown = {"5,000", "0,000", "0,000", "0,000"};
  for (int r = 0; r < 4; ++r) EXPECT_EQ(s()->dbgPadrao->CellText(r, 2), shown[r]);

  // The edits of the pass repaint nothing of their own: a load with nothing to fill
  // repaints the grid as often.
  const qsizetype withFill = resets.size() + changes.size();
  Key(Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(s()->depDataFatu->Focused()) << (FocusedControl() ? FocusedControl()->Name().toStdString() : "none") << " " << (Focused()? Focused()->metaObject()->className() : "") << " " << (Focused()? Focused()->objectName().toStdString() : "");
  // All four counts are above zero, so this load edits nothing and gives the number of repaints to
  // compare with.
  Efetivos({EfetRow("0001", kDia, 5, "F123"), EfetRow("0002", kDia, 1, "F123"),
            EfetRow("0003", kDia, 2, "F123"), EfetRow("0004", kDia, 3, "F123")});
  // Going back to the filter closed the counts, which signals as well, so the spies are emptied
  // after that step and just before the load.
  resets.clear();
  changes.clear();
  Tab();
  EXPECT_EQ(resets.size() + changes.size(), withFill);
}

TEST_F(Counts, AClosureRefusalStopsTheZeroFillOnItsRow) {
  // The closure ends on the very date of the rows, so the edit of row 1 is refused before anything
  // is saved. The single message and the record number 1 show that the pass did not go on to row
  // 2.
  Apuracao(kDia);
  Efetivos({EfetRow("0001", kDia, 0, "F123"), EfetRow("0002", kDia, 0, "F123")});
  LoadDateMode();
  EXPECT_EQ(Messages(), QStringList{"Data de faturamento já apurada."});
  EXPECT_TRUE(srv_.Calls("SetEfeCliFatPah").empty());
  EXPECT_EQ(Showavi::Depth(), 0);
  ASSERT_TRUE(s()->cdsEfetData->Active());
  // The controls have to be connected again even when the pass breaks off, or the grid would stop
  // following the dataset.
  EXPECT_FALSE(s()->cdsEfetData->ControlsDisabled());
  EXPECT_EQ(s()->cdsEfetData->State(), dsBrowse);
  EXPECT_EQ(s()->cdsEfetData->RecNo(), 1);
  EXPECT_EQ(s()->dbgPadrao->CurrentRow(), 0);
  // The refused exit keeps the focus in the filter.
  EXPECT_TRUE(s()->depDataFatu->Focused());
}

TEST_F(Counts, AFailedLoadLeavesTheCountsAsTheyWereAndHidesTheIndicator) {
  // One failure is a refusal with the server's own text, the other an error with a code. The
  // screen must treat both alike: one message, no open counts, no indicator left up and the focus
  // still in the date edit.
  const ScriptReply failures[] = {ScriptReply::Refused("Serviço indisponível."),
                                  ScriptReply::Error(-32602, "Parâmetro inválido.")};
  FillClientAndService();
  Tab();
  Type(kDia.toString("ddMMyyyy"));
  for (const ScriptReply& failure : failures) {
    ui_->Clear();
    srv_.On("GetEfetData", failure);
    Tab();
    EXPECT_EQ(Messages().size(), 1);
    EXPECT_FALSE(s()->cdsEfetData->Active());
    EXPECT_EQ(Showavi::Depth(), 0);
    EXPECT_TRUE(s()->depDataFatu->Focused());
  }
}

TEST_F(Counts, DietModeSendsTheDietAndNIgnoringTheStatus) {
  // In date mode this status would refuse the load. The rows are sent with the later date first,
  // so the first record shows whether the screen sorts them.
  Efetivos(DietRows({{QDate(2026, 5, 4), 3}, {QDate(2026, 5, 2), 7}}), "Data_apu");
  LoadDietMode();
  ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  const auto loads = srv_.Calls("GetEfetData");
  ASSERT_EQ(loads.size(), 1u);
  // The fourth value is a date although diet mode asks the user for none. The dates of the rows
  // play no part in the request.
  EXPECT_EQ(loads[0].params,
            (QJsonArray{"0001", "00001", "F123", JsonDate(QDate(2026, 12, 18)), "0001", "N"}));
  EXPECT_TRUE(DietGrid()->hasFocus());
  EXPECT_TRUE(DietGrid()->isVisible());
  EXPECT_FALSE(s()->dbgPadrao->isVisible());
  ASSERT_EQ(s()->cdsEfetData->RecordCount(), 2);
  EXPECT_EQ(RowDate(), QDate(2026, 5, 2));  // date order
  EXPECT_EQ(DietGrid()->CellText(0, 1), "sábado");
  EXPECT_EQ(s()->RecordCaption()->DataField(), "DTEFETFATPAH");
  // No zero fill in diet mode.
  EXPECT_TRUE(srv_.Calls("SetEfeCliFatPah").empty());
}

// --- modes and screen state ----------------------------------------------------------------

TEST_F(Counts, TheButtonsAndTheFilterFollowTheCountsState) {
  Efetivos({EfetRow("0001", kDia, 5, "F123"), EfetRow("0002", kDia, 6, "F123")});
  // Checks each record action together with its menu item, since the two must be switched on and
  // off as a pair.
  const auto recordActions = [this](bool on) {
    for (int i = 0; i < TfrmPadraoGrid::RecordActionCount; ++i) {
      EXPECT_EQ(s()->RecordAction(i)->Enabled(), on) << i;
      EXPECT_EQ(s()->RecordMenuItem(i)->Enabled(), on) << i;
    }
  };
  LoadDateMode();
  ASSERT_TRUE(s()->dbgPadrao->hasFocus());
  // Browse with rows: the record actions on, the filter on, no insert in date mode.
  recordActions(true);
  EXPECT_FALSE(s()->InsertAction()->Enabled());
  EXPECT_FALSE(s()->InsertMenuItem()->Enabled());
  EXPECT_TRUE(s()->medCdFilial->Enabled());

  // Editing: the whole filter off, the record actions off.
  Select(s()->dbgPadrao, "QTCOMEFATPAH");
  // Typing into the count column is what starts the edit; no separate command is needed.
  Type("9");
  ASSERT_EQ(s()->cdsEfetData->State(), dsEdit);
  recordActions(false);
  for (TControl* c : std::initializer_list<TControl*>{
           s()->medCdFilial, s()->medCdCliente, s()->medCdServico, s()->cbbEfetivos,
           s()->depDataFatu, s()->lblDataFatu, s()->medCdDieta, s()->btpDieta, s()->btpCliente})
    EXPECT_FALSE(c->Enabled()) << c->Name().toStdString();
  EXPECT_TRUE(s()->sbtConfirmar->Enabled());

  // Cancel: back to browse, the row as it was, everything on again.
  Click(s()->sbtCancelar);
  EXPECT_EQ(s()->cdsEfetData->State(), dsBrowse);
  // The typed 9 is dropped and the loaded 5 is back.
  EXPECT_EQ(Count(), 5.0);
  recordActions(true);
  EXPECT_TRUE(s()->medCdFilial->Enabled());
  EXPECT_TRUE(s()->depDataFatu->Enabled());
  EXPECT_FALSE(s()->edtNmFilial->Enabled());  // the name boxes stay off

  // Insert in date mode, by any means: nothing happens, nothing is shown.
  Key(Qt::Key_Insert);
  Click(s()->sbtIncluir);
  EXPECT_EQ(s()->cdsEfetData->State(), dsBrowse);
  EXPECT_EQ(s()->cdsEfetData->RecordCount(), 2);
  EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();

  // Leaving the grid area closes the counts: the actions go off, the grid is empty.
  Key(Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_TRUE(s()->depDataFatu->Focused());
  EXPECT_FALSE(s()->cdsEfetData->Active());
  EXPECT_EQ(s()->dbgPadrao->model()->rowCount(), 0);
  recordActions(false);
}

TEST_F(Counts, TheModeSwitchSwapsPagesGridsAndFields) {
  s()->cbbEfetivos->SetFocus();
  Key(Qt::Key_Down);
  EXPECT_EQ(s()->nbkFiltro->PageIndex(), 1);
  // Visibility is asked relative to the screen, so the answer tells what the mode switch set. The
  // hidden grid must be disabled as well as invisible.
  EXPECT_TRUE(s()->dbgEfetDiet->isVisibleTo(s()) && s()->dbgEfetDiet->Enabled());
  EXPECT_FALSE(s()->dbgPadrao->isVisibleTo(s()) || s()->dbgPadrao->Enabled());
  // Each mode hides the fields that its filter already fixes: the date in date mode, the diet's
  // code and description in diet mode.
  EXPECT_TRUE(s()->cdsEfetDataDTEFETFATPAH->Visible);
  EXPECT_FALSE(s()->cdsEfetDataCDDIETPAD->Visible || s()->cdsEfetDataDSDIETPAD->Visible);
  Key(Qt::Key_Up);
  EXPECT_EQ(s()->nbkFiltro->PageIndex(), 0);
  EXPECT_TRUE(s()->dbgPadrao->isVisibleTo(s()) && s()->dbgPadrao->Enabled());
  EXPECT_FALSE(s()->dbgEfetDiet->isVisibleTo(s()) || s()->dbgEfetDiet->Enabled());
  EXPECT_FALSE(s()->cdsEfetDataDTEFETFATPAH->Visible);
  EXPECT_TRUE(s()->cdsEfetDataCDDIETPAD->Visible && s()->cdsEfetDataDSDIETPAD->Visible);
}

TEST_F(Counts, AfterALoadTheModeSwitchShowsTheSameRowsInTheOtherGrid) {
  Efetivos({EfetRow("0001", kDia, 5, "F123"), EfetRow("0002", kDia, 6, "F123")});
  FillClientAndService();
  Key(Qt::Key_F5);  // verify loads while the focus stays in the filter
  ASSERT_EQ(s()->cdsEfetData->RecordCount(), 2);
  // The record is cleared after the load, so a request caused by the mode switch alone would show
  // up.
  srv_.Forget();
  Key(Qt::Key_Down);
  ASSERT_EQ(s()->nbkFiltro->PageIndex(), 1);
  // Neither reloaded nor closed: the diet grid shows the date-mode rows until the next load.
  EXPECT_TRUE(srv_.Calls().empty());
  EXPECT_EQ(s()->dbgEfetDiet->model()->rowCount(), 2);
  EXPECT_EQ(s()->dbgEfetDiet->CellText(0, 0), DateToStr(DateTimeFromQDate(kDia)));
  EXPECT_EQ(s()->dbgEfetDiet->CellText(1, 2), "6,000");
}

TEST_F(Counts, APickThatChangesTheFilterTakesTheCountsOfTheOldChoiceAway) {
  Efetivos(DietRows({{QDate(2026, 5, 2), 7}}));
  LoadDietMode();
  ASSERT_TRUE(DietGrid()->hasFocus());
  // Picking the diet the grid already shows keeps its rows.
  srv_.On("GetDieta", ScriptReply::Ok(Packet(DietaFields(), {QJsonArray{"0001", "Dieta geral"},
                                                             QJsonArray{"0002", "Dieta branda"}})));
  // The answer is the index of the row to pick, 0 for diet 0001 and 1 for diet 0002. It has to be
  // queued before the click, because the modal dialog is answered during it.
  ui_->ModalAnswers.push_back(0);
  Click(s()->btpDieta);
  EXPECT_TRUE(s()->cdsEfetData->Active());
  // Another diet: the rows were the old diet's, and a post would move them to the new one.
  ui_->ModalAnswers.push_back(1);
  Click(s()->btpDieta);
  EXPECT_EQ(s()->medCdDieta->Text(), "0002");
  EXPECT_FALSE(s()->cdsEfetData->Active());
  EXPECT_EQ(DietGrid()->model()->rowCount(), 0);
  for (int i = 0; i < TfrmPadraoGrid::RecordActionCount; ++i) EXPECT_FALSE(s()->RecordAction(i)->Enabled());
  EXPECT_TRUE(srv_.Calls("SetEfeCliFatPah").empty());
  EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
}

TEST_F(Counts, PickingTheClientAlreadySelectedKeepsTheCounts) {
  Efetivos(DietRows({{QDate(2026, 5, 2), 7}}));
  LoadDietMode();
  ASSERT_TRUE(DietGrid()->hasFocus());
  srv_.On("GetPesqCliente", ScriptReply::Ok(Packet(
      ClienteFields(), {QJsonArray{"F123", "F", "123", "Clínica São Lucas", "São Lucas"},
                        QJsonArray{"J11222333000181", "J", "11222333000181",
                                   "Hospital Santa Clara S.A.", "Santa Clara"}})));
  ui_->ModalAnswers.push_back(0);
  Click(s()->btpCliente);
  EXPECT_TRUE(s()->cdsEfetData->Active());
  EXPECT_EQ(DietGrid()->model()->rowCount(), 1);
  EXPECT_EQ(s()->cdsPesqClienteCDCLIENTE->AsString(), "F123");
  ui_->ModalAnswers.push_back(1);
  Click(s()->btpCliente);
  EXPECT_EQ(s()->cdsPesqClienteCDCLIENTE->AsString(), "J11222333000181");
  EXPECT_FALSE(s()->cdsEfetData->Active());
  EXPECT_TRUE(srv_.Calls("SetEfeCliFatPah").empty());
  EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
}

// --- new rows ------------------------------------------------------------------------------

TEST_F(Counts, ANewRowTakesTheLaterOfTheProcessingDateAndTheDayAfterTheLatest) {
  // The latest recorded date is 10 May, so the earliest proposal is 11 May. Processing dates of 5
  // and 10 May both give 11 May, while 20 May is later and wins. With no latest row, or one whose
  // date is null, the processing date is taken as it is.
  const QDate maio10(2026, 5, 10);
  struct Case {
    const char* name;
    Rows latest;  // rows of GetMaiorData
    QDate processing;
    QDate expected;
  };
  const Case cases[] = {
      {"none recorded", {}, QDate(2026, 5, 5), QDate(2026, 5, 5)},
      {"processing before the latest", {QJsonArray{Iso(maio10)}}, QDate(2026, 5, 5),
       QDate(2026, 5, 11)},
      {"processing on the latest", {QJsonArray{Iso(maio10)}}, maio10, QDate(2026, 5, 11)},
      {"processing after the latest", {QJsonArray{Iso(maio10)}}, QDate(2026, 5, 20),
       QDate(2026, 5, 20)},
      {"the latest without a date", {QJsonArray{QJsonValue()}}, QDate(2026, 5, 5),
       QDate(2026, 5, 5)},
  };
  Efetivos(DietRows({{QDate(2026, 5, 2), 7}}));
  LoadDietMode();
  ASSERT_TRUE(DietGrid()->hasFocus());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The processing date is read when the row is inserted, so it can change between cases without
    // opening the screen again.
    settings_->SetDataProc(c.processing);
    srv_.On("GetMaiorData", ScriptReply::Ok(Packet(DateFields("DTEFETFATPAH"), c.latest)));
    srv_.Forget();
    Key(Qt::Key_Insert);
    ASSERT_EQ(s()->cdsEfetData->State(), dsInsert);
    EXPECT_EQ(RowDate(), c.expected);
    EXPECT_EQ(DietGrid()->SelectedField()->FieldName, "DTEFETFATPAH");
    const auto asked = srv_.Calls("GetMaiorData");
    ASSERT_EQ(asked.size(), 1u);
    // The client comes before the service here, whereas GetEfetData takes the service first.
    EXPECT_EQ(asked[0].params, (QJsonArray{"0001", "F123", "00001", "0001"}));
    EXPECT_EQ(Showavi::Depth(), 0);
    // Cancelling takes the new row away, so the next case starts from browse state with the same
    // rows.
    Key(Qt::Key_Escape);
    ASSERT_EQ(s()->cdsEfetData->State(), dsBrowse);
  }
  EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
}

TEST_F(Counts, AFailedLatestDateLeavesTheNewRowWithoutADate) {
  Efetivos(DietRows({{QDate(2026, 5, 2), 7}}));
  LoadDietMode();
  // Scripted after the load, so the failure hits the request that the insert makes. The row is
  // still created, but its date stays null instead of falling back to the processing date.
  srv_.On("GetMaiorData", ScriptReply::Refused("Falha no banco de dados do servidor de aplicação; tente novamente."));
  Key(Qt::Key_Insert);
  EXPECT_EQ(Messages(), QStringList{"Falha no banco de dados do servidor de aplicação; tente novamente."});
  EXPECT_EQ(Showavi::Depth(), 0);
  ASSERT_EQ(s()->cdsEfetData->State(), dsInsert);
  EXPECT_TRUE(s()->cdsEfetDataDTEFETFATPAH->IsNull());
  // Leaving the date column, confirming: the row has no date.
  for (const Qt::Key k : {Qt::Key_Tab, Qt::Key_F10}) {
    // Cleared for each key, so each way out is shown to give exactly one message of its own.
    ui_->Clear();
    Key(k);
    EXPECT_EQ(Messages(), QStringList{"Data de faturamento deve ser informada"});
  }
  EXPECT_EQ(s()->cdsEfetData->State(), dsInsert);
  EXPECT_EQ(DietGrid()->SelectedField()->FieldName, "DTEFETFATPAH");
  EXPECT_TRUE(srv_.Calls("SetEfeCliFatPah").empty());
}

// --- the closure lock, the closure end on 31 March -------------------------------------------

class Closure : public Counts {
 protected:
  // The closure and the rows are scripted after the base class has opened the screen and before
  // the load that fetches them. One row lies on the closure end and one on the day after. The rows
  // are in date order, so the locked row of 31 March is the current one when a test starts.
  void SetUp() override {
    Counts::SetUp();
    Apuracao(kMarco31);
    Efetivos(DietRows({{kMarco31, 8}, {QDate(2026, 4, 1), 9}}));
    LoadDietMode();
    ASSERT_TRUE(DietGrid()->hasFocus());
    ASSERT_EQ(s()->cdsEfetData->RecordCount(), 2);
  }
  // A new row dated `d`, typed into the date column.
  void NewRow(const QDate& d) {
    // Insert selects the date column, so the digits go straight into the date. Nothing checks them
    // until the column or the row is left, which the tests do themselves.
    Key(Qt::Key_Insert);
    ASSERT_EQ(s()->cdsEfetData->State(), dsInsert);
    Type(d.toString("ddMMyyyy"));
  }
  const QDate kMarco31{2026, 3, 31};
};

TEST_F(Closure, ARowOnTheClosureEndCanBeNeitherEditedNorDeleted) {
  Select(DietGrid(), "QTCOMEFATPAH");
  Type("5");
  EXPECT_EQ(Messages(), QStringList{"Data de faturamento já apurada."});
  EXPECT_EQ(s()->cdsEfetData->State(), dsBrowse);
  EXPECT_EQ(Count(), 8.0);

  ui_->Clear();
  Key(Qt::Key_Delete, Qt::ControlModifier);  // asks first, then the lock refuses
  // The question asked before deleting is recorded as a message too, so the refusal is the last
  // one and not the only one.
  EXPECT_EQ(Messages().back(), "Data de faturamento já apurada.");
  EXPECT_EQ(s()->cdsEfetData->RecordCount(), 2);
  EXPECT_TRUE(srv_.Calls("SetEfeCliFatPah").empty());

  // The day after is open.
  ui_->Clear();
  Key(Qt::Key_Down);
  // Moving down keeps the count column selected, so the key reaches the count of 1 April.
  Type("5");
  EXPECT_EQ(s()->cdsEfetData->State(), dsEdit);
  EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
}

// The screen refuses the closure end itself, as the lock of edits and the server's do: the
// clerk types no count that the server would throw away.
TEST_F(Closure, ANewRowOnOrBeforeTheClosureEndIsRefusedAtTheColumnExitTheConfirmAndThePost) {
  for (const QDate& d : {kMarco31, QDate(2026, 3, 30)}) {
    SCOPED_TRACE(d.toString(Qt::ISODate).toStdString());
    NewRow(d);
    struct Way {
      const char* name;
      Qt::Key key;
    };
    for (const Way w : {Way{"column exit", Qt::Key_Tab}, Way{"confirm", Qt::Key_F10},
                        Way{"post by leaving the row", Qt::Key_Down}}) {
      SCOPED_TRACE(w.name);
      ui_->Clear();
      Key(w.key);
      EXPECT_EQ(Messages(), QStringList{"Data de faturamento já apurada."});
      EXPECT_EQ(s()->cdsEfetData->State(), dsInsert);
      EXPECT_EQ(DietGrid()->SelectedField()->FieldName, "DTEFETFATPAH");
      EXPECT_EQ(RowDate(), d);
    }
    Key(Qt::Key_Escape);
    ASSERT_EQ(s()->cdsEfetData->State(), dsBrowse);
  }
  EXPECT_TRUE(srv_.Calls("SetEfeCliFatPah").empty());
  // The day after passes.
  ui_->Clear();
  NewRow(kMarco31.addDays(2));
  Key(Qt::Key_Tab);
  EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  EXPECT_EQ(DietGrid()->SelectedField()->FieldName, "DIASEMANA");
}

// An edited row's date is the one it was read with: the server, which finds the row itself
// among the recorded dates, is not asked, and the row is saved from its date column too.
TEST_F(Closure, AnEditedRowIsSavedWithItsDateColumnSelected) {
  const QDate abril1(2026, 4, 1);
  srv_.On("GetDadosValidacoes", ScriptReply::Ok(Packet(
      AuxFields(), {QJsonArray{"0001", "F123", "0001", "Dieta geral", "00001", Iso(abril1),
                               QJsonValue(), QJsonValue(), 9, "Quarta"}})));
  Key(Qt::Key_Down);
  ASSERT_EQ(RowDate(), abril1);
  for (const Qt::Key post : {Qt::Key_F10, Qt::Key_Up}) {
    SCOPED_TRACE(post == Qt::Key_F10 ? "confirm" : "leaving the row");
    Select(DietGrid(), "QTCOMEFATPAH");
    Type(post == Qt::Key_F10 ? "15" : "16");
    Select(DietGrid(), "DTEFETFATPAH");
    srv_.Forget();
    Key(post);
    EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
    EXPECT_EQ(srv_.Methods(), QStringList{"SetEfeCliFatPah"});
    EXPECT_EQ(s()->cdsEfetData->State(), dsBrowse);
    if (post == Qt::Key_Up) Key(Qt::Key_Down);
  }
  EXPECT_EQ(Count(), 16.0);
}

TEST_F(Closure, ADateAlreadyRecordedIsRefused) {
  // The validation request returning a row means that the date is taken. 2 April is not among the
  // loaded rows, so the refusal rests on the server's answer and not on a search of the grid.
  srv_.On("GetDadosValidacoes", ScriptReply::Ok(Packet(
      AuxFields(), {QJsonArray{"0001", "F123", "0001", "Dieta geral", "00001", Iso(QDate(2026, 4, 2)),
                               QJsonValue(), QJsonValue(), 3, "Quinta"}})));
  NewRow(QDate(2026, 4, 2));
  srv_.Forget();
  Key(Qt::Key_Tab);
  EXPECT_EQ(Messages(), QStringList{"Data de faturamento já cadastrada."});
  const auto asked = srv_.Calls("GetDadosValidacoes");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].params,
            (QJsonArray{"0001", "00001", "F123", JsonDate(QDate(2026, 4, 2)), "0001"}));
}

TEST_F(Closure, TheDateColumnTakesKeysOnlyInANewRow) {
  // Goes to 1 April, which is open, so the closure lock cannot be what keeps the key out of the
  // date column.
  Key(Qt::Key_Down);
  Select(DietGrid(), "DTEFETFATPAH");
  srv_.Forget();
  Type("1");
  EXPECT_EQ(s()->cdsEfetData->State(), dsBrowse);
  EXPECT_EQ(DietGrid()->InplaceEditor(), nullptr);
  EXPECT_TRUE(srv_.Calls().empty());

  // In the count column the first key starts the edit (its lock asks once), every key of
  // the edit asks again.
  Select(DietGrid(), "QTCOMEFATPAH");
  Type("12");
  EXPECT_EQ(s()->cdsEfetData->State(), dsEdit);
  // Two characters make two requests: the 1 asks once as it starts the edit, and the 2 asks again.
  EXPECT_EQ(srv_.Methods(), (QStringList{"GetMaiorApur", "GetMaiorApur"}));
  ASSERT_NE(DietGrid()->InplaceEditor(), nullptr);
  EXPECT_EQ(DietGrid()->InplaceEditor()->text(), "12");
  // In an edited row the date column stays shut.
  Select(DietGrid(), "DTEFETFATPAH");
  Type("5");
  EXPECT_EQ(RowDate(), QDate(2026, 4, 1));
}

// --- row completion and saving -------------------------------------------------------------

TEST_F(Counts, APostedRowTakesTheFilterCodesAndNoNegativeCount) {
  Efetivos(DietRows({{QDate(2026, 5, 2), 7}}));
  LoadDietMode();
  struct Case {
    const char* typed;
    double stored;
  };
  // Negative, zero and empty counts are all stored as 0, while 0,001 is above zero and is kept.
  // Each case edits the value left by the one before, and posting 0 over 0 still sends a save.
  for (const Case c : {Case{"-3", 0}, Case{"0", 0}, Case{"", 0}, Case{"0,001", 0.001}}) {
    SCOPED_TRACE(c.typed);
    srv_.Forget();
    Select(DietGrid(), "QTCOMEFATPAH");
    // Typing replaces the cell's text; nothing typed is a character rubbed out.
    if (*c.typed) {
      Type(c.typed);
    } else {
      // Typing a digit and rubbing it out leaves an edited but empty cell, which a mere selection
      // of the column would not.
      Type("1");
      Key(Qt::Key_Backspace);
    }
    Key(Qt::Key_F10);
    EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
    const auto saves = srv_.Calls("SetEfeCliFatPah");
    ASSERT_EQ(saves.size(), 1u);
    const QJsonObject row = DeltaRow(saves[0]);
    EXPECT_EQ(row.value("QTCOMEFATPAH").toDouble(), c.stored);
    EXPECT_EQ(row.value("CDFILIAL").toString(), "0001");
    EXPECT_EQ(row.value("CDCLIENTE").toString(), "F123");
    EXPECT_EQ(row.value("CDDIETPAD").toString(), "0001");
    EXPECT_EQ(row.value("CDSERVFILI").toString(), "00001");
    EXPECT_EQ(Count(), c.stored);
  }
}

TEST_F(Counts, ARefusedSaveIsUndoneAndAnEarlierSaveStays) {
  Efetivos(DietRows({{QDate(2026, 5, 2), 7}, {QDate(2026, 5, 3), 8}}));
  LoadDietMode();
  Select(DietGrid(), "QTCOMEFATPAH");
  Type("17");
  Key(Qt::Key_Down);  // saved
  ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  const QString other = "Os efetivos foram alterados por outro usuário depois de lidos: linha 1.";
  // From here on saves are refused, whereas the 17 above was accepted.
  srv_.On("SetEfeCliFatPah", ScriptReply::Refused(other));
  Type("18");
  Key(Qt::Key_Up);  // refused: the second row shows what the server holds
  EXPECT_EQ(Messages(), QStringList{other});
  EXPECT_EQ(s()->cdsEfetData->ChangeCount(), 0);
  s()->cdsEfetData->First();
  // Undoing the refused change must reach only that change: row 1 keeps the accepted 17 and row 2
  // goes back from 18 to the loaded 8.
  EXPECT_EQ(Count(), 17.0);
  s()->cdsEfetData->Next();
  EXPECT_EQ(Count(), 8.0);

  // A refused delete brings the row back.
  ui_->Clear();
  // Goes to the last row, 3 May, so that the date check below can tell whether the row came back
  // in its place.
  Key(Qt::Key_End, Qt::ControlModifier);
  Key(Qt::Key_Delete, Qt::ControlModifier);
  EXPECT_EQ(Messages().back(), other);
  EXPECT_EQ(s()->cdsEfetData->RecordCount(), 2);
  EXPECT_EQ(RowDate(), QDate(2026, 5, 3));
  EXPECT_EQ(Showavi::Depth(), 0);

  // Entering edit state sends nothing.
  srv_.Forget();
  Type("1");
  // Starting an edit asks for the closure date and saves nothing; the save waits for the post.
  EXPECT_EQ(srv_.Methods(), QStringList{"GetMaiorApur"});
}

TEST_F(Counts, NothingTypedIsLostOnTheWayOutOfTheGrid) {
  Efetivos(DietRows({{QDate(2026, 5, 2), 7}}));
  LoadDietMode();
  // Verify while a count is being typed saves it before the reload.
  Select(DietGrid(), "QTCOMEFATPAH");
  Type("21");
  srv_.Forget();
  Key(Qt::Key_F5);
  // The order matters: the reload replaces the rows, so a count still being typed would be lost if
  // it were not saved first.
  EXPECT_EQ(srv_.Methods(), (QStringList{"SetEfeCliFatPah", "GetEfetData"}));
  ASSERT_EQ(srv_.Calls("SetEfeCliFatPah").size(), 1u);
  // The count is read from the request, because the scripted reload still answers with 7 and the
  // screen cannot show the saved 21.
  EXPECT_EQ(DeltaRow(srv_.Calls("SetEfeCliFatPah")[0]).value("QTCOMEFATPAH").toDouble(), 21.0);

  // While a row is being typed the filter is shut: Ctrl+Shift+Tab keeps the row in the
  // grid; confirmed, the way back to the filter is open and closes the counts.
  Select(DietGrid(), "QTCOMEFATPAH");
  Type("22");
  // During an edit the filter controls are disabled, so there is nothing outside the grid that
  // could take the focus.
  Key(Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_TRUE(DietGrid()->Focused());
  EXPECT_EQ(s()->cdsEfetData->State(), dsEdit);
  Key(Qt::Key_F10);
  Key(Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_TRUE(s()->medCdDieta->Focused());
  EXPECT_FALSE(s()->cdsEfetData->Active());
  // Leaving the grid closes the counts, so the confirmed 22 can be checked only in the last save
  // sent.
  EXPECT_EQ(DeltaRow(srv_.Calls("SetEfeCliFatPah").back()).value("QTCOMEFATPAH").toDouble(), 22.0);
  EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
}

}  // namespace

namespace {

using namespace Pkt;

const QDate kDiaFalha(2026, 5, 12);

// --- the closure end as the server answers it ----------------------------------------------

// The closure end is read from the first row of GetMaiorApur's answer, asked for the branch
// and the selected client; a row dated on it or before it can no longer be edited.
TEST_F(Counts, TheClosureEndIsAskedForTheBranchAndClientAndReadFromItsAnswer) {
  struct Case {
    const char* name;
    Rows answer;
    bool refused;
  };
  const Case cases[] = {
      {"no closure", {}, false},
      {"a closure without a date", {QJsonArray{QJsonValue()}}, false},
      {"the day before", {QJsonArray{Iso(kDiaFalha.addDays(-1))}}, false},
      {"on the row's date", {QJsonArray{Iso(kDiaFalha)}}, true},
      {"after it, the first row read", {QJsonArray{Iso(kDiaFalha.addDays(1))},
                                        QJsonArray{Iso(kDiaFalha.addDays(-30))}}, true},
  };
  Efetivos({EfetRow("0001", kDiaFalha, 5, "F123")}, "N");
  LoadDateMode(kDiaFalha);
  ASSERT_TRUE(s()->dbgPadrao->hasFocus());
  Select(s()->dbgPadrao, "QTCOMEFATPAH");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui_->Clear();
    srv_.Forget();
    srv_.On("GetMaiorApur", ScriptReply::Ok(Packet(DateFields("DTFIMAPURAC"), c.answer)));
    Type("8");
    const auto asked = srv_.Calls("GetMaiorApur");
    ASSERT_FALSE(asked.empty());
    for (const auto& call : asked) EXPECT_EQ(call.params, (QJsonArray{"0001", "F123"}));
    EXPECT_EQ(s()->cdsEfetData->State(), c.refused ? dsBrowse : dsEdit);
    EXPECT_EQ(Messages(), c.refused ? QStringList{"Data de faturamento já apurada."} : QStringList{});
    if (!c.refused) {
      Key(Qt::Key_Escape);
    }
    EXPECT_EQ(Count(), 5.0);
  }
}

// --- the connection cut, the server down ---------------------------------------------------

class EntryFailures;

struct FailureCase {
  const char* name;
  const char* method;
  bool down;                          // the server is gone (else the connection is cut)
  void (EntryFailures::*before)();    // the screen brought to the call
  void (EntryFailures::*call)();      // the clerk's key that makes it
  void (EntryFailures::*after)();     // what the screen keeps
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class EntryFailures : public Counts, public ::testing::WithParamInterface<FailureCase> {
 public:
  const QDate kNovo{2026, 5, 20};
  // Date mode, counts 5 and 6 loaded as sent.
  void DateRows() {
    Efetivos({EfetRow("0001", kDiaFalha, 5, "F123"), EfetRow("0002", kDiaFalha, 6, "F123")}, "N");
    LoadDateMode(kDiaFalha);
    ASSERT_TRUE(s()->dbgPadrao->hasFocus());
    Select(s()->dbgPadrao, "QTCOMEFATPAH");
  }
  void DietRowsLoaded() {
    Efetivos(DietRows({{QDate(2026, 5, 2), 7}}));
    LoadDietMode();
    ASSERT_TRUE(DietGrid()->hasFocus());
  }
  void FilterOnly() { FillClientAndService(); }
  void NewRowDated() {
    DietRowsLoaded();
    Key(Qt::Key_Insert);
    ASSERT_EQ(s()->cdsEfetData->State(), dsInsert);
    Type(kNovo.toString("ddMMyyyy"));
  }
  void CountTyped() {
    DietRowsLoaded();
    Select(DietGrid(), "QTCOMEFATPAH");
    Type("17");
    ASSERT_EQ(s()->cdsEfetData->State(), dsEdit);
  }

  void Verify() { Key(Qt::Key_F5); }
  void TypeCount() { Type("9"); }
  void LeaveDateColumn() { Key(Qt::Key_Tab); }
  void InsertRow() { Key(Qt::Key_Insert); }
  void Confirm() { Key(Qt::Key_F10); }

  void NothingLoaded() {
    EXPECT_FALSE(s()->cdsEfetData->Active());
    EXPECT_EQ(s()->dbgPadrao->model()->rowCount(), 0);
    EXPECT_TRUE(s()->cbbEfetivos->hasFocus());
  }
  void RowsAsLoaded() {
    EXPECT_EQ(s()->cdsEfetData->State(), dsBrowse);
    EXPECT_EQ(s()->dbgPadrao->CellText(0, 2), "5,000");
    EXPECT_EQ(s()->dbgPadrao->CellText(1, 2), "6,000");
    EXPECT_EQ(s()->dbgPadrao->InplaceEditor(), nullptr);
  }
  void NewRowKeepsItsDate() {
    EXPECT_EQ(s()->cdsEfetData->State(), dsInsert);
    EXPECT_EQ(RowDate(), kNovo);
    EXPECT_EQ(DietGrid()->SelectedField()->FieldName, "DTEFETFATPAH");
  }
  void NewRowWithoutDate() {
    EXPECT_EQ(s()->cdsEfetData->State(), dsInsert);
    EXPECT_TRUE(s()->cdsEfetDataDTEFETFATPAH->IsNull());
  }
  // The typed count is undone, and the message says so: the grid shows what the server holds.
  void CountAsStored() {
    EXPECT_EQ(s()->cdsEfetData->State(), dsBrowse);
    EXPECT_EQ(s()->cdsEfetData->ChangeCount(), 0);
    EXPECT_EQ(Count(), 7.0);
    EXPECT_EQ(DietGrid()->CellText(0, 2), "7,000");
  }
};

using F = EntryFailures;
const FailureCase kFailures[] = {
    {"LoadCut", "GetEfetData", false, &F::FilterOnly, &F::Verify, &F::NothingLoaded},
    {"LoadDown", "GetEfetData", true, &F::FilterOnly, &F::Verify, &F::NothingLoaded},
    {"ClosureCut", "GetMaiorApur", false, &F::DateRows, &F::TypeCount, &F::RowsAsLoaded},
    {"ClosureDown", "GetMaiorApur", true, &F::DateRows, &F::TypeCount, &F::RowsAsLoaded},
    {"RecordedDatesCut", "GetDadosValidacoes", false, &F::NewRowDated, &F::LeaveDateColumn,
     &F::NewRowKeepsItsDate},
    {"RecordedDatesDown", "GetDadosValidacoes", true, &F::NewRowDated, &F::LeaveDateColumn,
     &F::NewRowKeepsItsDate},
    {"LatestDateCut", "GetMaiorData", false, &F::DietRowsLoaded, &F::InsertRow,
     &F::NewRowWithoutDate},
    {"LatestDateDown", "GetMaiorData", true, &F::DietRowsLoaded, &F::InsertRow,
     &F::NewRowWithoutDate},
    {"SaveCut", "SetEfeCliFatPah", false, &F::CountTyped, &F::Confirm, &F::CountAsStored},
    {"SaveDown", "SetEfeCliFatPah", true, &F::CountTyped, &F::Confirm, &F::CountAsStored},
};

TEST_P(EntryFailures, AreShownWithTheIndicatorHiddenAndTheRowsAsTheServerHoldsThem) {
  const FailureCase& c = GetParam();
  (this->*c.before)();
  ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  srv_.Forget();
  if (c.down)
    srv_.Stop();
  else
    srv_.On(c.method, ScriptReply::Close());
  (this->*c.call)();
  ASSERT_EQ(Messages().size(), 1) << Messages().join('\n').toStdString();
  const QString endpoint = QStringLiteral("127.0.0.1:%1").arg(srv_.Port());
  // A save whose answer is lost is asked for again under its key, twice more; when none
  // comes the message says its outcome is not known.
  const bool save = c.method == QLatin1String("SetEfeCliFatPah");
  const QString unknown = QStringLiteral("Não se sabe se a chamada %1 foi feita: ").arg(c.method);
  if (c.down) {
    // The cut is seen when the request is written or when the answer is awaited.
    EXPECT_TRUE(Message().startsWith("Não foi possível conectar ao servidor de aplicação em " +
                                     endpoint) ||
                Message().contains(QStringLiteral("foi perdida durante a chamada %1").arg(c.method)) ||
                (save && Message().startsWith(unknown)))
        << Message().toStdString();
  } else {
    const QString lost = QStringLiteral("A conexão com o servidor de aplicação em %1 foi perdida "
                                        "durante a chamada %2 (conexão encerrada pelo servidor).")
                             .arg(endpoint, c.method);
    if (save) {
      EXPECT_EQ(srv_.Methods(), QStringList(3, c.method));
      const auto calls = srv_.Calls(c.method);
      ASSERT_EQ(calls.size(), 3u);
      EXPECT_EQ(calls[1].params, calls[0].params);
      EXPECT_EQ(Message(), unknown + lost + " Consulte os dados de novo antes de repeti-la.");
    } else {
      EXPECT_EQ(srv_.Methods(), QStringList{c.method});
      EXPECT_EQ(Message(), lost);
    }
  }
  EXPECT_EQ(Showavi::Depth(), 0);
  EXPECT_FALSE(TBusyWatch::Now().shown);
  EXPECT_FALSE(s()->cdsEfetData->ControlsDisabled());
  (this->*c.after)();
}

INSTANTIATE_TEST_SUITE_P(Counts, EntryFailures, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a zero fill stopped in the middle -----------------------------------------------------

TEST_F(Counts, ASaveRefusedInTheMiddleOfTheZeroFillStopsItOnThatRow) {
  const QString refusal =
      QStringLiteral("Os efetivos foram alterados por outro usuário depois de lidos: linha 1.");
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "connection cut" : "refused");
    if (!s()->cdsEfetData->Active()) {
      FillClientAndService();
      Tab();
      Type(kDiaFalha.toString("ddMMyyyy"));
    }
    // A failed pass leaves the focus in the filter with the rows loaded.
    ASSERT_TRUE(s()->depDataFatu->Focused());
    s()->cdsEfetData->Close();
    ui_->Clear();
    srv_.Forget();
    Efetivos({EfetRow("0001", kDiaFalha, -1, "F123"), EfetRow("0002", kDiaFalha, QJsonValue(), "F123"),
              EfetRow("0003", kDiaFalha, -2, "F123"), EfetRow("0004", kDiaFalha, -3, "F123")});
    int saves = 0;
    srv_.On("SetEfeCliFatPah", [&saves, cut, refusal](const QJsonArray&) {
      if (++saves == 1) return ScriptReply::Ok(QJsonValue());
      return cut ? ScriptReply::Close() : ScriptReply::Refused(refusal);
    });
    Tab();
    ASSERT_EQ(Messages().size(), 1);
    if (!cut) {
      EXPECT_EQ(Message(), refusal);
    }
    // A cut save is asked for again under its key, twice more.
    EXPECT_EQ(srv_.Calls("SetEfeCliFatPah").size(), cut ? 4u : 2u);
    EXPECT_EQ(Showavi::Depth(), 0);
    EXPECT_FALSE(s()->cdsEfetData->ControlsDisabled());
    ASSERT_TRUE(s()->cdsEfetData->Active());
    EXPECT_EQ(s()->cdsEfetData->State(), dsBrowse);
    EXPECT_EQ(s()->cdsEfetData->ChangeCount(), 0);
    // The cursor on the refused row, which shows what the server holds.
    EXPECT_EQ(s()->cdsEfetData->RecNo(), 2);
    EXPECT_TRUE(s()->cdsEfetDataQTCOMEFATPAH->IsNull());
    EXPECT_EQ(s()->dbgPadrao->CurrentRow(), 1);
    // The row before stays saved, those after keep their loaded counts.
    const QStringList shown = {"0,000", "", "-2,000", "-3,000"};
    for (int r = 0; r < 4; ++r) EXPECT_EQ(s()->dbgPadrao->CellText(r, 2), shown[r]) << r;
    EXPECT_EQ(DeltaRow(srv_.Calls("SetEfeCliFatPah")[0]).value("CDDIETPAD").toString(), "0001");
    srv_.On("SetEfeCliFatPah", ScriptReply::Ok(QJsonValue()));
  }
}

// --- what the clerk sees during the calls of the entry -------------------------------------

TEST_F(Counts, TheSaveShowsTheTransferPictureOverTheMainWindowAndTheDefaultDateItsText) {
  Efetivos(DietRows({{QDate(2026, 5, 2), 7}}));
  LoadDietMode();
  srv_.Forget();
  Key(Qt::Key_Insert);
  const auto latest = srv_.Calls("GetMaiorData");
  ASSERT_EQ(latest.size(), 1u);
  const TBusySeen atLatest = latest[0].busy;
  EXPECT_TRUE(atLatest.shown);
  EXPECT_EQ(atLatest.kind, 6);
  EXPECT_EQ(atLatest.text, "Verificando efetivos para faturamento (Data)...");
  EXPECT_EQ(atLatest.spoken, atLatest.text);
  EXPECT_TRUE(atLatest.inScreen);
  Key(Qt::Key_Tab);
  Key(Qt::Key_Tab);
  Type("3");
  Key(Qt::Key_F10);
  ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  const auto saves = srv_.Calls("SetEfeCliFatPah");
  ASSERT_EQ(saves.size(), 1u);
  const TBusySeen atSave = saves[0].busy;
  EXPECT_TRUE(atSave.shown);
  EXPECT_EQ(atSave.kind, 1);
  EXPECT_EQ(atSave.text, "Aguarde...");
  EXPECT_TRUE(atSave.inMainWindow);
  EXPECT_FALSE(atSave.inScreen);
  EXPECT_FALSE(TBusyWatch::Now().shown);
}

TEST_F(Counts, VerifyInDietModeWithAnEmptyDietSendsItEmpty) {
  Efetivos(DietRows({{QDate(2026, 5, 2), 7}, {QDate(2026, 5, 3), 0}}));
  FillClientAndService();
  Key(Qt::Key_Down);
  ASSERT_EQ(s()->nbkFiltro->PageIndex(), 1);
  ASSERT_TRUE(s()->medCdDieta->Text().isEmpty());
  srv_.Forget();
  Key(Qt::Key_F5);
  EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  EXPECT_EQ(srv_.Methods(), QStringList{"GetEfetData"});
  const auto loads = srv_.Calls("GetEfetData");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].params.at(4).toString(), "");
  EXPECT_EQ(loads[0].params.at(5).toString(), "N");
  EXPECT_EQ(s()->cdsEfetData->RecordCount(), 2);
  EXPECT_EQ(s()->dbgEfetDiet->CellText(1, 2), "0,000");  // no zero fill, nothing saved
  EXPECT_TRUE(s()->cbbEfetivos->hasFocus());
}

}  // namespace

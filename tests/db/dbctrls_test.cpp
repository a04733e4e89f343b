// The navigator and the record caption on the grid form's dataset.
#include <QToolButton>

#include "tests/db/gridform.h"

namespace {

using NavigatorTest = GridTest;

// Enabled buttons, in the order first, prior, next, last, insert, delete, edit, post,
// cancel, refresh.
QString states(const TDBNavigator* nav) {
  // Builds one character per button, '1' for enabled, by casting 0 to kNavigateBtnCount - 1 to the
  // button type, so a reordering of the enumeration changes the expected strings.
  QString s;
  for (int b = 0; b < kNavigateBtnCount; ++b) s += nav->ButtonEnabled(TNavigateBtn(b)) ? '1' : '0';
  return s;
}

TEST_F(NavigatorTest, ButtonsFollowTheDatasetState) {
  struct Case {
    const char* name;
    std::function<void(TClientDataSet*)> step;
    const char* enabled;
  };
  // The steps build on each other and must stay in this order: "edit" runs on the last row reached
  // before it. Insert and append first cancel the pending change. Insert places the new row before
  // the last one, so next and last are enabled; append places it at the end, so they are not.
  const std::vector<Case> cases = {
      {"first row", [](TClientDataSet* d) { d->First(); }, "0011111001"},
      {"middle row", [](TClientDataSet* d) { d->Next(); }, "1111111001"},
      {"last row", [](TClientDataSet* d) { d->Last(); }, "1100111001"},
      {"edit", [](TClientDataSet* d) { d->Edit(); }, "1100110111"},
      {"insert", [](TClientDataSet* d) { d->Cancel(), d->Insert(); }, "1111110111"},
      {"append", [](TClientDataSet* d) { d->Cancel(), d->Append(); }, "1100110111"},
      {"closed", [](TClientDataSet* d) { d->Close(); }, "0000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.step(cds);
    EXPECT_EQ(states(form->dbnEfet).toStdString(), c.enabled);
  }
}

TEST_F(NavigatorTest, StandardHintsApplyWhereItsOwnListIsEmpty) {
  TDBNavigator* nav = form->dbnEfet;
  const QStringList standard = {"Primeiro", "Anterior", "Próximo", "Último",   "Inserir",
                                "Excluir",  "Editar",   "Gravar",  "Cancelar", "Atualizar"};
  for (int b = 0; b < kNavigateBtnCount; ++b) EXPECT_EQ(nav->Button(TNavigateBtn(b))->toolTip(), standard[b]);
  // The list is shorter than the button set and its second entry is empty. Both an empty entry and
  // a missing one fall back to the standard hint.
  nav->SetHints({"Início", ""});
  EXPECT_EQ(nav->Button(nbFirst)->toolTip(), "Início");
  EXPECT_EQ(nav->Button(nbPrior)->toolTip(), "Anterior");
  EXPECT_EQ(nav->Button(nbNext)->toolTip(), "Próximo");
}

TEST_F(NavigatorTest, ClicksActOnTheDatasetAndShowTheirErrors) {
  TDBNavigator* nav = form->dbnEfet;
  auto click = [&](TNavigateBtn b) { QTest::mouseClick(nav->Button(b), Qt::LeftButton); };
  click(nbNext);
  // RecNo counts from 1 and CurrentRow from 0, so both lines mean the second row.
  EXPECT_EQ(cds->RecNo(), 2);
  EXPECT_EQ(grid->CurrentRow(), 1);

  // The queued answer serves the first question only; the second click falls back to the
  // presenter's own reply.
  ui->Answers.push_back(mrCancel);
  click(nbDelete);
  EXPECT_EQ(cds->RecordCount(), 3);
  click(nbDelete);  // the presenter answers OK
  EXPECT_EQ(cds->RecordCount(), 2);
  EXPECT_EQ(ui->Messages(), QStringList({"Excluir registro?", "Excluir registro?"}));

  ui->Clear();
  // The exception must end up as a message in the presenter and leave the dataset browsing, not
  // escape from the click.
  form->beforeEdit = [] { throw Exception("Data de faturamento já apurada."); };
  click(nbEdit);
  EXPECT_EQ(cds->State(), dsBrowse);
  EXPECT_EQ(ui->Messages(), QStringList{"Data de faturamento já apurada."});

  // Posting from the navigator writes what the grid's cell editor holds.
  form->beforeEdit = nullptr;
  grid->SetSelectedIndex(colCount);
  // The character is still in the cell editor at this point, so Post has to fetch it from there
  // before it saves the row.
  type("6");
  click(nbPost);
  EXPECT_EQ(cds->State(), dsBrowse);
  EXPECT_EQ(form->cdsEfetQTCOMEFATPAH->AsFloat(), 6.0);
}

using RecordCaptionTest = GridTest;

TEST_F(RecordCaptionTest, ShowsTheCurrentRowsFieldAndFollowsItsDataField) {
  TDBText* caption = form->dbtEfet;
  EXPECT_EQ(caption->Caption(), "Branda");
  cds->Next();
  EXPECT_EQ(caption->Caption(), "Pastosa");
  // Changing the field refreshes the caption at once, without a cursor move.
  caption->SetDataField("DTEFETFATPAH");
  EXPECT_EQ(caption->Caption(), DateToStr(D2));
  caption->SetDataField("QTCOMEFATPAH");
  EXPECT_EQ(caption->Caption(), "0.000");
  cds->Edit();
  form->cdsEfetQTCOMEFATPAH->SetAsFloat(3);
  // The caption shows the changed value while the row is still being edited, before Post.
  EXPECT_EQ(caption->Caption(), "3.000");
  cds->Post();

  cds->DisableControls();
  cds->Last();
  // The cursor is on the third row, but the caption keeps the second row's text until controls are
  // enabled again.
  EXPECT_EQ(caption->Caption(), "3.000");
  cds->EnableControls();
  EXPECT_EQ(caption->Caption(), "12.500");
  // A closed dataset has no current row, so the caption must go blank and not keep its last text.
  cds->Close();
  EXPECT_EQ(caption->Caption(), "");
}

}  // namespace

// The data-aware grid under real key and mouse events, inside a shown, active form made
// from a definition.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include "classlib/core/forms.h"
#include "classlib/core/stdctrls.h"
#include "classlib/core/testing/recordingpresenter.h"
#include "classlib/db/dbctrls.h"

namespace {

const char* kGridForm = R"(
object frmGrid: TfrmGrid
  Left = 10
  Top = 10
  Width = 520
  Height = 320
  Caption = 'Grade'
  object edtOutro: TEdit
    Left = 8
    Top = 8
    Width = 100
    Height = 21
    TabOrder = 0
  end
  object dbgEfet: TDBGrid
    Left = 8
    Top = 40
    Width = 493
    Height = 200
    BorderStyle = bsNone
    Color = clInfoBk
    DataSource = dtsEfet
    Options = [dgEditing, dgTitles, dgColumnResize, dgColLines, dgRowLines, dgTabs, dgAlwaysShowSelection, dgConfirmDelete, dgCancelOnExit]
    TabOrder = 1
    TitleFont.Height = -11
    TitleFont.Name = 'MS Sans Serif'
    TitleFont.Style = []
    OnColExit = dbgEfetColExit
    OnKeyPress = dbgEfetKeyPress
    Columns = <
      item
        FieldName = 'DTEFETFATPAH'
      end
      item
        FieldName = 'DIASEMANA'
        ReadOnly = True
      end
      item
        FieldName = 'QTCOMEFATPAH'
      end>
  end
  object dbnEfet: TDBNavigator
    Left = 8
    Top = 250
    Width = 240
    Height = 25
    DataSource = dtsEfet
  end
  object dbtEfet: TDBText
    Left = 260
    Top = 255
    Width = 200
    Height = 13
    DataSource = dtsEfet
    DataField = 'DSDIETPAD'
  end
  object cdsEfet: TClientDataSet
    BeforeEdit = cdsEfetBeforeEdit
    object cdsEfetCDDIETPAD: TStringField
      FieldName = 'CDDIETPAD'
      Size = 4
    end
    object cdsEfetDSDIETPAD: TStringField
      FieldName = 'DSDIETPAD'
      Size = 30
    end
    object cdsEfetDTEFETFATPAH: TDateTimeField
      DisplayLabel = 'Data Faturamento'
      FieldName = 'DTEFETFATPAH'
      EditMask = '!99/99/9999;1;_'
    end
    object cdsEfetDIASEMANA: TStringField
      DisplayLabel = 'Dia da Semana'
      FieldName = 'DIASEMANA'
      Size = 20
      OnGetText = cdsEfetDIASEMANAGetText
    end
    object cdsEfetQTCOMEFATPAH: TFloatField
      DisplayLabel = 'Comensais Faturados'
      FieldName = 'QTCOMEFATPAH'
      DisplayFormat = '#,##0.000'
    end
  end
  object dtsEfet: TDataSource
    DataSet = cdsEfet
  end
end
)";

class TfrmGrid : public TForm {
  KVR_COMPONENT(TfrmGrid)
 public:
  using TForm::TForm;
  TEdit* edtOutro = nullptr;
  TDBGrid* dbgEfet = nullptr;
  TDBNavigator* dbnEfet = nullptr;
  TDBText* dbtEfet = nullptr;
  TClientDataSet* cdsEfet = nullptr;
  TDataSource* dtsEfet = nullptr;
  TDateTimeField* cdsEfetDTEFETFATPAH = nullptr;
  TFloatField* cdsEfetQTCOMEFATPAH = nullptr;

  // What the tests plug into the bound handlers.
  std::function<void()> colExit, beforeEdit;
  std::function<void(QChar&)> keyPress;
  QString typed;  // every character the key handler saw
  int getTextCalls = 0;

  void dbgEfetColExit(TObject*) {
    if (colExit) colExit();
  }
  void dbgEfetKeyPress(TObject*, QChar& key) {
    typed += key;
    if (keyPress) keyPress(key);
  }
  void cdsEfetBeforeEdit(TDataSet*) {
    if (beforeEdit) beforeEdit();
  }
  // The weekday of the row being read, as the screen's day-of-week column does it.
  void cdsEfetDIASEMANAGetText(TField*, QString& text, bool) {
    ++getTextCalls;
    text = cdsEfetDTEFETFATPAH->IsNull() ? QString()
                                         : QLocale::c().dayName(QDateFromDateTime(cdsEfetDTEFETFATPAH->AsDateTime()).dayOfWeek());
  }

 protected:
  void DeclareForm(TFormDeclaration& d) override {
    TForm::DeclareForm(d);
    d.Member("edtOutro", edtOutro);
    d.Member("dbgEfet", dbgEfet);
    d.Member("dbnEfet", dbnEfet);
    d.Member("dbtEfet", dbtEfet);
    d.Member("cdsEfet", cdsEfet);
    d.Member("dtsEfet", dtsEfet);
    d.Member("cdsEfetDTEFETFATPAH", cdsEfetDTEFETFATPAH);
    d.Member("cdsEfetQTCOMEFATPAH", cdsEfetQTCOMEFATPAH);
    d.Method("dbgEfetColExit", this, &TfrmGrid::dbgEfetColExit);
    d.Method("dbgEfetKeyPress", this, &TfrmGrid::dbgEfetKeyPress);
    d.Method("cdsEfetBeforeEdit", this, &TfrmGrid::cdsEfetBeforeEdit);
    d.Method("cdsEfetDIASEMANAGetText", this, &TfrmGrid::cdsEfetDIASEMANAGetText);
  }
};

const TDateTime D1 = EncodeDate(2026, 12, 14);  // Monday
const TDateTime D2 = EncodeDate(2026, 12, 15);
const TDateTime D3 = EncodeDate(2026, 12, 16);

enum Col { colDate = 0, colDay = 1, colCount = 2 };

class GridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRegionalSettings(QLocale(QLocale::English, QLocale::UnitedStates));
    TFormDefinitions::Register("TfrmGrid", QString::fromUtf8(kGridForm));
    form.reset(CreateForm<TfrmGrid>(nullptr));
    grid = form->dbgEfet;
    cds = form->cdsEfet;
    DataPacket p;
    p.fields = {{"CDDIETPAD", FieldType::String, 4},
                {"DSDIETPAD", FieldType::String, 30},
                {"DTEFETFATPAH", FieldType::DateTime, 0},
                {"DIASEMANA", FieldType::String, 20},
                {"QTCOMEFATPAH", FieldType::Float, 0}};
    p.rows = {{"0001", "Branda", Variant::FromDateTime(D1), Variant::Null(), 5.0},
              {"0002", "Pastosa", Variant::FromDateTime(D2), Variant::Null(), 0.0},
              {"0003", "Líquida", Variant::FromDateTime(D3), Variant::Null(), 12.5}};
    cds->SetData(Variant(p));
    form->Show();
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    grid->SetFocus();
    ASSERT_TRUE(grid->hasFocus());
  }
  void TearDown() override { TFormDefinitions::Unregister("TfrmGrid"); }

  // Keys go where the user's keys would: the open cell editor, else the grid.
  QWidget* target() const {
    return grid->InplaceEditor() ? static_cast<QWidget*>(grid->InplaceEditor()) : grid->viewport();
  }
  void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(target(), k, mods); }
  void type(const QString& text) {
    for (QChar c : text) QTest::keyClick(target(), c.toLatin1());
  }
  double count(int row) {
    TDataSet::RecordScope scope(cds, row);
    return form->cdsEfetQTCOMEFATPAH->AsFloat();
  }

  TPresenterScope<TRecordingPresenter> ui;
  std::unique_ptr<TfrmGrid> form;
  TDBGrid* grid = nullptr;
  TClientDataSet* cds = nullptr;
};

TEST_F(GridTest, ShowsExactlyItsColumnsWithTitlesFromTheFields) {
  form->cdsEfetDTEFETFATPAH->Visible = false;
  grid->LayoutChanged();
  ASSERT_EQ(grid->Columns().Count(), 3);
  ASSERT_EQ(grid->model()->columnCount(), 3);
  const QStringList titles = {"Data Faturamento", "Dia da Semana", "Comensais Faturados"};
  for (int c = 0; c < 3; ++c)
    EXPECT_EQ(grid->model()->headerData(c, Qt::Horizontal).toString(), titles[c]);
  EXPECT_TRUE(grid->horizontalHeader()->isVisible());
  EXPECT_FALSE(grid->verticalHeader()->isVisible());  // no indicator column

  // Without columns of its own a grid shows the visible fields.
  TDBGrid plain(form.get());
  plain.SetParent(form.get());
  plain.SetDataSource(form->dtsEfet);
  QStringList shown;
  for (int c = 0; c < plain.Columns().Count(); ++c) shown << plain.Columns()[c]->FieldName();
  EXPECT_EQ(shown, QStringList({"CDDIETPAD", "DSDIETPAD", "DIASEMANA", "QTCOMEFATPAH"}));
  EXPECT_TRUE(plain.verticalHeader()->isVisible());
}

TEST_F(GridTest, CellsShowDisplayFormatAndTextHandlerWithTheShownRowCurrent) {
  const QStringList counts = {"5.000", "0.000", "12.500"};
  const QStringList days = {"Monday", "Tuesday", "Wednesday"};
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(grid->model()->data(grid->model()->index(r, colCount)).toString(), counts[r]);
    EXPECT_EQ(grid->CellText(r, colDay), days[r]);
    EXPECT_EQ(grid->CellText(r, colDate), DateToStr(r == 0 ? D1 : r == 1 ? D2 : D3));
  }
  EXPECT_EQ(cds->RecNo(), 1);  // reading the rows moved nothing
}

TEST_F(GridTest, TypingStartsAnEditAndLeavingTheRowPostsIt) {
  grid->SetSelectedIndex(colCount);
  type("7");
  EXPECT_EQ(cds->State(), dsEdit);
  ASSERT_NE(grid->InplaceEditor(), nullptr);
  EXPECT_EQ(grid->InplaceEditor()->text(), "7");  // the typed character replaced the text
  type("5");
  EXPECT_EQ(grid->InplaceEditor()->text(), "75");
  key(Qt::Key_Down);
  EXPECT_EQ(cds->State(), dsBrowse);
  EXPECT_EQ(cds->RecNo(), 2);
  EXPECT_EQ(count(0), 75.0);
  EXPECT_EQ(grid->CellText(0, colCount), "75.000");
  EXPECT_EQ(grid->CurrentRow(), 1);
  EXPECT_TRUE(ui->Messages().isEmpty());
}

TEST_F(GridTest, ARefusedEditDropsTheCharacterAndLeavesTheRow) {
  struct Case {
    const char* name;
    std::function<void()> refuse;
    QStringList messages;
  };
  const std::vector<Case> cases = {
      {"message", [] { throw Exception("Data de faturamento já apurada."); },
       {"Data de faturamento já apurada."}},
      {"silent abort", [] { Abort(); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui->Clear();
    form->beforeEdit = c.refuse;
    grid->SetSelectedIndex(colCount);
    type("9");
    EXPECT_EQ(cds->State(), dsBrowse);
    EXPECT_EQ(grid->InplaceEditor(), nullptr);
    EXPECT_EQ(count(0), 5.0);
    EXPECT_EQ(ui->Messages(), c.messages);
  }
}

TEST_F(GridTest, KeyPressSeesEveryCharacterFirstAndNullDiscardsIt) {
  // The screen's rule: a date is typed only into a new row.
  form->keyPress = [this](QChar& k) {
    if (grid->SelectedField() == form->cdsEfetDTEFETFATPAH && cds->State() != dsInsert) k = QChar();
    if (k == 'x') k = QChar();
  };
  grid->SetSelectedIndex(colDate);
  type("1");
  EXPECT_EQ(cds->State(), dsBrowse);  // no edit started
  EXPECT_EQ(grid->InplaceEditor(), nullptr);

  grid->SetSelectedIndex(colCount);
  type("1x2");
  ASSERT_NE(grid->InplaceEditor(), nullptr);
  EXPECT_EQ(grid->InplaceEditor()->text(), "12");
  EXPECT_EQ(form->typed, "11x2");
}

TEST_F(GridTest, InsertEscapeAndDownOnTheLastRow) {
  key(Qt::Key_Insert);
  EXPECT_EQ(cds->State(), dsInsert);
  EXPECT_EQ(cds->RecordCount(), 4);
  EXPECT_EQ(grid->model()->rowCount(), 4);
  key(Qt::Key_Escape);
  EXPECT_EQ(cds->State(), dsBrowse);
  EXPECT_EQ(cds->RecordCount(), 3);
  EXPECT_EQ(grid->model()->rowCount(), 3);

  key(Qt::Key_End, Qt::ControlModifier);
  EXPECT_EQ(cds->RecNo(), 3);
  key(Qt::Key_Down);
  EXPECT_EQ(cds->State(), dsInsert);
  EXPECT_EQ(cds->RecNo(), 4);
  key(Qt::Key_Down);  // an untouched new row adds no other
  EXPECT_EQ(cds->RecordCount(), 4);
  key(Qt::Key_Up);  // and goes away when left
  EXPECT_EQ(cds->State(), dsBrowse);
  EXPECT_EQ(cds->RecordCount(), 3);
  EXPECT_EQ(cds->RecNo(), 3);
}

TEST_F(GridTest, CtrlDeleteAsksTheApplicationsPresenter) {
  struct Case {
    int answer;
    int rowsLeft;
  };
  for (const Case c : {Case{mrCancel, 3}, Case{mrOk, 2}}) {
    ui->Clear();
    ui->Answers.push_back(c.answer);
    key(Qt::Key_Delete, Qt::ControlModifier);
    ASSERT_EQ(ui->Entries.size(), 1u);
    EXPECT_EQ(ui->Entries[0].Text, "Excluir registro?");
    EXPECT_EQ(ui->Entries[0].Type, mtConfirmation);
    EXPECT_EQ(cds->RecordCount(), c.rowsLeft);
  }
}

TEST_F(GridTest, TabMovesColumnsAndARaisingColumnExitKeepsTheColumn) {
  EXPECT_EQ(grid->SelectedIndex(), colDate);
  key(Qt::Key_Tab);
  EXPECT_EQ(grid->SelectedIndex(), colDay);
  EXPECT_EQ(grid->SelectedField()->FieldName, "DIASEMANA");
  form->colExit = [] { throw Exception("Data de faturamento deve ser informada"); };
  key(Qt::Key_Tab);
  EXPECT_EQ(grid->SelectedIndex(), colDay);
  EXPECT_EQ(ui->Messages(), QStringList{"Data de faturamento deve ser informada"});
  EXPECT_TRUE(grid->hasFocus());
}

TEST_F(GridTest, DateCellsEditUnderTheFieldsMaskAndCommitBeforeColumnExit) {
  key(Qt::Key_Insert);
  ASSERT_EQ(grid->SelectedIndex(), colDate);
  TDateTime seenByColExit = -1;
  form->colExit = [&] { seenByColExit = form->cdsEfetDTEFETFATPAH->AsDateTime(); };
  type("12252026");
  ASSERT_NE(grid->InplaceEditor(), nullptr);
  EXPECT_EQ(grid->InplaceEditor()->text(), "12/25/2026");
  key(Qt::Key_Tab);
  EXPECT_EQ(seenByColExit, EncodeDate(2026, 12, 25));
  EXPECT_EQ(grid->SelectedIndex(), colDay);

  // An incomplete date is refused by the field: the message shows, editor and column stay.
  key(Qt::Key_Tab, Qt::ShiftModifier);
  ASSERT_EQ(grid->SelectedIndex(), colDate);
  type("13");
  key(Qt::Key_Tab);
  EXPECT_EQ(ui->Messages().size(), 1);
  EXPECT_EQ(grid->SelectedIndex(), colDate);
  ASSERT_NE(grid->InplaceEditor(), nullptr);
  EXPECT_EQ(grid->InplaceEditor()->text(), "13/__/____");
}

TEST_F(GridTest, ABadNumberShowsAnErrorAndKeepsTheEditorAndTheRow) {
  grid->SetSelectedIndex(colCount);
  type("1..");
  key(Qt::Key_Down);
  EXPECT_EQ(ui->Messages().size(), 1);
  EXPECT_EQ(cds->RecNo(), 1);
  EXPECT_EQ(cds->State(), dsEdit);
  ASSERT_NE(grid->InplaceEditor(), nullptr);
  EXPECT_EQ(grid->InplaceEditor()->text(), "1..");
}

TEST_F(GridTest, ReadOnlyColumnsRefuseEditing) {
  grid->SetSelectedIndex(colDay);
  type("a");
  key(Qt::Key_F2);
  EXPECT_EQ(cds->State(), dsBrowse);
  EXPECT_EQ(grid->InplaceEditor(), nullptr);
}

TEST_F(GridTest, LeavingTheGridCancelsAnUntouchedNewRowOnly) {
  key(Qt::Key_Insert);
  form->edtOutro->SetFocus();
  EXPECT_EQ(cds->State(), dsBrowse);
  EXPECT_EQ(cds->RecordCount(), 3);

  grid->SetFocus();
  grid->SetSelectedIndex(colCount);
  key(Qt::Key_Insert);
  type("4");  // typed, not yet written to the field
  form->edtOutro->SetFocus();
  EXPECT_EQ(cds->State(), dsInsert);
  EXPECT_EQ(cds->RecordCount(), 4);
  EXPECT_EQ(form->cdsEfetQTCOMEFATPAH->AsFloat(), 4.0);
}

TEST_F(GridTest, ClickingARowMakesItCurrentAndPostsThePendingRow) {
  grid->SetSelectedIndex(colCount);
  type("8");
  const QRect cell = grid->visualRect(grid->model()->index(2, colCount));
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
  EXPECT_EQ(cds->RecNo(), 3);
  EXPECT_EQ(cds->State(), dsBrowse);
  EXPECT_EQ(count(0), 8.0);
  // And the grid follows the dataset.
  cds->First();
  EXPECT_EQ(grid->CurrentRow(), 0);
  EXPECT_EQ(grid->currentIndex().row(), 0);
}

TEST_F(GridTest, FocusControlOfAFieldFocusesTheGridOnItsColumn) {
  grid->SetSelectedIndex(colCount);
  form->edtOutro->SetFocus();
  ASSERT_FALSE(grid->hasFocus());
  form->cdsEfetDTEFETFATPAH->FocusControl();
  EXPECT_TRUE(grid->hasFocus());
  EXPECT_EQ(grid->SelectedIndex(), colDate);
  EXPECT_EQ(grid->SelectedField(), form->cdsEfetDTEFETFATPAH);
}

TEST_F(GridTest, FrozenControlsLeaveTheGridAloneUntilEnabledAgain) {
  QSignalSpy refreshes(grid->model(), &QAbstractItemModel::dataChanged);
  cds->DisableControls();
  for (cds->First(); !cds->Eof(); cds->Next()) {
    cds->Edit();
    form->cdsEfetQTCOMEFATPAH->SetAsFloat(1.0);
  }
  cds->First();
  form->getTextCalls = 0;
  grid->viewport()->repaint();
  EXPECT_EQ(grid->CellText(0, colCount), "5.000");
  EXPECT_EQ(grid->CellText(0, colDay), "Monday");
  EXPECT_EQ(form->getTextCalls, 0);
  type("3");  // the grid does not react either
  EXPECT_EQ(cds->State(), dsBrowse);
  EXPECT_EQ(refreshes.count(), 0);

  cds->EnableControls();
  EXPECT_EQ(refreshes.count(), 1);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(grid->CellText(r, colCount), "1.000");
}

}  // namespace

// The data-aware grid under real key and mouse events.
#include <QAction>
#include <QClipboard>
#include <QHeaderView>
#include <QLineEdit>
#include <QPaintEvent>
#include <QSignalSpy>
#include <QStyledItemDelegate>

#include "tests/db/gridform.h"

namespace {

// Columns set up in the grid win over the field's Visible flag: the date stays as a column though
// its field is hidden. The plain grid below has no columns of its own and leaves that field out.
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

// Moving the cursor must repaint two sections of the indicator column, the row left and the row
// entered, and a change of state just the current one.
TEST_F(GridTest, TheRowMarkFollowsTheCurrentRowAndTheRowItLeftIsRepainted) {
  TDBGrid plain(form.get());  // with the indicator column
  plain.SetParent(form.get());
  plain.SetDataSource(form->dtsEfet);
  QAbstractItemModel* m = plain.model();
  QHeaderView* header = plain.verticalHeader();
  const auto marks = [&] {
    QStringList out;
    for (int r = 0; r < m->rowCount(); ++r) out << m->headerData(r, Qt::Vertical).toString();
    return out;
  };
  // The rows of the indicator column painted again.
  struct Painted : QObject {
    // Adds up the regions of all paint events until repainted() empties it, as Qt may deliver the
    // two rows in one event or in several.
    QRegion region;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) region += static_cast<QPaintEvent*>(e)->region();
      return false;
    }
  } painted;
  // Delivers the paints still pending from creating the grid before the filter is installed;
  // otherwise the first check would report all the rows.
  QApplication::processEvents();
  header->viewport()->installEventFilter(&painted);
  const auto repainted = [&] {
    QApplication::processEvents();
    QList<int> rows;
    for (int r = 0; r < m->rowCount(); ++r) {
      const QRect section(0, header->sectionViewportPosition(r), header->width(), header->sectionSize(r));
      // The section is narrowed by one pixel at top and bottom, so that a paint touching just the
      // border with a neighbour doesn't count for that neighbour.
      if (painted.region.intersects(section.adjusted(0, 1, 0, -1))) rows << r;
    }
    painted.region = QRegion();
    return rows;
  };
  EXPECT_EQ(marks(), QStringList({"▶", "", ""}));
  cds->Last();
  EXPECT_EQ(marks(), QStringList({"", "", "▶"}));
  EXPECT_EQ(repainted(), QList<int>({0, 2}));
  cds->Edit();
  EXPECT_EQ(marks(), QStringList({"", "", "I"}));
  EXPECT_EQ(repainted(), QList<int>({2}));
  // Cancel and scroll are checked together: row 2 loses its "I" and row 0 gets the mark, so both
  // are painted again.
  cds->Cancel();
  cds->First();
  EXPECT_EQ(marks(), QStringList({"▶", "", ""}));
  EXPECT_EQ(repainted(), QList<int>({0, 2}));
}

// A screen keeps a second grid beneath the one it shows: the grid on top paints its own
// background, so the one it covers is not painted at every repaint.
TEST_F(GridTest, AGridCoveredByAnotherIsNotPainted) {
  TDBGrid beneath(form.get());
  beneath.SetParent(form.get());
  beneath.SetDataSource(form->dtsEfet);
  TDBGrid onTop(form.get());
  onTop.SetParent(form.get());
  onTop.SetDataSource(form->dtsEfet);
  // Both grids get the same bounds, so the upper one covers the lower completely and nothing of
  // the lower should need painting.
  for (TDBGrid* g : {&beneath, &onTop}) g->SetBounds(8, 40, 300, 150);
  beneath.SetBorderStyle(bsNone);  // its cells reach under the frame of the one on top
  onTop.raise();
  QApplication::processEvents();
  struct Paints : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      count += e->type() == QEvent::Paint;
      return false;
    }
  } paints;
  // Grid and viewport are separate widgets with paint events of their own, so both are watched.
  beneath.installEventFilter(&paints);
  beneath.viewport()->installEventFilter(&paints);
  // Counts the paints of the upper grid. Without it, a repaint that reached neither grid would
  // also give 0 for the lower one and pass.
  Paints shown;
  onTop.viewport()->installEventFilter(&shown);
  form->repaint();
  ASSERT_TRUE(onTop.isVisible());
  ASSERT_TRUE(beneath.isVisible());
  EXPECT_GT(shown.count, 0);
  EXPECT_EQ(paints.count, 0);
}

// The grid draws the texts of its cells itself, from glyphs laid out once: the cells must
// look exactly as the style draws them, aligned left, right and centred, selected or not,
// and with a text too wide for its cell (which the style elides).
TEST_F(GridTest, CellsLookAsTheStyleDrawsThem) {
  // The style's own drawing, adjusted to the grid's rules: a selected cell has the active colours
  // even when the grid lacks the focus, and no focus frame is drawn.
  struct StyleDrawn : QStyledItemDelegate {
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
      QStyleOptionViewItem o(option);
      if (o.state & QStyle::State_Selected) o.state |= QStyle::State_Active;
      o.state &= ~QStyle::State_HasFocus;
      QStyledItemDelegate::paint(p, o, index);
    }
  } styleDrawn;
  // Grid lines are switched off so that the two images differ in nothing but the drawing of the
  // cells.
  grid->SetOptions(grid->Options().Without(dgColLines).Without(dgRowLines));
  grid->Columns()[colDay]->SetAlignment(taCenter);
  grid->setColumnWidth(colDate, 30);  // too narrow for a date
  QAbstractItemDelegate* own = grid->itemDelegate();
  for (const bool focused : {true, false}) {
    SCOPED_TRACE(focused ? "focused" : "not focused");
    focused ? grid->SetFocus() : form->edtOutro->SetFocus();
    const QImage drawn = grid->viewport()->grab().toImage();
    // The same viewport is grabbed twice in the same state, once with each delegate, and compared
    // pixel by pixel. The grid's own delegate must be put back before the next round, and before
    // styleDrawn goes out of scope, since a Qt view doesn't own its delegate.
    grid->setItemDelegate(&styleDrawn);
    const QImage byStyle = grid->viewport()->grab().toImage();
    grid->setItemDelegate(own);
    EXPECT_TRUE(drawn == byStyle);
  }
}

// The texts differ from row to row while RecNo() stays 1: each is worked out with the values of
// the row shown and not with those of the current one.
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

// The first character opens the editor and puts the dataset in dsEdit. Down then writes the text
// to the field, posts the row and moves, in that order, so the 75 ends up in row 0 and not in the
// row entered.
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

// The cell editor takes a typed character before any shortcut of the form, as a line edit
// does, and leaves the others to the form; it paints all of itself, the cell beneath it not.
TEST_F(GridTest, TheCellEditorTakesItsCharactersAndPaintsOnlyItself) {
  int plain = 0, withCtrl = 0;
  QAction seven(form.get()), ctrlSeven(form.get());
  seven.setShortcut(QKeySequence(Qt::Key_7));
  ctrlSeven.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_7));
  QObject::connect(&seven, &QAction::triggered, [&] { ++plain; });
  QObject::connect(&ctrlSeven, &QAction::triggered, [&] { ++withCtrl; });
  form->addAction(&seven);
  form->addAction(&ctrlSeven);
  grid->SetSelectedIndex(colCount);
  type("1");
  ASSERT_NE(grid->InplaceEditor(), nullptr);
  type("7");
  // The keypad modifier is no shortcut modifier to the editor: the digit is typed, making "177"
  // with the two before it. Ctrl+7 types nothing and reaches the form's action.
  key(Qt::Key_7, Qt::KeypadModifier);
  key(Qt::Key_7, Qt::ControlModifier);
  EXPECT_EQ(grid->InplaceEditor()->text(), "177");
  EXPECT_EQ(plain, 0);
  EXPECT_EQ(withCtrl, 1);

  struct Painted : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      count += e->type() == QEvent::Paint;
      return false;
    }
  } beneath;
  // Clears paints still waiting from the typing. The repaint() that follows is immediate, so a
  // paint counted afterwards can come from the editor alone.
  QApplication::processEvents();
  grid->viewport()->installEventFilter(&beneath);
  grid->InplaceEditor()->repaint();
  EXPECT_EQ(beneath.count, 0);
  grid->viewport()->removeEventFilter(&beneath);
  form->removeAction(&seven);
  form->removeAction(&ctrlSeven);
}

// New rows for the same fields: the grid keeps its columns and their widths and shows the
// rows from the first; an open editor goes.
TEST_F(GridTest, AReloadShowsTheNewRowsFromTheFirst) {
  const int columns = grid->Columns().Count();
  grid->setColumnWidth(colDay, 77);
  grid->SetSelectedIndex(colCount);
  cds->Last();
  type("4");
  cds->Cancel();
  ASSERT_EQ(cds->State(), dsBrowse);
  DataPacket p = cds->GetData().AsPacket();
  // Three copies of the last row get diets of their own, and the fourth row gets the date D3 + 1.
  // That makes it sort last, so its 9 is expected in row 3.
  p.rows = {p.rows[2], p.rows[2], p.rows[2], p.rows[1]};
  p.rows[0][0] = "0004";
  p.rows[1][0] = "0005";
  p.rows[2][0] = "0006";
  p.rows[3][4] = 9.0;
  p.rows[3][2] = Variant::FromDateTime(D3 + 1);
  cds->SetData(Variant(p));
  EXPECT_EQ(grid->model()->rowCount(), 4);
  EXPECT_EQ(grid->Columns().Count(), columns);
  EXPECT_EQ(grid->columnWidth(colDay), 77);
  EXPECT_EQ(grid->CurrentRow(), 0);
  EXPECT_EQ(grid->InplaceEditor(), nullptr);
  EXPECT_EQ(grid->CellText(3, colCount), "9.000");
}

// An exception raised before the edit must undo the keystroke completely: no editor, no edit
// state, the old 5 in the row. An ordinary exception shows its message; Abort() stops the edit
// just the same without showing one.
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

// The handler gets the character by reference before an edit starts. Setting it to a null
// character makes the grid ignore the key, so a filtered key in a browsing row doesn't even open
// the editor.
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
  // The form notes characters before they are filtered: the 1 typed on the date, then 1, x and 2,
  // though the editor holds just "12".
  EXPECT_EQ(form->typed, "11x2");
}

// A paste is typed: the key filter sees each character, the mask places them.
TEST_F(GridTest, APasteGoesThroughTheKeyFilterAndTheMaskLikeTyping) {
  form->keyPress = [this](QChar& k) {
    if (grid->SelectedField() == form->cdsEfetDTEFETFATPAH && cds->State() != dsInsert) k = QChar();
    if (k == 'x') k = QChar();
  };
  const auto paste = [this](const QString& text) {
    QApplication::clipboard()->setText(text);
    key(Qt::Key_V, Qt::ControlModifier);
  };
  grid->SetSelectedIndex(colDate);
  paste("12/25/2026");
  EXPECT_EQ(cds->State(), dsBrowse);  // a stored row's date takes nothing
  EXPECT_EQ(grid->InplaceEditor(), nullptr);

  grid->SetSelectedIndex(colCount);
  form->typed.clear();
  // The line break at the end never reaches the key filter, as typed shows, and the x reaches it
  // but is dropped there.
  paste("1x2\n");
  ASSERT_NE(grid->InplaceEditor(), nullptr);
  EXPECT_EQ(grid->InplaceEditor()->text(), "12");
  EXPECT_EQ(form->typed, "1x2");
  key(Qt::Key_Escape);
  key(Qt::Key_Escape);

  key(Qt::Key_Insert);
  ASSERT_EQ(cds->State(), dsInsert);
  grid->SetSelectedIndex(colDate);
  // The letter and the hyphen don't fit the mask and are skipped, and the digits fall into place
  // around its separators. A pasted date may thus have other separators than the mask.
  paste("1a2-25/2026");
  ASSERT_NE(grid->InplaceEditor(), nullptr);
  EXPECT_EQ(grid->InplaceEditor()->text(), "12/25/2026");
}

// Down on the last row appends a row, but not from a new row that is still untouched, or holding
// the key would pile up empty ones. Up cancels that row and stops at row 3; it doesn't go on to
// row 2.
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
  // Cancel comes first because it must leave all three rows for the second round, where mrOk
  // deletes one. The answer is queued before the key, since the question is asked while the key is
  // handled.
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
  // Column exit runs before the selection moves, so an exception from it keeps the column, and the
  // message must not take the focus from the grid.
  form->colExit = [] { throw Exception("Data de faturamento deve ser informada"); };
  key(Qt::Key_Tab);
  EXPECT_EQ(grid->SelectedIndex(), colDay);
  EXPECT_EQ(ui->Messages(), QStringList{"Data de faturamento deve ser informada"});
  EXPECT_TRUE(grid->hasFocus());
}

// Tab alone moves between columns, so Ctrl+Tab is the way out of the grid. Forward and backward
// both end in edtOutro, and with the editor open its text is written to the field first.
TEST_F(GridTest, CtrlTabLeavesTheGridBothWaysFromTheGridAndFromItsEditor) {
  struct Case {
    const char* name;
    Qt::KeyboardModifiers mods;
    bool editing;
  };
  const Case cases[] = {
      {"Ctrl+Tab", Qt::ControlModifier, false},
      {"Ctrl+Shift+Tab", Qt::ControlModifier | Qt::ShiftModifier, false},
      {"Ctrl+Tab with the cell editor open", Qt::ControlModifier, true},
      {"Ctrl+Shift+Tab with the cell editor open", Qt::ControlModifier | Qt::ShiftModifier, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grid->SetFocus();
    grid->SetSelectedIndex(colCount);
    if (c.editing) type("8");
    key(Qt::Key_Tab, c.mods);
    EXPECT_TRUE(form->edtOutro->hasFocus());
    EXPECT_TRUE(form->edtOutro->Focused());
    EXPECT_EQ(grid->SelectedIndex(), colCount);  // no column move on the way out
    if (c.editing) {
      // What was typed is in the row, not lost with the editor.
      EXPECT_EQ(form->cdsEfetQTCOMEFATPAH->AsFloat(), 8.0);
      // Leaving the grid wrote the 8 to the field but left the row in edit; posting it lets the
      // next case start from a browsing dataset.
      cds->Post();
    }
  }
  EXPECT_TRUE(ui->Messages().isEmpty());
}

TEST_F(GridTest, DateCellsEditUnderTheFieldsMaskAndCommitBeforeColumnExit) {
  key(Qt::Key_Insert);
  ASSERT_EQ(grid->SelectedIndex(), colDate);
  // No date the test types gives -1, so the check below proves that the handler ran as well as
  // that it read the new value.
  TDateTime seenByColExit = -1;
  form->colExit = [&] { seenByColExit = form->cdsEfetDTEFETFATPAH->AsDateTime(); };
  type("12252026");
  ASSERT_NE(grid->InplaceEditor(), nullptr);
  EXPECT_EQ(grid->InplaceEditor()->text(), "12/25/2026");
  // The editor's text goes to the field before column exit runs, so a handler that checks the date
  // sees the one just typed and not the empty field of the new row.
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

// Text that can't be converted stops the move at its first step. The cursor stays on row 1, still
// in edit, and the editor keeps "1.." so that it can be corrected.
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

// Typing and F2 are two ways into the editor, and a read-only column has to block both without
// starting an edit.
TEST_F(GridTest, ReadOnlyColumnsRefuseEditing) {
  grid->SetSelectedIndex(colDay);
  type("a");
  key(Qt::Key_F2);
  EXPECT_EQ(cds->State(), dsBrowse);
  EXPECT_EQ(grid->InplaceEditor(), nullptr);
}

// Losing the focus cancels a new row in which nothing was entered. One with typed text is kept:
// the 4 goes to the field, and the row stays in dsInsert without being posted.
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
  // Model rows count from 0 and RecNo() from 1, so a click on row 2 gives record 3. The pending 8
  // is posted to the row left behind on the way.
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
  EXPECT_EQ(cds->RecNo(), 3);
  EXPECT_EQ(cds->State(), dsBrowse);
  EXPECT_EQ(count(0), 8.0);
  // And the grid follows the dataset.
  cds->First();
  EXPECT_EQ(grid->CurrentRow(), 0);
  EXPECT_EQ(grid->currentIndex().row(), 0);
}

// The request goes from the field through its links to the grid, which selects the column of that
// field as well as taking the focus.
TEST_F(GridTest, FocusControlOfAFieldFocusesTheGridOnItsColumn) {
  grid->SetSelectedIndex(colCount);
  form->edtOutro->SetFocus();
  ASSERT_FALSE(grid->hasFocus());
  form->cdsEfetDTEFETFATPAH->FocusControl();
  EXPECT_TRUE(grid->hasFocus());
  EXPECT_EQ(grid->SelectedIndex(), colDate);
  EXPECT_EQ(grid->SelectedField(), form->cdsEfetDTEFETFATPAH);
}

// While controls are disabled the grid shows the texts it already has. The loop stores 1.0 in all
// rows, yet a repaint still gives "5.000" and never calls the text handler; reading the dataset
// then could show a row from the middle of the loop.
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
  // One refresh covers the changes of all three rows, however many posts there were.
  EXPECT_EQ(refreshes.count(), 1);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(grid->CellText(r, colCount), "1.000");
}

TEST_F(GridTest, TheSelectionIsDrawnWithoutFocusOnlyWithItsOption) {
  const QRect cell = grid->visualRect(grid->model()->index(0, colDate));
  // A pixel near the top right corner shows the background, which is highlighted or not, without a
  // letter in the way.
  const QPoint corner(cell.right() - 3, cell.top() + 3);  // clear of the text
  auto shownColor = [&] { return grid->viewport()->grab().toImage().pixelColor(corner); };
  // The colour of the active group is expected without the focus too, so the selection must not
  // fade to the inactive one. Without dgAlwaysShowSelection it disappears until the grid has the
  // focus again.
  const QColor highlight = grid->palette().color(QPalette::Active, QPalette::Highlight);
  form->edtOutro->SetFocus();
  ASSERT_FALSE(grid->hasFocus());
  EXPECT_EQ(shownColor(), highlight);
  grid->SetOptions(grid->Options().Without(dgAlwaysShowSelection));
  EXPECT_NE(shownColor(), highlight);
  grid->SetFocus();
  EXPECT_EQ(shownColor(), highlight);
}

}  // namespace

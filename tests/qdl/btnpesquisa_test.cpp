// The lookup button from before-lookup to after-lookup, and its list dialog under real keys.
#include <QHeaderView>
#include <QLineEdit>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>

#include "components_form.h"
#include "suite/qdl/pesquisadialog.h"

namespace {

using Lookup = ComponentsForm;

int rowOf(const QVariantMap& data, const QString& code) {
  const QVariantList rows = data.value("Rows").toList();
  for (int i = 0; i < rows.size(); ++i)
    if (rows.at(i).toStringList().value(0) == code) return i;
  return -1;
}

void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }

TEST_F(Lookup, FromBeforeLookupToAfterLookupWithThePickedRowCurrent) {
  form->beforePesq = [&](bool&) { form->FillDiets(); };
  form->cdsPesqDieta->FieldByName("CDDIETPAD")->OnGetText = [](TField* f, QString& text, bool display) {
    text = display ? "#" + f->AsString() : f->AsString();
  };
  ui->OnModal = [](const TModalRequest& r) { return QVariant(rowOf(r.Data, "#0004")); };
  form->afterPesq = [&] { form->log << "row " + form->cdsPesqDieta->FieldByName("DSDIETPAD")->AsString(); };

  click(form->btpDieta);

  EXPECT_EQ(form->log, (QStringList{"before btpDieta true", "after btpDieta 0004", "row Líquida"}));
  ASSERT_EQ(ui->Entries.size(), 1u);
  const auto& e = ui->Entries.front();
  EXPECT_EQ(e.Kind, "Lookup");
  EXPECT_EQ(e.Text, "Dieta");
  EXPECT_EQ(e.Data.value("Columns").toStringList(), (QStringList{"Código", "Descrição"}));
  EXPECT_EQ(e.Data.value("Fields").toStringList(), (QStringList{"CDDIETPAD", "DSDIETPAD"}));
  // Rows in the dataset's order (by description), with the display texts.
  const QVariantList rows = e.Data.value("Rows").toList();
  ASSERT_EQ(rows.size(), 6);
  EXPECT_EQ(rows.front().toStringList(), (QStringList{"#0003", "Branda"}));
  EXPECT_EQ(e.Data.value("SearchColumn").toInt(), 1);  // the sorted column
  EXPECT_EQ(e.Data.value("Current").toInt(), 0);
  EXPECT_EQ(form->cdsPesqDieta->FieldByName("CDDIETPAD")->AsString(), "0004");
  // The click left the focus in the edit without firing its exit.
  EXPECT_TRUE(form->medCdDieta->hasFocus());
}

TEST_F(Lookup, AClosedOrEmptyListShowsTheEmptyErrorAndEndsThere) {
  const std::function<void()> fills[] = {
      [&] { form->cdsPesqDieta->Close(); },
      [&] {
        form->cdsPesqDieta->Close();
        form->cdsPesqDieta->Open();
      },
  };
  for (const auto& fill : fills) {
    ui->Clear();
    form->log.clear();
    form->beforePesq = [&](bool&) { fill(); };
    EXPECT_FALSE(form->btpDieta->Execute());
    EXPECT_EQ(ui->Messages(), QStringList{"Não há dieta cadastrada."});
    EXPECT_EQ(ui->Entries.size(), 1u);  // no list
    EXPECT_EQ(form->log, (QStringList{"before btpDieta true", "cancel btpDieta"}));
  }
}

TEST_F(Lookup, NoPickLeavesTheCursorAndFiresTheCancelInstead) {
  // Esc (no answer), an explicit -1, and a row the dataset no longer has.
  const QVariant answers[] = {QVariant(), QVariant(-1), QVariant(99), QVariant("x")};
  form->beforePesq = [&](bool&) {
    form->FillDiets();
    form->cdsPesqDieta->SetRecNo(3);
  };
  for (const QVariant& answer : answers) {
    form->log.clear();
    ui->ModalAnswers.push_back(answer);
    EXPECT_FALSE(form->btpDieta->Execute());
    EXPECT_EQ(form->log, (QStringList{"before btpDieta true", "cancel btpDieta"}));
    EXPECT_EQ(form->cdsPesqDieta->RecNo(), 3);
  }
}

TEST_F(Lookup, BeforeLookupCanStopItOrFailIt) {
  form->FillDiets();
  form->beforePesq = [](bool& go) { go = false; };
  click(form->btpDieta);
  EXPECT_TRUE(ui->Entries.empty());

  // From a click the error goes to the application, and the lookup ends.
  form->beforePesq = [](bool&) { throw Exception("Servidor fora do ar."); };
  click(form->btpDieta);
  EXPECT_EQ(ui->Messages(), QStringList{"Servidor fora do ar."});
  EXPECT_EQ(ui->Entries.size(), 1u);
  // From code it goes to the caller.
  EXPECT_THROW(form->btpDieta->Execute(), Exception);
}

TEST_F(Lookup, AClickLeavesTheFocusWhereItIs) {
  // No exit or enter runs: a lookup clicked from another control sees the screen as that
  // control left it, and an exit handler that would refuse is not asked.
  form->FillDiets();
  form->onExit["edtOutro"] = [] { throw Exception("Campo inválido."); };
  form->edtOutro->SetFocus();
  form->log.clear();
  ui->ModalAnswers.push_back(1);
  click(form->btpDieta);
  EXPECT_TRUE(form->edtOutro->hasFocus());
  EXPECT_TRUE(form->edtOutro->Focused());
  EXPECT_EQ(form->log, (QStringList{"before btpDieta true", "after btpDieta 0006"}));
  EXPECT_TRUE(ui->Messages().isEmpty());
}

TEST_F(Lookup, TheKeyboardOpensTheListFromTheEdit) {
  // The button takes no focus: F4 or Alt+Down in its edit opens the list, as in the date edit.
  form->beforePesq = [&](bool&) { form->FillDiets(); };
  ui->ModalAnswers = {1, 2};
  form->medCdDieta->SetFocus();
  form->log.clear();
  QTest::keyClick(form->medCdDieta, Qt::Key_F4);
  QTest::keyClick(form->medCdDieta, Qt::Key_Down, Qt::AltModifier);
  EXPECT_EQ(form->log, (QStringList{"before btpDieta true", "after btpDieta 0006",
                                    "before btpDieta true", "after btpDieta 0002"}));
  EXPECT_TRUE(form->medCdDieta->hasFocus());

  // A disabled button opens nothing, and the keys do nothing else in the edit.
  form->btpDieta->SetEnabled(false);
  form->log.clear();
  QTest::keyClick(form->medCdDieta, Qt::Key_F4);
  EXPECT_TRUE(form->log.isEmpty());
  EXPECT_EQ(ui->Entries.size(), 2u);
}

TEST_F(Lookup, ButtonSettingsFromTheDefinition) {
  const TBtnPesquisa* b = form->btpDieta;
  EXPECT_EQ(b->Associate(), form->medCdDieta);
  EXPECT_EQ(b->DataSource(), form->dtsPesqDieta);
  EXPECT_EQ(b->DataSet(), form->cdsPesqDieta);
  EXPECT_EQ(b->toolTip(), "Pesquisar");
  EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(b->Width(), 21);
  EXPECT_FALSE(b->icon().pixmap(16, 16, QIcon::Normal).isNull());
  EXPECT_FALSE(b->icon().pixmap(16, 16, QIcon::Disabled).isNull());
  EXPECT_EQ(b->ClassName(), "TBtnPesquisa");

  // The flat button: disabled by the definition, clicks when enabled.
  EXPECT_TRUE(form->sbtImprimir->Flat());
  EXPECT_FALSE(form->sbtImprimir->Enabled());
  click(form->sbtImprimir);
  EXPECT_TRUE(form->log.isEmpty());
  form->sbtImprimir->SetEnabled(true);
  click(form->sbtImprimir);
  EXPECT_EQ(form->log, QStringList{"click sbtImprimir"});
  EXPECT_TRUE(form->medCdDieta->hasFocus());
}

// ---- The real list ---------------------------------------------------------------------

class PesquisaDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const QStringList names = {"Branda", "Hipocalórica", "Hipossódica", "Líquida", "Normal", "Pastosa"};
    QVariantList rows;
    for (int i = 0; i < names.size(); ++i) rows << QStringList{QString("%1").arg(i + 1, 4, 10, QChar('0')), names[i]};
    dlg = std::make_unique<TPesquisaDialog>(nullptr, "Dieta", QStringList{"Código", "Descrição"}, rows, 1, 0);
    dlg->show();
    QApplication::setActiveWindow(dlg.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    ASSERT_TRUE(dlg->SearchEdit()->hasFocus());
  }
  void type(const QString& text) { QTest::keyClicks(dlg->SearchEdit(), text); }
  void key(Qt::Key k, Qt::KeyboardModifiers m = {}) { QTest::keyClick(dlg->SearchEdit(), k, m); }
  std::unique_ptr<TPesquisaDialog> dlg;
};

TEST_F(PesquisaDialogTest, TypingMovesToTheFirstRowStartingSo) {
  struct Step {
    const char* typed;
    int row;  // current row after it
  } const steps[] = {
      {"h", 1},    // Hipocalórica
      {"ipos", 2}, // Hipossódica
      {"x", 2},    // nothing starts so: the row stays
  };
  for (const Step& s : steps) {
    type(QString::fromUtf8(s.typed));
    EXPECT_EQ(dlg->CurrentRow(), s.row) << s.typed;
  }
  dlg->SearchEdit()->clear();
  type("LIQ");  // letter case and accents ignored
  EXPECT_EQ(dlg->CurrentRow(), 3);
  EXPECT_EQ(dlg->Table()->selectionModel()->selectedRows().value(0).row(), 3);
}

TEST_F(PesquisaDialogTest, ArrowKeysMoveAndEnterPicks) {
  key(Qt::Key_Down);
  key(Qt::Key_Down);
  key(Qt::Key_Up);
  EXPECT_EQ(dlg->CurrentRow(), 1);
  key(Qt::Key_End, Qt::ControlModifier);
  EXPECT_EQ(dlg->CurrentRow(), 5);
  key(Qt::Key_Return);
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  EXPECT_EQ(dlg->PickedRow(), 5);
}

// Screen readers hear the row the arrows or the typed text moved to.
TEST_F(PesquisaDialogTest, TheSearchBoxDescribesTheCurrentRow) {
  EXPECT_EQ(dlg->SearchEdit()->accessibleDescription(), "Código: 0001, Descrição: Branda");
  key(Qt::Key_Down);
  EXPECT_EQ(dlg->SearchEdit()->accessibleDescription(), "Código: 0002, Descrição: Hipocalórica");
  type("pas");
  EXPECT_EQ(dlg->SearchEdit()->accessibleDescription(), "Código: 0006, Descrição: Pastosa");
}

TEST_F(PesquisaDialogTest, EscapeClosesWithoutAPick) {
  type("p");
  key(Qt::Key_Escape);
  EXPECT_FALSE(dlg->isVisible());
  EXPECT_EQ(dlg->result(), QDialog::Rejected);
  EXPECT_EQ(dlg->PickedRow(), -1);
}

TEST_F(PesquisaDialogTest, DoubleClickPicksAndATitleClickChangesTheSearchedColumn) {
  QHeaderView* header = dlg->Table()->horizontalHeader();
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                    QPoint(header->sectionViewportPosition(0) + 5, header->height() / 2));
  EXPECT_EQ(dlg->SearchColumn(), 0);
  type("0005");
  EXPECT_EQ(dlg->CurrentRow(), 4);

  QTableWidget* t = dlg->Table();
  const QRect cell = t->visualItemRect(t->item(2, 1));
  QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, cell.center());
  QTest::mouseDClick(t->viewport(), Qt::LeftButton, {}, cell.center());
  EXPECT_EQ(dlg->PickedRow(), 2);
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
}

TEST_F(Lookup, TheRealListPicksWhatTheUserTypes) {
  form->beforePesq = [&](bool&) { form->FillDiets(); };
  // A guard: should the keys miss the list, it is closed instead of blocking the run.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] {
    if (QWidget* w = QApplication::activeModalWidget()) w->close();
  });
  ui->OnModal = [&](const TModalRequest& r) {
    guard.start(5000);
    QTimer::singleShot(0, [] {
      QWidget* list = QApplication::activeModalWidget();
      if (!list) return;
      auto* search = list->findChild<QLineEdit*>("Pesquisa");
      QTest::keyClicks(search, "pas");
      QTest::keyClick(search, Qt::Key_Enter);
    });
    return r.Run();
  };
  EXPECT_TRUE(form->btpDieta->Execute());
  EXPECT_EQ(form->log, (QStringList{"before btpDieta true", "after btpDieta 0005"}));
  EXPECT_EQ(ui->Entries.back().Result.toInt(), 5);
}

// The list opens next to the field that asked: below it, above it when there is no room
// below, always inside the screen.
TEST(PesquisaDialogPlace, BelowTheFieldOrAboveItInsideTheScreen) {
  const QRect screen(0, 0, 1280, 800);
  const QSize list(500, 450);
  struct Case {
    const char* name;
    QRect field;
    QPoint at;
  };
  const Case cases[] = {
      {"room below", {100, 100, 120, 21}, {100, 123}},
      {"no room below", {100, 600, 120, 21}, {100, 148}},
      {"near the right edge", {1000, 100, 120, 21}, {780, 123}},
      {"room on neither side", {100, 380, 120, 21}, {100, 350}},
      {"left of the screen", {-40, 100, 120, 21}, {0, 123}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TPesquisaDialog::PlaceNextTo(c.field, list, screen), c.at);
  }
}

TEST_F(Lookup, TheListIsAskedForNextToItsField) {
  form->beforePesq = [&](bool&) { form->FillDiets(); };
  ui->ModalAnswers = {QVariant()};
  form->btpDieta->Execute();
  ASSERT_FALSE(ui->Entries.empty());
  const QWidget* field = form->medCdDieta;
  EXPECT_EQ(ui->Entries.back().Data.value("Anchor").toRect(),
            QRect(field->mapToGlobal(QPoint(0, 0)), field->size()));
}

}  // namespace

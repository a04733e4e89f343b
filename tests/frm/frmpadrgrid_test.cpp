// The standard grid screen through a small derived screen: the buttons and menu items in
// every state of the dataset, the record actions, handler replacement by name, closing.

#include <gtest/gtest.h>

#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTest>
#include <functional>

#include "classlib/core/testing/recordingpresenter.h"
#include "classlib/data/clientdataset.h"
#include "suite/frm/frmpadrgrid.h"

namespace {

// Entries marked inherited change components the ancestor already has, and those marked object add
// new ones. dtsPadrao names cdsTeste before its own entry appears, so references may point
// forward.
const char* const kDefinition = R"(inherited frmTesteGrid: TfrmTesteGrid(TfrmPadraoGrid)
  Caption = 'Teste'
  inherited lblCodTela: TLabel
    Caption = 'Tst000000'
  end
  inherited dtsPadrao: TDataSource
    DataSet = cdsTeste
  end
  object cdsTeste: TClientDataSet
    object cdsTesteCODIGO: TStringField
      FieldName = 'CODIGO'
      Size = 4
    end
    object cdsTesteQTDE: TFloatField
      FieldName = 'QTDE'
    end
  end
end
)";

// Counts how often its replaced handlers run and notes whether one is reached after its own
// destructor has started.
class TfrmTesteGrid : public TfrmPadraoGrid {
  KVR_COMPONENT(TfrmTesteGrid)
 public:
  // The flag is shared by all instances and reflects the latest construction or destruction. When
  // form_ is replaced, the new screen is constructed before the old one is destroyed, so gone
  // reads true afterwards; it is meaningful only with a single screen.
  explicit TfrmTesteGrid(TComponent* AOwner) : TfrmPadraoGrid(AOwner) { gone = false; }
  // This body runs before the members and the base class are destroyed, so a handler called during
  // that later part finds the flag set.
  ~TfrmTesteGrid() override { gone = true; }
  // Handlers that run once this class is gone reach a destroyed object.
  static inline bool gone = false;
  static inline int callsWhenGone = 0;
  TClientDataSet* cdsTeste = nullptr;
  TField* cdsTesteCODIGO = nullptr;
  TField* cdsTesteQTDE = nullptr;
  int stateChanges = 0;
  int confirms = 0;

  // Replace the ancestor's by name and call it, as the suite's screens do.
  void dtsPadraoStateChange(TObject* Sender) {
    // Only this handler counts late calls. The counter and flag are static, so they can be read
    // once the screen no longer exists.
    if (gone) ++callsWhenGone;
    TfrmPadraoGrid::dtsPadraoStateChange(Sender);
    ++stateChanges;
  }
  void sbtConfirmarClick(TObject* Sender) {
    // Counted before the ancestor decides whether there is anything to post, so it counts calls
    // and not posted records.
    ++confirms;
    TfrmPadraoGrid::sbtConfirmarClick(Sender);
  }

 protected:
  void DeclareForm(TFormDeclaration& d) override {
    // The ancestor declares its names first; the two methods below then reuse its handler names
    // and take their place.
    TfrmPadraoGrid::DeclareForm(d);
    d.Member("cdsTeste", cdsTeste);
    d.Member("cdsTesteCODIGO", cdsTesteCODIGO);
    d.Member("cdsTesteQTDE", cdsTesteQTDE);
    d.Method("dtsPadraoStateChange", this, &TfrmTesteGrid::dtsPadraoStateChange);
    d.Method("sbtConfirmarClick", this, &TfrmTesteGrid::sbtConfirmarClick);
  }
};

class GridScreenTest : public ::testing::Test {
 public:  // the case table's set-up functions use them
  static void SetUpTestSuite() {
    TFormDefinitions::Register(QStringLiteral("TfrmTesteGrid"), QString::fromUtf8(kDefinition));
  }
  void SetUp() override { form_.reset(CreateForm<TfrmTesteGrid>(Application())); }

  // The dataset must be open. Post leaves it browsing, with the added row as the current one.
  void AddRow(const QString& code, double qt) {
    form_->cdsTeste->Append();
    form_->cdsTesteCODIGO->SetAsString(code);
    form_->cdsTesteQTDE->SetAsFloat(qt);
    form_->cdsTeste->Post();
  }

  // Enabled state of insert, the four record actions, confirm and cancel; fails when a
  // button and its menu item disagree.
  std::vector<bool> Actions() const {
    const TfrmPadraoGrid& f = *form_;
    // The order built here is the order of the expected lists: insert, then the record actions
    // edit, delete, prior and next as 0 to 3, then confirm and cancel.
    std::vector<std::pair<TButtonFlat*, TMenuItem*>> pairs{{f.InsertAction(), f.InsertMenuItem()}};
    for (int i = 0; i < TfrmPadraoGrid::RecordActionCount; ++i)
      pairs.emplace_back(f.RecordAction(i), f.RecordMenuItem(i));
    pairs.emplace_back(f.sbtConfirmar, f.mniConfirmar);
    pairs.emplace_back(f.sbtCancelar, f.mniCancelar);
    std::vector<bool> out;
    for (const auto& [button, item] : pairs) {
      // A mismatch is reported without stopping, so the list still gets its full length, taken
      // from the buttons.
      EXPECT_EQ(button->Enabled(), item->Enabled()) << qPrintable(button->Name());
      out.push_back(button->Enabled());
    }
    return out;
  }

  std::unique_ptr<TfrmTesteGrid> form_;
};

TEST_F(GridScreenTest, ActionsFollowTheDataSetState) {
  struct Case {
    const char* name;
    std::function<void(GridScreenTest&)> setUp;
    std::vector<bool> expected;  // insert, edit, delete, prior, next, confirm, cancel
  };
  // The set-ups use only the screen passed in, and each starts from a closed dataset.
  const Case cases[] = {
      {"closed", [](GridScreenTest&) {}, {0, 0, 0, 0, 0, 0, 0}},
      {"browse without rows", [](GridScreenTest& t) { t.form_->cdsTeste->Open(); },
       {1, 0, 0, 0, 0, 0, 0}},
      {"browse with rows",
       [](GridScreenTest& t) {
         t.form_->cdsTeste->Open();
         t.AddRow("0001", 2);
       },
       {1, 1, 1, 1, 1, 0, 0}},
      {"edit",
       [](GridScreenTest& t) {
         t.form_->cdsTeste->Open();
         t.AddRow("0001", 2);
         t.form_->cdsTeste->Edit();
       },
       {0, 0, 0, 0, 0, 1, 1}},
      {"insert",
       [](GridScreenTest& t) {
         t.form_->cdsTeste->Open();
         t.form_->cdsTeste->Insert();
       },
       {0, 0, 0, 0, 0, 1, 1}},
      {"read-only with rows",
       [](GridScreenTest& t) {
         t.form_->cdsTeste->Open();
         t.AddRow("0001", 2);
         // A read-only dataset takes no new rows, so the row is added first, kept aside, and
         // loaded again once ReadOnly is set. SetData also opens the dataset, which is why prior
         // and next are expected to be enabled.
         const Variant rows = t.form_->cdsTeste->GetData();
         t.form_->cdsTeste->Close();
         t.form_->cdsTeste->ReadOnly = true;
         t.form_->cdsTeste->SetData(rows);
       },
       {0, 0, 0, 1, 1, 0, 0}},
      {"closed again after rows",
       [](GridScreenTest& t) {
         t.form_->cdsTeste->Open();
         t.AddRow("0001", 2);
         t.form_->cdsTeste->Close();
       },
       {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new screen for each case, so that no rows or state carry over from the one before.
    form_.reset(CreateForm<TfrmTesteGrid>(Application()));
    c.setUp(*this);
    EXPECT_EQ(Actions(), c.expected);
  }
}

TEST_F(GridScreenTest, ReplacedHandlersRunAndCallTheAncestors) {
  // Creating the screen may already have changed the state, so only the increase counts.
  const int before = form_->stateChanges;
  form_->cdsTeste->Open();
  EXPECT_GT(form_->stateChanges, before);  // the screen's handler is the one bound
  EXPECT_TRUE(form_->sbtIncluir->Enabled());   // and it ran the ancestor's
  EXPECT_EQ(form_->lblCodTela->Caption(), QStringLiteral("Tst000000"));
}

TEST_F(GridScreenTest, InsertConfirmEditCancelThroughButtonsAndMenu) {
  form_->cdsTeste->Open();
  form_->sbtIncluir->Click();
  // Fatal, because the field writes below need a record being inserted.
  ASSERT_EQ(form_->cdsTeste->State(), dsInsert);
  form_->cdsTesteCODIGO->SetAsString("0007");
  form_->cdsTesteQTDE->SetAsFloat(3);
  form_->sbtConfirmar->Click();
  EXPECT_EQ(form_->cdsTeste->State(), dsBrowse);
  EXPECT_EQ(form_->cdsTeste->RecordCount(), 1);
  EXPECT_EQ(form_->confirms, 1);  // the derived screen's confirm, which posted

  form_->RecordAction(0)->Click();  // edit
  ASSERT_EQ(form_->cdsTeste->State(), dsEdit);
  form_->cdsTesteQTDE->SetAsFloat(9);
  form_->mniCancelar->Click();
  EXPECT_EQ(form_->cdsTeste->State(), dsBrowse);
  // The 9 typed during the edit is gone and the posted 3 is back.
  EXPECT_EQ(form_->cdsTesteQTDE->AsFloat(), 3.0);

  form_->mniIncluir->Click();
  ASSERT_EQ(form_->cdsTeste->State(), dsInsert);
  form_->cdsTesteCODIGO->SetAsString("0008");
  form_->mniConfirmar->Click();  // the menu item calls the same replaced handler
  EXPECT_EQ(form_->confirms, 2);
  EXPECT_EQ(form_->cdsTeste->RecordCount(), 2);
}

TEST_F(GridScreenTest, ConfirmAndCancelOutsideEditingDoNothing) {
  // Called directly, because the buttons are disabled outside editing and a click would not show
  // that the handlers themselves do nothing.
  form_->sbtConfirmarClick(nullptr);  // closed
  form_->TfrmPadraoGrid::sbtCancelarClick(nullptr);
  form_->cdsTeste->Open();
  AddRow("0001", 1);
  form_->sbtConfirmarClick(nullptr);
  form_->TfrmPadraoGrid::sbtCancelarClick(nullptr);
  EXPECT_EQ(form_->cdsTeste->State(), dsBrowse);
  EXPECT_EQ(form_->cdsTeste->RecordCount(), 1);
}

TEST_F(GridScreenTest, DeleteAsksFirst) {
  TPresenterScope<TRecordingPresenter> ui;
  form_->cdsTeste->Open();
  AddRow("0001", 1);
  AddRow("0002", 2);
  // Answers are used in order: No for the button leaves both rows, Yes for the menu item leaves
  // one.
  ui->Answers = {mrNo, mrYes};
  form_->sbtExcluir->Click();
  EXPECT_EQ(form_->cdsTeste->RecordCount(), 2);
  form_->mniExcluir->Click();
  EXPECT_EQ(form_->cdsTeste->RecordCount(), 1);
  EXPECT_EQ(ui->Messages(), (QStringList{"Confirma exclusão?", "Confirma exclusão?"}));
  EXPECT_EQ(ui->Entries.at(0).Type, mtConfirmation);
}

TEST_F(GridScreenTest, PriorAndNextMove) {
  form_->cdsTeste->Open();
  AddRow("0001", 1);
  AddRow("0002", 2);
  // Adding leaves the last row current, from which next could not move.
  form_->cdsTeste->First();
  // Action 3 is next and action 2, below, is prior.
  form_->RecordAction(3)->Click();
  EXPECT_EQ(form_->cdsTesteCODIGO->AsString(), QStringLiteral("0002"));
  form_->RecordAction(2)->Click();
  EXPECT_EQ(form_->cdsTesteCODIGO->AsString(), QStringLiteral("0001"));
}

TEST_F(GridScreenTest, ShortcutTriggersTheActionWhileTheScreenIsActive) {
  form_->cdsTeste->Open();
  form_->Show();
  // Shortcuts are delivered only to the active window, so the keys must wait for it.
  ASSERT_TRUE(QTest::qWaitForWindowActive(form_->Widget()));
  QTest::keyClick(form_->Widget(), Qt::Key_Insert);
  EXPECT_EQ(form_->cdsTeste->State(), dsInsert);
  QTest::keyClick(form_->Widget(), Qt::Key_Escape);
  EXPECT_EQ(form_->cdsTeste->State(), dsBrowse);
}

TEST_F(GridScreenTest, ClosingHidesAndTheInstanceStaysUsable) {
  form_->Show();
  ASSERT_TRUE(form_->isVisible());
  // Closing only hides the screen; form_ still owns it and can show it again.
  form_->Close();
  EXPECT_FALSE(form_->isVisible());
  form_->Show();
  EXPECT_TRUE(form_->isVisible());
  form_->cdsTeste->Open();
  form_->sbtIncluir->Click();
  EXPECT_EQ(form_->cdsTeste->State(), dsInsert);
}

TEST_F(GridScreenTest, ClosingAnMdiChildHidesItsWindowAndShowBringsItBack) {
  QMdiArea area;
  area.resize(800, 600);
  area.show();
  // Set before the child is created, since the child is to open inside this area. The screen made
  // in SetUp does not take part.
  Application()->SetMdiArea(&area);
  std::unique_ptr<TfrmTesteGrid> child(CreateForm<TfrmTesteGrid>(Application()));
  child->Show();
  QMdiSubWindow* sub = child->SubWindow();
  ASSERT_NE(sub, nullptr);
  EXPECT_TRUE(sub->isVisible());
  child->Close();
  EXPECT_FALSE(sub->isVisible());
  child->SetWindowState(wsNormal);
  child->Show();
  EXPECT_TRUE(sub->isVisible());
  // Showing again must reuse the same sub-window instead of wrapping the screen in a new one.
  EXPECT_EQ(child->SubWindow(), sub);
  EXPECT_EQ(child->WindowState(), wsNormal);
  // The child goes while its area still exists, and the application then lets go of the area,
  // which is a local about to be destroyed.
  child.reset();
  Application()->SetMdiArea(nullptr);
}

TEST_F(GridScreenTest, DestroyingTheScreenRunsNoneOfItsHandlers) {
  form_->cdsTeste->Open();
  AddRow("A", 1);
  form_->cdsTeste->Edit();  // closing an editing dataset changes the data source's state
  // The counter is static and may hold calls from earlier tests.
  TfrmTesteGrid::callsWhenGone = 0;
  form_.reset();
  // Proves that the destructor ran; without that, a count of zero would say nothing.
  EXPECT_TRUE(TfrmTesteGrid::gone);
  EXPECT_EQ(TfrmTesteGrid::callsWhenGone, 0);
}

}  // namespace

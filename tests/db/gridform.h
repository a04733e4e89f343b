/*
 * Builds a ready-to-use grid form for tests and watches the grid's item model while each test
 * runs. The fixture registers the definition text, creates the form from it, loads three rows,
 * then shows the form and gives the grid the focus. Names in the text are tied to members and
 * handlers by DeclareForm, so the two must agree. Tests steer the handlers through the hook
 * functions, send keys through the fixture's helpers, and the model's complaints gathered
 * meanwhile fail the test at teardown.
 */
#pragma once
// A shown, active form made from a definition, holding a grid, a navigator and a record
// caption on a client dataset of three rows.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QTest>

#include "classlib/core/forms.h"
#include "classlib/core/stdctrls.h"
#include "classlib/core/testing/recordingpresenter.h"
#include "classlib/data/clientdataset.h"
#include "classlib/db/dbctrls.h"

// The grid shows three of the dataset's five fields. Component, field and handler names here are
// the keys used in DeclareForm, and the field names, types and sizes match the packet loaded in
// SetUp.
inline const char* const kGridForm = R"(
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
  // These stay null until creation from the definition binds them through DeclareForm.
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
  // The key comes by reference, so a hook can replace the character the grid goes on with.
  std::function<void(QChar&)> keyPress;
  QString typed;  // every character the key handler saw
  int getTextCalls = 0;

  void dbgEfetColExit(TObject*) {
    // The hook is optional, and calling an empty std::function would throw.
    if (colExit) colExit();
  }
  void dbgEfetKeyPress(TObject*, QChar& key) {
    // Recorded before the hook runs, so typed keeps the original character even if the hook
    // changes it.
    typed += key;
    if (keyPress) keyPress(key);
  }
  void cdsEfetBeforeEdit(TDataSet*) {
    if (beforeEdit) beforeEdit();
  }
  // The weekday of the row being read, as the screen's day-of-week column does it.
  void cdsEfetDIASEMANAGetText(TField*, QString& text, bool) {
    ++getTextCalls;
    // DIASEMANA holds no data of its own; the text comes from the date in the same row. December
    // 14, 2026 has dayOfWeek() 1, which the C locale names "Monday" whatever the regional settings
    // are.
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

inline const TDateTime D1 = EncodeDate(2026, 12, 14);  // Monday
inline const TDateTime D2 = EncodeDate(2026, 12, 15);
inline const TDateTime D3 = EncodeDate(2026, 12, 16);

// Positions follow the order of the items under Columns in the definition, so reordering one means
// reordering the other.
enum Col { colDate = 0, colDay = 1, colCount = 2 };

// What QAbstractItemModelTester finds wrong with a model while it is alive.
class ModelChecks {
 public:
  // The list is shared by all instances, so it is emptied first. The handler goes in before the
  // tester is made, because the tester already runs its checks while being constructed.
  explicit ModelChecks(QAbstractItemModel* model) {
    found().clear();
    previous_ = qInstallMessageHandler(&ModelChecks::handler);
    tester_ = std::make_unique<QAbstractItemModelTester>(
        model, QAbstractItemModelTester::FailureReportingMode::Warning);
  }
  ~ModelChecks() {
    // The tester goes first, so that nothing it reports can miss the handler.
    tester_.reset();
    qInstallMessageHandler(previous_);
  }
  ModelChecks(const ModelChecks&) = delete;
  ModelChecks& operator=(const ModelChecks&) = delete;
  // Static because a Qt message handler is a plain function and has no object to store into.
  static QStringList& found() {
    static QStringList messages;
    return messages;
  }

 private:
  static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (context.category && qstrcmp(context.category, "qt.modeltest") == 0 && type != QtDebugMsg)
      found() << text;
  }
  QtMessageHandler previous_ = nullptr;
  std::unique_ptr<QAbstractItemModelTester> tester_;
};

class GridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixed so that number and date formats do not depend on the machine running the tests.
    SetRegionalSettings(QLocale(QLocale::English, QLocale::UnitedStates));
    TFormDefinitions::Register("TfrmGrid", QString::fromUtf8(kGridForm));
    form.reset(CreateForm<TfrmGrid>(nullptr));
    grid = form->dbgEfet;
    cds = form->cdsEfet;
    // Every case also checks that the grid's model keeps Qt's model contract.
    modelChecks = std::make_unique<ModelChecks>(grid->model());
    DataPacket p;
    p.fields = {{"CDDIETPAD", FieldType::String, 4},
                {"DSDIETPAD", FieldType::String, 30},
                {"DTEFETFATPAH", FieldType::DateTime, 0},
                {"DIASEMANA", FieldType::String, 20},
                {"QTCOMEFATPAH", FieldType::Float, 0}};
    // Values are matched to p.fields by position. The null is DIASEMANA, which the form's handler
    // fills in.
    p.rows = {{"0001", "Branda", Variant::FromDateTime(D1), Variant::Null(), 5.0},
              {"0002", "Pastosa", Variant::FromDateTime(D2), Variant::Null(), 0.0},
              {"0003", "Líquida", Variant::FromDateTime(D3), Variant::Null(), 12.5}};
    // The model checks are already attached, so the model changes caused by this load are watched
    // too.
    cds->SetData(Variant(p));
    form->Show();
    QApplication::setActiveWindow(form.get());
    // A widget reports focus only while its window is active, so the focus check below depends on
    // this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    grid->SetFocus();
    ASSERT_TRUE(grid->hasFocus());
  }
  void TearDown() override {
    // Ends the checks while the grid and its model still exist; the form itself is destroyed
    // later, with the fixture's members.
    modelChecks.reset();
    EXPECT_TRUE(ModelChecks::found().isEmpty()) << ModelChecks::found().join('\n').toStdString();
    TFormDefinitions::Unregister("TfrmGrid");
  }

  // Keys go where the user's keys would: the open cell editor, else the grid.
  QWidget* target() const {
    return grid->InplaceEditor() ? static_cast<QWidget*>(grid->InplaceEditor()) : grid->viewport();
  }
  void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(target(), k, mods); }
  void type(const QString& text) {
    // The target is looked up again for each character: if the first one opens the cell editor,
    // the next goes to that editor. Text must be Latin-1, since toLatin1() gives 0 for other
    // characters.
    for (QChar c : text) QTest::keyClick(target(), c.toLatin1());
  }
  double count(int row) {
    // Makes the field read from the given row instead of the current one, for as long as the scope
    // lives.
    TDataSet::RecordScope scope(cds, row);
    return form->cdsEfetQTCOMEFATPAH->AsFloat();
  }

  // Declared before the form and so destroyed after it.
  TPresenterScope<TRecordingPresenter> ui;
  std::unique_ptr<TfrmGrid> form;
  std::unique_ptr<ModelChecks> modelChecks;
  // Borrowed from the form, which owns them; not valid once the form is reset.
  TDBGrid* grid = nullptr;
  TClientDataSet* cds = nullptr;
};


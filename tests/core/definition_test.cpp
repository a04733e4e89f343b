// Form definitions: inheritance, handlers through the method table, members, errors.
#include <gtest/gtest.h>

#include "classlib/core/forms.h"
#include "classlib/core/menus.h"
#include "classlib/core/extctrls.h"
#include "classlib/core/stdctrls.h"
#include "classlib/core/testing/recordingpresenter.h"

namespace {

// The speed button and the menu item share one handler, so a test can click both and count two log
// entries. ShortCut 16464 is 16384 + 80, the Ctrl flag plus the code of P, and is checked as
// Ctrl+P below.
const char* kBase = R"(
object frmBase: TfrmBase
  Caption = 'Base'
  Left = 10
  Top = 20
  Width = 300
  Height = 200
  HelpFile = 'KvrHelp.hlp'
  OnCreate = FormCreate
  object panMenu: TPanel
    Left = 0
    Top = 0
    Width = 300
    Height = 28
    Align = alTop
    object sbtImprimir: TSpeedButton
      Left = 4
      Top = 2
      Width = 24
      Height = 24
      Hint = 'Imprimir'
      OnClick = sbtImprimirClick
    end
  end
  object mnuPrincipal: TMainMenu
    object mniArquivo: TMenuItem
      Caption = 'Arquivo'
      object mniImprimir: TMenuItem
        Caption = 'Imprimir'
        ShortCut = 16464
        OnClick = sbtImprimirClick
      end
    end
  end
end
)";

// ActiveControl and FocusControl name medCodigo before its object appears, so references can be
// resolved only after the whole text is read. The bad cases below replace pieces of this text
// literally; an edit here must keep those pieces or change them there too.
const char* kDerived = R"(
// The derived screen changes inherited members and adds its own.
inherited frmDerived: TfrmDerived(TfrmBase)
  Caption = 'Efetivos para Faturamento Hospitalar'
  ActiveControl = medCodigo
  inherited panMenu: TPanel
    Width = 507
    inherited sbtImprimir: TSpeedButton
      Enabled = False
    end
    object lblCodigo: TLabel
      Left = 40
      Top = 6
      Caption = 'Código'
      Font.Style = [fsBold]
      Font.Height = -11
      FocusControl = medCodigo
    end
  end
  object medCodigo: TMaskEdit
    Left = 116
    Top = 40
    Width = 58
    Height = 21
    EditMask = '>aaaa;0; '
    MaxLength = 4
    Color = clInfoBk
    Tag = 55
    OnChange = medCodigoChange
  end
  object cbbModo: TComboBox
    Left = 116
    Top = 70
    Style = csDropDownList
    Items.Strings = (
      'Data'
      'Dieta')
  end
  object nbkModo: TNotebook
    Top = 100
    Height = 30
    Align = alBottom
    object TPage
      Caption = 'Data'
    end
    object TPage
      Caption = 'Servico'
      object edtDieta: TEdit
        Left = 4
        Top = 4
      end
    end
  end
end
)";

// Binds the base definition to C++: the names in DeclareForm must equal the object and handler
// names in the text, and loading fills the pointers. The log records the order in which handlers
// ran.
class TfrmBase : public TForm {
  KVR_COMPONENT(TfrmBase)
 public:
  using TForm::TForm;
  TPanel* panMenu = nullptr;
  TSpeedButton* sbtImprimir = nullptr;
  QStringList log;
  void FormCreate(TObject*) { log << "base create"; }
  void sbtImprimirClick(TObject*) { log << "imprimir"; }

 protected:
  void DeclareForm(TFormDeclaration& d) override {
    TForm::DeclareForm(d);
    d.Member("panMenu", panMenu);
    d.Member("sbtImprimir", sbtImprimir);
    d.Method("FormCreate", this, &TfrmBase::FormCreate);
    d.Method("sbtImprimirClick", this, &TfrmBase::sbtImprimirClick);
  }
};

class TfrmDerived : public TfrmBase {
  KVR_COMPONENT(TfrmDerived)
 public:
  using TfrmBase::TfrmBase;
  TMaskEdit* medCodigo = nullptr;
  TComboBox* cbbModo = nullptr;
  TNotebook* nbkModo = nullptr;
  TLabel* lblCodigo = nullptr;
  TEdit* edtDieta = nullptr;
  bool codigoChangedWhileLoading = false;
  // Hides the base handler rather than overriding it, so the base part runs only through the
  // explicit call. The throw stands between two log entries, which shows how far creation got.
  void FormCreate(TObject* Sender) {
    TfrmBase::FormCreate(Sender);
    log << "derived create";
    if (throwInCreate) throw Exception("sem conexão");
    log << "after connect";
  }
  // Setting up the edit during the load must not count as a change by the user; the flag records
  // whether the handler ran at that time.
  void medCodigoChange(TObject*) {
    if (Loading()) codigoChangedWhileLoading = true;
  }
  // Static because OnCreate runs inside CreateForm, before a test has an object to set it on.
  // SetUp resets it for each test.
  static inline bool throwInCreate = false;

 protected:
  void DeclareForm(TFormDeclaration& d) override {
    // The base declares first, so FormCreate declared again below takes the place of the base's
    // entry. The log then shows "base create" once, from the explicit call, and not twice.
    TfrmBase::DeclareForm(d);
    d.Member("medCodigo", medCodigo);
    d.Member("cbbModo", cbbModo);
    d.Member("nbkModo", nbkModo);
    d.Member("lblCodigo", lblCodigo);
    d.Member("edtDieta", edtDieta);
    d.Method("FormCreate", this, &TfrmDerived::FormCreate);
    d.Method("medCodigoChange", this, &TfrmDerived::medCodigoChange);
  }
};

class Definitions : public ::testing::Test {
 protected:
  // Registers both texts anew for each test, because the bad cases overwrite TfrmDerived with a
  // broken one.
  void SetUp() override {
    TFormDefinitions::Register("TfrmBase", QString::fromUtf8(kBase));
    TFormDefinitions::Register("TfrmDerived", QString::fromUtf8(kDerived));
    TfrmDerived::throwInCreate = false;
  }
  TPresenterScope<TRecordingPresenter> ui;
};

// Loads the derived form once and checks what comes from where: Left 10, Width 300 and the help
// file are inherited, while the caption and the disabled button are changed by the derived text.
TEST_F(Definitions, DerivedDefinitionChangesAndAddsMembers) {
  TfrmDerived* ref = nullptr;
  std::unique_ptr<TfrmDerived> f(CreateForm<TfrmDerived>(nullptr, &ref));
  EXPECT_EQ(ref, f.get());
  EXPECT_EQ(f->Name(), "frmDerived");
  EXPECT_EQ(f->Caption(), "Efetivos para Faturamento Hospitalar");
  EXPECT_EQ(f->HelpFile, "KvrHelp.hlp");
  EXPECT_EQ(f->Left(), 10);
  EXPECT_EQ(f->Width(), 300);
  // The derived text says 507, but alTop stretches the panel to the client width, which wins.
  EXPECT_EQ(f->panMenu->Width(), f->ClientWidth());  // aligned to the top
  EXPECT_FALSE(f->sbtImprimir->Enabled());
  EXPECT_EQ(f->lblCodigo->Parent(), f->panMenu);
  EXPECT_EQ(f->lblCodigo->Caption(), "Código");
  EXPECT_TRUE(f->lblCodigo->Font().bold());
  // A negative Font.Height is a character height in pixels: -11 gives 11.
  EXPECT_EQ(f->lblCodigo->Font().pixelSize(), 11);
  // The edit has no name of its own in the text; it takes the caption of the label whose
  // FocusControl points to it.
  EXPECT_EQ(f->medCodigo->accessibleName(), "Código");
  EXPECT_EQ(f->medCodigo->EditMask(), ">aaaa;0; ");
  EXPECT_EQ(f->medCodigo->Tag, 55);
  EXPECT_EQ(f->ActiveControl(), f->medCodigo);
  EXPECT_EQ(f->cbbModo->Items(), (QStringList{"Data", "Dieta"}));
  EXPECT_EQ(f->cbbModo->ItemIndex(), -1);
  EXPECT_EQ(f->nbkModo->Pages(), (QStringList{"Data", "Servico"}));
  EXPECT_EQ(f->nbkModo->PageIndex(), 0);
  // The edit is written inside the second TPage, so its parent is page 1, although page 0 is the
  // one showing.
  EXPECT_EQ(f->edtDieta->Parent(), f->nbkModo->Page(1));
  EXPECT_EQ(f->log, (QStringList{"base create", "derived create", "after connect"}));
  EXPECT_FALSE(f->codigoChangedWhileLoading);
  f->sbtImprimir->Click();
  auto* mni = dynamic_cast<TMenuItem*>(f->FindComponent("mniImprimir"));
  ASSERT_NE(mni, nullptr);
  EXPECT_EQ(mni->ShortCut(), QKeySequence(Qt::CTRL | Qt::Key_P));
  mni->Click();
  // Skips the three entries from creation; the button and the menu item then add one each.
  EXPECT_EQ(f->log.mid(3), (QStringList{"imprimir", "imprimir"}));
}

// An exception in OnCreate is shown through the presenter and does not stop CreateForm: the form
// is returned, and the log ends before "after connect".
TEST_F(Definitions, ErrorInCreateHandlerIsShownAndTheFormExists) {
  TfrmDerived::throwInCreate = true;
  std::unique_ptr<TfrmDerived> f(CreateForm<TfrmDerived>(nullptr));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->log, (QStringList{"base create", "derived create"}));
  EXPECT_EQ(ui->Messages(), QStringList{"sem conexão"});
}

// One way to break the derived definition: a text replacement and the word that the resulting
// error must contain.
struct BadCase {
  const char* what;
  const char* from;  // text in the derived definition
  const char* to;    // replaced by
  const char* named; // the error names it
};

class BadDefinitions : public Definitions, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadDefinitions, StopTheLoadNamingTheCulprit) {
  const BadCase c = GetParam();
  QString text = QString::fromUtf8(kDerived);
  // If the piece were no longer in the text, nothing would be replaced and the good definition
  // would load.
  ASSERT_TRUE(text.contains(QString::fromUtf8(c.from)));
  // Replaces each occurrence: "Left = 116" stands in both medCodigo and cbbModo.
  text.replace(QString::fromUtf8(c.from), QString::fromUtf8(c.to));
  TFormDefinitions::Register("TfrmDerived", text);
  TfrmDerived* ref = nullptr;
  try {
    std::unique_ptr<TfrmDerived> f(CreateForm<TfrmDerived>(nullptr, &ref));
    FAIL() << c.what << ": loaded";
  } catch (const EDefinitionError& e) {
    EXPECT_TRUE(e.Message().contains(QString::fromUtf8(c.named))) << e.Message().toStdString();
  }
  // The caller's pointer must not be left on a form whose load failed. The error also reaches the
  // caller as an exception and not the presenter, unlike one thrown in OnCreate.
  EXPECT_EQ(ref, nullptr);
  EXPECT_TRUE(ui->Messages().isEmpty());
}

// Some cases break the match with the class and not the text itself: with edtDieta renamed or of
// another class, the declared member finds no fitting object. In "wrong handler type" the method
// exists, but its signature does not suit OnKeyPress. The syntax case asks only that the message
// mention a line.
INSTANTIATE_TEST_SUITE_P(
    Errors, BadDefinitions,
    ::testing::Values(
        BadCase{"handler", "OnChange = medCodigoChange", "OnChange = medCodigoMudou", "medCodigoMudou"},
        BadCase{"class", "cbbModo: TComboBox", "cbbModo: TComboBoxPlus", "TComboBoxPlus"},
        BadCase{"property", "MaxLength = 4", "TamanhoMaximo = 4", "TamanhoMaximo"},
        BadCase{"event", "OnChange = medCodigoChange", "OnMudou = medCodigoChange", "OnMudou"},
        BadCase{"member missing", "object edtDieta: TEdit", "object edtDieta2: TEdit", "edtDieta"},
        BadCase{"member class", "object edtDieta: TEdit", "object edtDieta: TMaskEdit", "edtDieta"},
        BadCase{"inherited missing", "inherited sbtImprimir", "inherited sbtGravar", "sbtGravar"},
        BadCase{"reference", "FocusControl = medCodigo", "FocusControl = medNada", "medNada"},
        BadCase{"enumeration value", "Style = csDropDownList", "Style = csLista",
                "cbbModo: unknown Style 'csLista'"},
        BadCase{"wrong handler type", "OnChange = medCodigoChange", "OnKeyPress = medCodigoChange", "OnKeyPress"},
        BadCase{"ancestor", "(TfrmBase)", "(TfrmNenhum)", "TfrmNenhum"},
        BadCase{"syntax", "Left = 116", "Left 116", "line"}));

// A doubled quote stands for one, + joins strings across lines, and #13 between quotes is a
// carriage return, so the pieces give It's a, CR, b.
TEST(DefinitionParser, TextsListsAndCollections) {
  TFormDefinitions::Register("TfrmParse", R"(object f: TForm
  Caption = 'It''s ' +
    'a'#13'b'
  Hint = 'Olá'
end)");
  TForm f;
  // A plain TForm looks its definition up under its own class name, so the text is registered a
  // second time as TForm.
  TFormDefinitions::Register("TForm", TFormDefinitions::Find("TfrmParse"));
  f.LoadDefinition();
  EXPECT_EQ(f.Caption(), QString("It's a\rb"));
  EXPECT_EQ(f.Hint(), QString("Olá"));
  // The registry is shared by the whole program; a definition left under TForm could reach later
  // tests.
  TFormDefinitions::Unregister("TForm");
}

}  // namespace

namespace {

// A label names the field beside it for screen readers without becoming its focus
// control; boxes without a label are named by the definition.
TEST(DefinitionAccessibility, LabelsAndDefinitionNameTheControls) {
  // The labels come before their fields, so LabelFor too is resolved after reading. medServico has
  // both a label and a name of its own, to show which one wins.
  TFormDefinitions::Register("TfrmNomes", R"(object f: TForm
  object lblCliente: TLabel
    Caption = 'Cl&iente'
    LabelFor = medCliente
  end
  object lblServico: TLabel
    Caption = 'Serviço'
    LabelFor = medServico
  end
  object medCliente: TMaskEdit
  end
  object medServico: TMaskEdit
    AccessibleName = 'Código do serviço'
  end
  object edtNmCliente: TEdit
    AccessibleName = 'Nome do cliente'
  end
end)");
  TFormDefinitions::Register("TForm", TFormDefinitions::Find("TfrmNomes"));
  auto f = std::make_unique<TForm>();
  f->LoadDefinition();
  // Removed right after the load, before the assertions, so that a failing ASSERT cannot leave it
  // registered.
  TFormDefinitions::Unregister("TForm");
  // FindComponent gives a general component; the cast yields null for a missing name as well as
  // for a wrong class, and the ASSERT below catches both.
  auto* lblCliente = dynamic_cast<TLabel*>(f->FindComponent("lblCliente"));
  auto* medCliente = dynamic_cast<TMaskEdit*>(f->FindComponent("medCliente"));
  auto* medServico = dynamic_cast<TMaskEdit*>(f->FindComponent("medServico"));
  auto* edtNmCliente = dynamic_cast<TEdit*>(f->FindComponent("edtNmCliente"));
  ASSERT_TRUE(lblCliente && medCliente && medServico && edtNmCliente);

  // The accelerator mark is dropped from the name: "Cl&iente" becomes "Cliente".
  EXPECT_EQ(medCliente->AccessibleName(), "Cliente");
  EXPECT_EQ(lblCliente->LabelFor(), medCliente);
  // LabelFor sets only the name and the buddy; the focus link stays empty.
  EXPECT_EQ(lblCliente->FocusControl(), nullptr);
  EXPECT_EQ(lblCliente->buddy(), medCliente);  // reported as its label
  // Written after the label's, the field's own name stands.
  EXPECT_EQ(medServico->AccessibleName(), "Código do serviço");
  EXPECT_EQ(edtNmCliente->accessibleName(), "Nome do cliente");

  // The link stays live after the load: a new caption renames the field at once.
  lblCliente->SetCaption("Cliente (CNPJ/CPF)");
  EXPECT_EQ(medCliente->accessibleName(), "Cliente (CNPJ/CPF)");
  // A label outliving its field renames nothing.
  delete medCliente;
  EXPECT_EQ(lblCliente->LabelFor(), nullptr);
  // Had the label kept its pointer, this call would write to the deleted field.
  lblCliente->SetCaption("Cliente");
}

}  // namespace

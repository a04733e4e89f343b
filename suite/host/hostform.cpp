#include "suite/host/hostform.h"

#include <QMdiArea>

namespace {
const char* const kDefinition = R"(object frmPrincipal: TfrmPrincipal
  Left = 0
  Top = 0
  Width = 1200
  Height = 780
  Caption = 'KVR - Sistema de Faturamento'
  FormStyle = fsMDIForm
  object mnuPrincipal: TMainMenu
    object mniArquivo: TMenuItem
      Caption = '&Arquivo'
      object mniSair: TMenuItem
        Caption = '&Sair'
        ShortCut = 'Ctrl+Q'
        OnClick = mniSairClick
      end
    end
    object mniFaturamento: TMenuItem
      Caption = '&Faturamento'
      object mniEfeFatHosp: TMenuItem
        Caption = '&Efetivos para Faturamento Hospitalar'
        OnClick = mniEfeFatHospClick
      end
    end
    object mniJanela: TMenuItem
      Caption = '&Janela'
      object mniCascata: TMenuItem
        Caption = '&Cascata'
        OnClick = mniCascataClick
      end
      object mniLadoALado: TMenuItem
        Caption = '&Lado a lado'
        OnClick = mniLadoALadoClick
      end
    end
  end
end
)";
}  // namespace

void TfrmPrincipal::RegisterDefinition() {
  static const bool registered =
      (TFormDefinitions::Register(QStringLiteral("TfrmPrincipal"), QString::fromUtf8(kDefinition)),
       true);
  (void)registered;
}

TfrmPrincipal::TfrmPrincipal(TComponent* AOwner) : TForm(AOwner) { RegisterDefinition(); }

TfrmPrincipal::~TfrmPrincipal() {
  try {
    UnloadPackage();
  } catch (...) {
  }
}

void TfrmPrincipal::DeclareForm(TFormDeclaration& d) {
  TForm::DeclareForm(d);
  d.Member("mnuPrincipal", mnuPrincipal);
  d.Member("mniEfeFatHosp", mniEfeFatHosp);
  d.Method("mniEfeFatHospClick", this, &TfrmPrincipal::mniEfeFatHospClick);
  d.Method("mniSairClick", this, &TfrmPrincipal::mniSairClick);
  d.Method("mniCascataClick", this, &TfrmPrincipal::mniCascataClick);
  d.Method("mniLadoALadoClick", this, &TfrmPrincipal::mniLadoALadoClick);
}

void TfrmPrincipal::SetPackageFile(const QString& fileName) {
  UnloadPackage();
  package_ = std::make_unique<TPackageLoader>(fileName);
}

void TfrmPrincipal::UnloadPackage() {
  if (package_) package_->Unload();
}

bool TfrmPrincipal::OpenScreen() {
  if (!package_) return false;
  try {
    package_->IniProc();
    return true;
  } catch (const std::exception& e) {
    Application()->HandleException(e);
  } catch (...) {
    Application()->HandleException(
        Exception(QStringLiteral("Erro desconhecido ao abrir a tela do pacote %1.")
                      .arg(package_->FileName())));
  }
  return false;
}

void TfrmPrincipal::mniEfeFatHospClick(TObject*) { OpenScreen(); }

void TfrmPrincipal::mniSairClick(TObject*) { Close(); }

void TfrmPrincipal::mniCascataClick(TObject*) {
  if (QMdiArea* area = MdiArea()) area->cascadeSubWindows();
}

void TfrmPrincipal::mniLadoALadoClick(TObject*) {
  if (QMdiArea* area = MdiArea()) area->tileSubWindows();
}

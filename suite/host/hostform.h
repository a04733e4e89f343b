#pragma once
// The suite's MDI frame: the application's main form, whose menu opens the screen of a
// package through TPackageLoader.

#include <memory>

#include "classlib/core/forms.h"
#include "classlib/core/menus.h"
#include "suite/host/packageloader.h"

class TfrmPrincipal : public TForm {
  KVR_COMPONENT(TfrmPrincipal)

 public:
  explicit TfrmPrincipal(TComponent* AOwner = nullptr);
  ~TfrmPrincipal() override;

  TMainMenu* mnuPrincipal = nullptr;
  TMenuItem* mniEfeFatHosp = nullptr;

  // The package the menu entry opens; loaded on first use, unloaded by UnloadPackage or
  // when the frame goes.
  void SetPackageFile(const QString& fileName);
  TPackageLoader* Package() const { return package_.get(); }

  // Calls the package's IniProc; an error is shown by the application's error display.
  // Returns false when it failed.
  bool OpenScreen();
  void UnloadPackage();

  void mniEfeFatHospClick(TObject* Sender);
  void mniSairClick(TObject* Sender);
  void mniCascataClick(TObject* Sender);
  void mniLadoALadoClick(TObject* Sender);

  // Registers the frame's definition (once).
  static void RegisterDefinition();

 protected:
  void DeclareForm(TFormDeclaration& d) override;

 private:
  std::unique_ptr<TPackageLoader> package_;
};

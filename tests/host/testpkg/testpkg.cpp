// A stand-in package for the host's tests: the entries of a suite package around a
// trivial MDI form. Each entry appends its name to the file named by KVR_TESTPKG_LOG;
// KVR_TESTPKG_FAIL=1 makes IniProc raise. Its form holds a grid, so that the package
// needs a library of registered component classes, as the suite's packages do.

#include <QFile>

#include "classlib/core/forms.h"
#include "classlib/db/dbgrids.h"
#include "suite/host/package.h"

namespace {

class TfrmTestePkg : public TForm {
  KVR_COMPONENT(TfrmTestePkg)
 public:
  explicit TfrmTestePkg(TComponent* AOwner) : TForm(AOwner) {}
  TDBGrid* dbgTeste = nullptr;

 protected:
  void DeclareForm(TFormDeclaration& d) override {
    TForm::DeclareForm(d);
    d.Member("dbgTeste", dbgTeste);
  }
};

TfrmTestePkg* frmTestePkg = nullptr;
int initCount = 0;

void log(const char* entry) {
  QFile f(qEnvironmentVariable("KVR_TESTPKG_LOG"));
  if (f.fileName().isEmpty() || !f.open(QIODevice::Append)) return;
  f.write(entry);
  f.write("\n");
}

const char* const requires_[] = {"classlib", nullptr};
const char* const units[] = {"testpkg", nullptr};
const TPackageInfo info{"Pkg_teste", "Pacote de teste", requires_, units};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void Initialize() {
  log("Initialize");
  if (initCount++ > 0) return;
  frmTestePkg = nullptr;
  TFormDefinitions::Register(QStringLiteral("TfrmTestePkg"),
                             QStringLiteral("object frmTestePkg: TfrmTestePkg\n"
                                            "  Caption = 'Tela de teste'\n"
                                            "  FormStyle = fsMDIChild\n"
                                            "  Width = 300\n"
                                            "  Height = 200\n"
                                            "  object dbgTeste: TDBGrid\n"
                                            "    Align = alClient\n"
                                            "  end\n"
                                            "end\n"));
}

__attribute__((visibility("default"))) void Finalize() {
  log("Finalize");
  if (--initCount > 0) return;
  TFormDefinitions::Unregister(QStringLiteral("TfrmTestePkg"));
}

__attribute__((visibility("default"))) const TPackageInfo* GetPackageInfoTable() { return &info; }

__attribute__((visibility("default"))) void IniProc() {
  log("IniProc");
  if (qEnvironmentVariable("KVR_TESTPKG_FAIL") == QLatin1String("1"))
    throw Exception(QStringLiteral("Falha de teste na abertura da tela."));
  if (!frmTestePkg) Application()->CreateForm(frmTestePkg);
  frmTestePkg->SetWindowState(wsNormal);
  frmTestePkg->Show();
}

}  // extern "C"

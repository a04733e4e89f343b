/*
 * Keeps a package's shared library and its resolved entries in step with a record of the
 * application's components from before its Initialize ran. Load fills that record, IniProc loads
 * on demand, and Unload deletes what the record lacks before Finalize runs and the library goes. A
 * set library_ marks the package as loaded.
 */
#include "suite/host/packageloader.h"

#include "classlib/base/sysutils.h"
#include "classlib/core/forms.h"

TPackageLoader::TPackageLoader(QString fileName) : fileName_(std::move(fileName)) {}

TPackageLoader::~TPackageLoader() {
  try {
    Unload();
  } catch (...) {
    // A failing Finalize at shutdown has no one left to tell.
  }
}

void TPackageLoader::Load() {
  if (library_) return;
  // Held locally until everything has succeeded, so a throw leaves the loader unloaded and Load
  // can be tried again.
  auto lib = std::make_unique<QLibrary>(fileName_);
  if (!lib->load())
    throw Exception(QStringLiteral("Não foi possível carregar o pacote %1: %2")
                        .arg(fileName_, lib->errorString()));
  auto ini = reinterpret_cast<TPackageProc>(lib->resolve("IniProc"));
  // Checked before Initialize runs, so a rejected library needs no Finalize. The other three
  // entries are optional.
  if (!ini) {
    lib->unload();
    throw Exception(QStringLiteral("O pacote %1 não exporta a entrada IniProc.").arg(fileName_));
  }
  auto initialize = reinterpret_cast<TPackageProc>(lib->resolve("Initialize"));
  auto finalize = reinterpret_cast<TPackageProc>(lib->resolve("Finalize"));
  auto getInfo = reinterpret_cast<TGetPackageInfoTable>(lib->resolve("GetPackageInfoTable"));

  // Taken before Initialize, which may itself create components. With 3 components here and 5 at
  // Unload, the 2 not in the set are deleted.
  std::set<const TComponent*> before;
  TApplication* app = Application();
  for (int i = 0; i < app->ComponentCount(); ++i) before.insert(app->Components(i));

  if (initialize) {
    try {
      initialize();
    } catch (...) {
      // A failed Initialize is still balanced; an error from Finalize is swallowed so that the
      // first one reaches the caller.
      if (finalize) {
        try {
          finalize();
        } catch (...) {
        }
      }
      lib->unload();
      throw;
    }
  }
  before_ = std::move(before);
  iniProc_ = ini;
  finalize_ = finalize;
  info_ = getInfo ? getInfo() : nullptr;
  library_ = std::move(lib);
}

void TPackageLoader::IniProc() {
  Load();
  iniProc_();
}

void TPackageLoader::Unload() {
  if (!library_) return;
  // The package's forms run code of the package: they go before it does.
  // One at a time: destroying one may take others with it.
  TApplication* app = Application();
  // Each deletion can shift the indexes, so the search restarts from the end of the list.
  for (;;) {
    TComponent* made = nullptr;
    for (int i = app->ComponentCount() - 1; i >= 0 && !made; --i)
      if (!before_.count(app->Components(i))) made = app->Components(i);
    if (!made) break;
    if (made == app->MainForm()) app->SetMainForm(nullptr);
    delete made;
  }
  // State is reset before Finalize runs: if it throws, the loader already counts as unloaded and a
  // second Unload returns at once.
  const TPackageProc finalize = finalize_;
  std::unique_ptr<QLibrary> lib = std::move(library_);
  iniProc_ = finalize_ = nullptr;
  info_ = nullptr;
  before_.clear();
  try {
    if (finalize) finalize();
  } catch (...) {
    lib->unload();
    throw;
  }
  lib->unload();
}

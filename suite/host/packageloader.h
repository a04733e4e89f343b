#pragma once
// Loads a package of the suite (a shared library exporting the entries of
// suite/host/package.h), opens its screen and unloads it.

#include <QLibrary>
#include <QString>
#include <memory>
#include <set>

#include "suite/host/package.h"

class TComponent;

class TPackageLoader {
 public:
  explicit TPackageLoader(QString fileName);
  ~TPackageLoader();  // unloads
  TPackageLoader(const TPackageLoader&) = delete;
  TPackageLoader& operator=(const TPackageLoader&) = delete;

  QString FileName() const { return fileName_; }
  bool IsLoaded() const { return library_ != nullptr; }
  // The package's description; nullptr when it exports none or is not loaded.
  const TPackageInfo* Info() const { return info_; }

  // Loads the library, checks that it exports IniProc and runs its Initialize. Raises
  // Exception (in Portuguese, naming the file) when it cannot; does nothing when loaded.
  void Load();
  // Loads when needed, then calls IniProc. Its exceptions reach the caller unchanged.
  void IniProc();
  // Destroys the forms the package created, runs Finalize and unloads the library.
  void Unload();

 private:
  QString fileName_;
  std::unique_ptr<QLibrary> library_;
  TPackageProc iniProc_ = nullptr;
  TPackageProc finalize_ = nullptr;
  const TPackageInfo* info_ = nullptr;
  std::set<const TComponent*> before_;  // the application's components before the load
};

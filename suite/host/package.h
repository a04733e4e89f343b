#pragma once
// The entries every package of the suite exports (C linkage, plain names), as the host
// kvr-host (suite/host) finds and calls them:
//
//   Initialize()           load entry: runs the initialisation of the package's modules
//                          once (a shared count: later calls only count)
//   Finalize()             unload entry: balances Initialize; the last call finalises
//   GetPackageInfoTable()  description of the package (may be absent)
//   IniProc()              opens the package's screen; errors leave it as C++ exceptions
//                          (Exception from classlib/base/sysutils.h), which the host shows
//
// The host calls Initialize right after loading the library and Finalize right before
// unloading it, after destroying every form the package created (the forms owned by the
// application object that did not exist before the load), so no object whose code lives in
// the package outlives it.

extern "C" {

struct TPackageInfo {
  const char* Name;               // e.g. "Pkg_kvr21500"
  const char* Description;        // e.g. "Efetivos para Faturamento Hospitalar"
  const char* const* Requires;    // packages it needs, nullptr-terminated
  const char* const* Units;       // modules it contains, nullptr-terminated
};

using TPackageProc = void (*)();
using TGetPackageInfoTable = const TPackageInfo* (*)();

}  // extern "C"

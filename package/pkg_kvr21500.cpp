// Package Pkg_kvr21500: the load, unload and description entries and the host's entry
// IniProc. The screen itself is the module Cli_kvr21500 (screen/).

#include "screen/cli_kvr21500.h"
#include "screen/cli_kvr21500_module.h"
#include "suite/host/package.h"

namespace {

const char* const kRequires[] = {
    "classlib_base", "classlib_mask", "classlib_data", "classlib", "classlib_db",
    "_qdl", "_frm", "_ger", "_lib", "_qr", nullptr};
const char* const kUnits[] = {"Pkg_kvr21500", "Cli_kvr21500", nullptr};
const TPackageInfo kInfo = {"Pkg_kvr21500", "Efetivos para Faturamento Hospitalar",
                            kRequires, kUnits};

}  // namespace

extern "C" {

KVR21500_EXPORT void Initialize() { Cli_kvr21500::Initialization(); }

KVR21500_EXPORT void Finalize() { Cli_kvr21500::Finalization(); }

KVR21500_EXPORT const TPackageInfo* GetPackageInfoTable() { return &kInfo; }

KVR21500_EXPORT void IniProc() { CriaEfeFatHosp(); }

}  // extern "C"

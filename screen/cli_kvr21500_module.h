#pragma once
// Module state of Cli_kvr21500 that stays inside the package (hidden from its interface),
// and the module's initialisation and finalisation, run by the package entries.

#include <QString>

extern bool boFormCriado;    // true once the screen instance exists
extern QString stUltCliente;  // client field's text after the last successful validation

namespace Cli_kvr21500 {
// Counted: only the first Initialization and the Finalization that balances it act.
void Initialization();
void Finalization();
}  // namespace Cli_kvr21500

#pragma once
// Consistency helpers of the suite's utility package (library qdl): normalisation of
// codes, edit masks of the suite's fields, error display and the server's result envelope.

#include <QString>

#include "classlib/data/variant.h"

class TWinControl;

namespace Consiste {

// True when the text is empty or holds only spaces.
bool EmptyString(const QString& text);

// A code in its stored form. Spaces are dropped (codes hold none); a code of digits only
// is zero-padded on the left to `width` ("12", 4 -> "0012"; surplus leading zeros go when
// it is longer, "000012", 4 -> "0012"); any other code is upper-cased ("t" -> "T"). An
// empty code stays empty. A code that is longer than `width` otherwise is left as it is,
// so that the look-up reports it as not registered instead of finding a cut one.
QString Ajusta(const QString& code, int width);

// A registration number (CNPJ or CPF) keeps only its digits, in place; returns it too.
QString Ajusta_Inscricao(QString& nr);

// Edit mask of the registration number for a legal-person type: "J" (company, CNPJ)
// "99.999.999/9999-99;0;_", "F" (person, CPF) "999.999.999-99;0;_", "" for any other.
QString PictPess(const QString& type);

// Edit mask of a date field, built from the regional short date format with literals
// saved and trailing blanks trimmed: "!99/99/9999;1;_" for dd/MM/yyyy and MM/dd/yyyy.
QString DateMask();

// The user sees the text (an error box through the application's presenter); when
// `abort` is true the silent abort (EAbort) then ends the event under way.
void MensErro(const QString& text, bool abort = true);

// Opens a remote method's result: the envelope [ok, payload-or-error-text] that
// TNetConnection's calls return (suite/net/netconnection.h).
//  - ok: returns the payload.
//  - not ok: `raiseError` true raises Exception with the server's text; false shows the
//    text with MensErro(text, false) and returns an empty variant.
//  - anything else is not an envelope: raised (or shown) as "Resposta inválida do
//    servidor de aplicação.".
// `helpContext` is the help topic of the error, 0 for none; kept for the call sites, it
// does not change what happens.
Variant CheckResultServ(const Variant& result, bool raiseError = true, int helpContext = 0);

// Enables or disables every control inside the container, at every depth; the container
// itself keeps its state, so that it can be enabled again by the same call.
void SetChildEnabled(TWinControl* container, bool flag);

}  // namespace Consiste

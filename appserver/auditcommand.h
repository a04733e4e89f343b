#pragma once
// `kvr-appserver audit`: the audit trail of the stored counts, oldest change first, as a
// table for the terminal or as CSV for a spreadsheet.

#include <QString>
#include <QStringList>

namespace appserver {

int RunAuditCommand(const QStringList& arguments);

// A CSV field as RFC 4180 quotes it; a text a spreadsheet would take for a formula
// (=, +, -, @, tab, carriage return first) is kept as text with a leading apostrophe.
QString CsvField(const QString& text, bool number = false);

}  // namespace appserver

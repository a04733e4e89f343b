#pragma once
// `kvr-appserver backup --database sqlite:PATH DEST`: a consistent copy of a live SQLite
// database, taken while servers go on saving.

#include <QStringList>

namespace appserver {

int RunBackup(const QStringList& arguments);

}  // namespace appserver

#pragma once
// `kvr-appserver close --database URL --branch B --client C --until DATE`: records a billing
// closure as the closing program must (docs/appserver.md, "Recording a closure").

#include <QStringList>

namespace appserver {

int RunClose(const QStringList& arguments);

}  // namespace appserver

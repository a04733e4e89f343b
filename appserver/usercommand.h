#pragma once
// `kvr-appserver user ...`: the users of the server's database (users.h).

#include <QStringList>

namespace appserver {

int RunUserCommand(const QStringList& arguments);

}  // namespace appserver

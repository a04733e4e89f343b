/*
 * Keeps the one table that ties a command's name to the function that runs it; a linear search
 * finds the entry or yields null.
 */
#include "appserver/commands.h"

#include "appserver/backup.h"
#include "appserver/close.h"
#include "appserver/usercommand.h"

namespace appserver {

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"backup", RunBackup},
      {"close", RunClose},
      {"user", RunUserCommand},
  };
  return commands;
}

const Command* FindCommand(const QString& name) {
  for (const Command& c : Commands())
    if (name == QLatin1String(c.name)) return &c;
  return nullptr;
}

}  // namespace appserver

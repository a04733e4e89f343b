#include "appserver/commands.h"

namespace appserver {

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
  };
  return commands;
}

const Command* FindCommand(const QString& name) {
  for (const Command& c : Commands())
    if (name == QLatin1String(c.name)) return &c;
  return nullptr;
}

}  // namespace appserver

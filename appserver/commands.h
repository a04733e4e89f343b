#pragma once
// The commands of kvr-appserver besides serving (`kvr-appserver NAME ARGS...`): each is one
// entry of the table in commands.cpp, written in a file of its own.

#include <QStringList>
#include <functional>
#include <vector>

namespace appserver {

struct Command {
  const char* name;
  // The arguments after the command's name; the exit status.
  std::function<int(const QStringList& arguments)> run;
};

const std::vector<Command>& Commands();
const Command* FindCommand(const QString& name);

}  // namespace appserver

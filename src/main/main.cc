// The process entry: the console is guarded and colour decided before anything is
// printed, then the host's start-up either sends the metadata or runs one command.
#include <iostream>

#include "host/plugin.h"
#include "main/plugin.h"
#include "terminal/color.h"
#include "terminal/console.h"

int main(int argc, char** argv) {
  terminal::GuardConsole();
  terminal::InitColorSupport();
  entry::NimbaraRuntimeManageCli plugin;
  int status = host::Start(argc, argv, plugin, std::cout);
  std::cout.flush();
  return status;
}

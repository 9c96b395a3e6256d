// Writes the manual page tarnwick(1) from the command table, for the build: a program of
// its own, so that the plug-in never carries the page.
//
//   manpage DATE OUTPUT     DATE as YYYY-MM-DD, the date of the release
#include "cli/manpage.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "cli/cmds.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: manpage DATE OUTPUT\n";
    return 2;
  }
  const std::string page = cli::ManPage(cli::CommandRows(), argv[1]);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << page;
  out.close();
  if (!out) {
    std::cerr << "manpage: cannot write " << argv[2] << "\n";
    std::remove(argv[2]);
    return 1;
  }
  return 0;
}

// Writes the TypeScript declarations of the bound object from the method
// table into the directory given.
#include <cstdio>
#include <fstream>
#include <string>

#include "internal/desktop/methods.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::ofstream(dir + "/access.d.ts", std::ios::binary | std::ios::trunc)
      << quarrix::desktop::TypeScriptDeclarations();
  return 0;
}

/*
 * Prepares memory, then runs RunPelkFS on every argument, returning its exit code.
 */
#include <string>
#include <vector>

#include "app/pelkApp.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  platform::PrepareMemory();
  std::vector<std::string> args(argv, argv + argc);
  return RunPelkFS(args);
}

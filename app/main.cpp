#include <string>
#include <vector>

#include "app/pelkApp.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return RunPelkFS(args);
}

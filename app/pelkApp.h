// The command-line front end: start-up, banner, mode selection and the order
// of each mode's phases.
#pragma once

#include <string>
#include <vector>

// Runs one command (args[0] is the program name) and returns the exit code.
int RunPelkFS(std::vector<std::string> args);

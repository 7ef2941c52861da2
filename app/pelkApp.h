// The command-line front end: start-up, banner, mode selection and the order
// of each mode's phases.
#pragma once

#include <string>
#include <vector>

// Runs one command (args[0] is the program name) and returns the exit code.
int RunPelkFS(const std::vector<std::string>& args);

// Lines of commands whose name or pattern argument is missing.
inline constexpr const char* kMissingMask = "Please specify a file name pattern!";
inline constexpr const char* kMissingFile = "Please specify a file name!";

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

// When pelkFS.log cannot be made because another run in the same working
// folder writes it.
// A run stopped with its table or header files out of step with the
// archives, and no record to take its changes back.
inline std::string MsgOutOfStep(const std::string& dir) {
  return "pelk.fat and the header files of " + dir +
         " do not describe its archives now; pelkFS -fix " + dir + " forms them again";
}
inline std::string MsgLogHeld(const std::string& folder) {
  return "Cannot create file pelkFS.log - another pelkFS run in " + folder + " holds it";
}
// "-l" refuses a list file that would overwrite a file of the game directory.
inline std::string MsgListOverGameFile(const std::string& file, const std::string& dir) {
  return "Can't write the file list into " + file + " - it is a file of the pelk FS in " + dir;
}

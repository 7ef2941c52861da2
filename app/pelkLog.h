// The message log: every line goes to the console and to pelkFS.log at once,
// and error lists are printed through one reporter.
#pragma once

#include <stdexcept>
#include <string>

#include "script/PFStypes.h"

inline constexpr const char* kLogFileName = "pelkFS.log";

// Raised by ReportErrors after it printed a fatal entry; the entry point
// catches it, releases what the run holds and exits with code 1.
class EFatalStop : public std::runtime_error {
 public:
  EFatalStop() : std::runtime_error("fatal entry reported") {}
};

// Creates (truncates) pelkFS.log in the working directory. Returns false when
// it cannot be created.
bool OpenLog();
void CloseLog();

// Writes text and a line end to the console, then text and CR LF to the log;
// each line reaches the file before the call returns.
void LogLine(const std::string& text);

// "NOTE", "WARNING" or "FATAL".
const char* SeverityWord(uint8_t severity);

// Writes one entry as its severity word, three blanks and its message.
void LogError(const TError& error);

// Called with every entry that LogError or ReportErrors prints, after it is
// printed (nullptr: none). For output that gathers the run's messages.
using MessageObserver = void (*)(const TError& error);
void SetMessageObserver(MessageObserver observer);

// Prints the entries in order as word, three blanks and message; raises
// EFatalStop right after printing a fatal entry.
void ReportErrors(const TErrorArray& errors);

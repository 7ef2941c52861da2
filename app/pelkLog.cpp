#include "app/pelkLog.h"

#include <memory>

#include "platform/platform.h"

namespace {
std::unique_ptr<platform::FileStream> gLog;
}

bool OpenLog() {
  try {
    gLog = std::make_unique<platform::FileStream>(kLogFileName,
                                                  platform::FileStream::Mode::kCreate);
    return true;
  } catch (const EFileError&) {
    return false;
  }
}

void CloseLog() { gLog.reset(); }

void LogLine(const std::string& text) {
  platform::ConsoleLine(text);
  if (!gLog) return;
  std::string line = text;
  line += "\r\n";
  gLog->Write(line.data(), static_cast<int64_t>(line.size()));
}

const char* SeverityWord(uint8_t severity) {
  switch (severity) {
    case esNote:
      return "NOTE";
    case esWarning:
      return "WARNING";
    default:
      return "FATAL";
  }
}

void LogError(const TError& error) {
  LogLine(std::string(SeverityWord(error.Severity)) + "   " + error.Message);
}

void ReportErrors(const TErrorArray& errors) {
  for (const TError& e : errors) {
    LogError(e);
    if (e.Severity == esFatal) throw EFatalStop();
  }
}

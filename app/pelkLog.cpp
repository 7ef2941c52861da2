/*
 * Sends each line to the console at once and buffers it for pelkFS.log. The buffer is written when
 * it reaches 64 KiB and before every public call returns. Each printed entry is then passed to the
 * one optional observer. Without OpenLog, lines reach only the console.
 */
#include "app/pelkLog.h"

#include <memory>

#include "platform/platform.h"

namespace {
std::unique_ptr<platform::FileStream> gLog;
// Lines not yet in the file. A report of thousands of entries would
// otherwise cost a system call per line; every public call below returns
// with its lines in the file.
std::string gPending;
constexpr size_t kPendingLimit = 64 * 1024;
MessageObserver gObserver = nullptr;

void WritePending() {
  if (!gLog || gPending.empty()) {
    gPending.clear();
    return;
  }
  std::string pending;
  // The buffer is emptied before the write, so its text cannot be written a second time.
  pending.swap(gPending);
  gLog->Write(pending.data(), static_cast<int64_t>(pending.size()));
}

void AddLine(const std::string& text) {
  platform::ConsoleLine(text);
  if (!gLog) return;
  gPending += text;
  gPending += "\r\n";
  if (gPending.size() >= kPendingLimit) WritePending();
}

void AddEntry(const TError& error) {
  AddLine(std::string(SeverityWord(error.Severity)) + "   " + error.Message);
  if (gObserver) gObserver(error);
}
}  // namespace

bool OpenLog() {
  try {
    gLog = std::make_unique<platform::FileStream>(kLogFileName,
                                                  platform::FileStream::Mode::kCreate);
    return true;
  } catch (const EFileError&) {
    return false;
  }
}

void SetMessageObserver(MessageObserver observer) { gObserver = observer; }

void CloseLog() {
  // Pending text is dropped rather than written, because every public call has already flushed its
  // lines.
  gPending.clear();
  gLog.reset();
}

void LogLine(const std::string& text) {
  AddLine(text);
  WritePending();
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
  AddEntry(error);
  WritePending();
}

void ReportErrors(const TErrorArray& errors) {
  for (const TError& e : errors) {
    AddEntry(e);
    if (e.Severity == esFatal) {
      // Entries after the fatal one are never printed.
      WritePending();
      throw EFatalStop();
    }
  }
  WritePending();
}

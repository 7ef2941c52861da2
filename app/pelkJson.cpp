#include "app/pelkJson.h"

#include "app/pelkLog.h"
#include "platform/platform.h"

namespace {
TJsonReport* gRecording = nullptr;
}  // namespace

TJsonReport::TJsonReport(const std::string& command) {
  doc_["command"] = command;
  gRecording = this;
  SetMessageObserver(&TJsonReport::Observe);
}

TJsonReport::~TJsonReport() {
  if (gRecording != this) return;
  SetMessageObserver(nullptr);
  gRecording = nullptr;
}

void TJsonReport::Observe(const TError& error) {
  if (!gRecording || error.Severity == esNote) return;
  auto& list = error.Severity == esWarning ? gRecording->warnings_ : gRecording->errors_;
  list.push_back({{"text", error.Message}});
}

void TJsonReport::AddStop(const std::string& text) { errors_.push_back({{"text", text}}); }

void TJsonReport::Write(int exitCode) {
  doc_["warnings"] = warnings_;
  doc_["errors"] = errors_;
  doc_["exit_code"] = exitCode;
  // Names and paths are the system's bytes, not always UTF-8: a byte that
  // is not becomes U+FFFD rather than costing the whole document.
  const std::string text =
      doc_.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  platform::WriteStdout(text.data(), text.size());
  platform::FlushStdout();
}

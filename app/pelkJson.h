// Output for tools: a command run with "--json" writes one JSON document to
// standard output, and its lines go to standard error and the log.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "script/PFStypes.h"

// The document of one run: the command's facts (fields in lower case with
// underscores, sizes as numbers), then what the run printed besides them:
// "warnings" and "errors" as objects {"text": message line without its
// severity word}, and "exit_code".
class TJsonReport {
 public:
  // Starts recording every WARNING and FATAL entry the reporter prints
  // (one report at a time). command: the command word without its dash.
  explicit TJsonReport(const std::string& command);
  // Stops recording.
  ~TJsonReport();
  TJsonReport(const TJsonReport&) = delete;
  TJsonReport& operator=(const TJsonReport&) = delete;

  // The document's top-level object, for the command's facts.
  nlohmann::ordered_json& Facts() { return doc_; }
  // A line that stopped the run without being an entry ("Can't find ...").
  void AddStop(const std::string& text);
  // Writes the document and a line end to standard output. Raises
  // "Stream write error".
  void Write(int exitCode);

 private:
  static void Observe(const TError& error);
  nlohmann::ordered_json doc_;  // fields in the order they are set
  nlohmann::ordered_json warnings_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json errors_ = nlohmann::ordered_json::array();
};

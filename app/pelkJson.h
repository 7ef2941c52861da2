// Output for tools: a command run with "--json" writes one JSON document to
// standard output, and its lines go to standard error and the log.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fs/pelkFSclass.h"
#include "script/PFSscnparser.h"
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

  // The WARNING entries printed so far that are about a task (TError::Task),
  // in the order printed.
  const TErrorArray& TaskWarnings() const { return taskWarnings_; }

 private:
  static void Observe(const TError& error);
  TErrorArray taskWarnings_;
  nlohmann::ordered_json doc_;  // fields in the order they are set
  nlohmann::ordered_json warnings_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json errors_ = nlohmann::ordered_json::array();
};

// The facts of the runs that change files.

// "archives": every table archive that is there or that the plan makes, then
// every archive the script names, each with the route of its tasks: "in
// place", "rebuilt", "new" (the run makes it) or "untouched". Called after
// LoadTasks, before ApplyTasks. mounts: the script's, in MountedBigs order.
nlohmann::ordered_json ArchiveRoutes(const TPFS& fs, const TBigMountArray& mounts);

// "tasks" of a script run: every task and "-cp" line with its line number,
// what it asked and its "result": "done", "refused" (with the "refusal", the
// text of the WARNING that refused it) or "skipped" (not reached, or passed
// over without a message); "warnings" about it besides. done: the Lines of
// the tasks carried out; warnings: report.TaskWarnings(), of which the first
// readerWarnings are the script reader's.
nlohmann::ordered_json ScriptTasks(const std::vector<TAskedLine>& asked,
                                   const std::vector<int32_t>& done, const TErrorArray& warnings,
                                   size_t readerWarnings);
// "tasks" of "-c": each file of the folder, the same way, without a line.
nlohmann::ordered_json FolderTasks(const TTaskArray& tasks, const std::vector<int32_t>& done,
                                   const TErrorArray& warnings);
// "ignored_lines": the lines a run passes over without a message.
nlohmann::ordered_json IgnoredLines(const std::vector<TIgnoredLine>& ignored);

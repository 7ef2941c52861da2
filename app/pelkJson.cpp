/*
 * Builds the JSON report of a run. A TJsonReport registers a static observer with the log, so each
 * WARNING and FATAL entry printed while it lives is copied into its warnings or errors list, and
 * warnings about a task are also kept whole. ArchiveRoutes, ScriptTasks, FolderTasks and
 * IgnoredLines turn the run's task state and those kept warnings into arrays that the command
 * stores through Facts(). Write then appends the two lists and the exit code and prints the
 * document once to standard output.
 */
#include "app/pelkJson.h"

#include <unordered_map>
#include <unordered_set>

#include "app/pelkLog.h"
#include "fs/pelkFSmessages.h"
#include "platform/platform.h"

namespace {
// Observe is a plain function pointer and carries no object, so it reaches the report through this
// pointer. The latest constructor sets it, and only that same report's destructor clears it.
TJsonReport* gRecording = nullptr;
}  // namespace

TJsonReport::TJsonReport(const std::string& command) {
  doc_["command"] = command;
  gRecording = this;
  SetMessageObserver(&TJsonReport::Observe);
}

TJsonReport::~TJsonReport() {
  // A report that a later one has replaced leaves the observer and pointer alone, so destroying it
  // does not stop the newer report's recording.
  if (gRecording != this) return;
  SetMessageObserver(nullptr);
  gRecording = nullptr;
}

void TJsonReport::Observe(const TError& error) {
  // Notes are dropped. Warnings go to warnings_, and every other severity goes to errors_.
  if (!gRecording || error.Severity == esNote) return;
  auto& list = error.Severity == esWarning ? gRecording->warnings_ : gRecording->errors_;
  list.push_back({{"text", error.Message}});
  // The code field is added only when there is one, so entries without a code stay {"text": ...}.
  if (!error.Code.empty()) list.back()["code"] = error.Code;
  // A task warning with a non-negative Task is kept whole so that ScriptTasks and FolderTasks can
  // match it to its task.
  if (error.Severity == esWarning && error.Task >= 0) gRecording->taskWarnings_.push_back(error);
}

// A stop line joins errors_ directly, without a code, because it never passes through the log's
// observer.
void TJsonReport::AddStop(const std::string& text) { errors_.push_back({{"text", text}}); }

void TJsonReport::Write(int exitCode) {
  // These fields are set last, so in the ordered document they follow every fact the command
  // added.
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

namespace {

constexpr const char* kResultDone = "done";
constexpr const char* kResultRefused = "refused";
constexpr const char* kResultSkipped = "skipped";

// The verb of a script's action word ("-a|3" -> "add").
const char* WordAction(const std::string& typed) {
  // Only the text before '|' counts. Any word not matched here, such as a copy line's word, is
  // reported as "copy".
  const std::string word = typed.substr(0, typed.find('|'));
  if (word == "-r") return ActionVerb(taReplace);
  if (word == "-a") return ActionVerb(taAdd);
  if (word == "-ar") return ActionVerb(taAddOrReplace);
  if (word == "-e") return ActionVerb(taExtract);
  if (word == "-del") return ActionVerb(taDelete);
  return "copy";
}

nlohmann::ordered_json TextOrNull(const std::string& text) {
  // An empty text becomes JSON null, so an absent file or big id reads as null rather than "".
  return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

// The warnings about each task, split by who gave them.
struct TaskTexts {
  // Keyed by task line, this holds every warning text about that line in print order.
  std::unordered_map<int32_t, std::vector<const std::string*>> all;
  // This is the reader's last warning about a line, which is the refusal of a line the reader did
  // not accept.
  std::unordered_map<int32_t, const std::string*> lastOfReader;
  // This is the last warning given after reading, which is the refusal of an accepted task the run
  // did not carry out.
  std::unordered_map<int32_t, const std::string*> lastOfRun;
};

TaskTexts SortWarnings(const TErrorArray& warnings, size_t readerWarnings) {
  TaskTexts texts;
  for (size_t i = 0; i < warnings.size(); ++i) {
    const TError& w = warnings[i];
    texts.all[w.Task].push_back(&w.Message);
    (i < readerWarnings ? texts.lastOfReader : texts.lastOfRun)[w.Task] = &w.Message;
  }
  return texts;
}

// "result", "refusal" and "warnings" of one task.
void AddOutcome(nlohmann::ordered_json& task, bool done, const std::string* refusal,
                const std::vector<const std::string*>* warnings) {
  // Done wins over everything. Otherwise a refusal text makes the result "refused", and no text
  // leaves it "skipped". A done task gets a null refusal even when a warning exists.
  task["result"] = done ? kResultDone : refusal ? kResultRefused : kResultSkipped;
  task["refusal"] = !done && refusal ? nlohmann::ordered_json(*refusal) : nullptr;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (warnings) {
    for (const std::string* text : *warnings) list.push_back(*text);
  }
  task["warnings"] = std::move(list);
}

template <class Map>
typename Map::mapped_type Find(const Map& map, int32_t key) {
  const auto it = map.find(key);
  return it == map.end() ? typename Map::mapped_type() : it->second;
}

}  // namespace

nlohmann::ordered_json ArchiveRoutes(const TPFS& fs, const TBigMountArray& mounts) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  auto route = [](bool rebuilt, bool isNew, const TTaskArray& tasks) {
    // Having no tasks is checked first, so an archive without tasks is "untouched" even if it is
    // new.
    if (tasks.empty()) return "untouched";
    if (isNew) return "new";
    return rebuilt ? "rebuilt" : "in place";
  };
  for (size_t k = 0; k < fs.BigTasks.size(); ++k) {
    // A table slot with no loaded archive is one the run would create; such a slot with no tasks
    // is left out of the list.
    const bool isNew = !fs.Bigs[k];
    if (isNew && fs.BigTasks[k].empty()) continue;
    const std::string label =
        fs.Fat && k < fs.Fat->ArchiveNames.size() ? fs.Fat->ArchiveNames[k] : std::to_string(k);
    list.push_back({{"archive", label},
                    {"number", k},
                    {"big_id", nullptr},
                    {"route", route(fs.BigRebuild[k], isNew, fs.BigTasks[k])}});
  }
  for (size_t m = 0; m < fs.MountedBigs.size(); ++m) {
    const TpelkBIG& big = *fs.MountedBigs[m];
    // A mounted archive counts as new only when its mount asks for CreateNew. It is then reported
    // as "new" even without tasks, while mounts beyond the list count as existing.
    const bool isNew = m < mounts.size() && mounts[m].CreateNew;
    list.push_back(
        {{"archive", big.FileName},
         {"number", nullptr},
         {"big_id", big.BigId},
         {"route", isNew ? "new" : route(fs.MountedRebuild[m], false, fs.MountedTasks[m])}});
  }
  return list;
}

nlohmann::ordered_json ScriptTasks(const std::vector<TAskedLine>& asked,
                                   const std::vector<int32_t>& done, const TErrorArray& warnings,
                                   size_t readerWarnings) {
  const std::unordered_set<int32_t> doneLines(done.begin(), done.end());
  const TaskTexts texts = SortWarnings(warnings, readerWarnings);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const TAskedLine& a : asked) {
    const bool copy = std::string(WordAction(a.Word)) == "copy";
    nlohmann::ordered_json task = {
        {"line", a.Line},
        {"word", a.Word},
        {"action", WordAction(a.Word)},
        {"name", a.Name},
        {"file", TextOrNull(a.File)},
        {"archive_number", a.BigNumber >= 0 ? nlohmann::ordered_json(a.BigNumber) : nullptr},
        {"big_id", TextOrNull(a.BigId)},
        {"compressed", a.Compress}};
    // A copy is made while the script is read; a task when the run gets to it.
    const bool isDone = a.Accepted && (copy || doneLines.count(a.Line) != 0);
    // An unaccepted line can only have been refused by the reader, so its refusal is the reader's
    // last warning about it. An accepted line can only be refused by the run.
    const std::string* refusal =
        !a.Accepted ? Find(texts.lastOfReader, a.Line) : Find(texts.lastOfRun, a.Line);
    const auto all = texts.all.find(a.Line);
    AddOutcome(task, isDone, refusal, all == texts.all.end() ? nullptr : &all->second);
    list.push_back(std::move(task));
  }
  return list;
}

nlohmann::ordered_json FolderTasks(const TTaskArray& tasks, const std::vector<int32_t>& done,
                                   const TErrorArray& warnings) {
  const std::unordered_set<int32_t> doneTasks(done.begin(), done.end());
  // With readerWarnings 0, every warning counts as the run's.
  const TaskTexts texts = SortWarnings(warnings, 0);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const TTask& t : tasks) {
    nlohmann::ordered_json task = {{"action", ActionVerb(t.Action)},
                                   {"name", t.Name},
                                   {"file", t.ExternalFile},
                                   {"archive_number", t.BigNumber}};
    const auto all = texts.all.find(t.Line);
    // Outcome and warnings are matched by t.Line, so tasks that share a Line also share their done
    // state and warnings.
    AddOutcome(task, doneTasks.count(t.Line) != 0, Find(texts.lastOfRun, t.Line),
               all == texts.all.end() ? nullptr : &all->second);
    list.push_back(std::move(task));
  }
  return list;
}

nlohmann::ordered_json IgnoredLines(const std::vector<TIgnoredLine>& ignored) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const TIgnoredLine& i : ignored) list.push_back({{"line", i.Line}, {"reason", i.Reason}});
  return list;
}

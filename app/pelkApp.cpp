#include "app/pelkApp.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/pelkJson.h"
#include "app/pelkLog.h"
#include "app/pelkPlan.h"
#include "app/pelkProgress.h"
#include "app/pelkUndoCmds.h"
#include "fat/pelkFATclass.h"
#include "fs/pelkFSbrowse.h"
#include "fs/pelkFSclass.h"
#include "fs/pelkFSmessages.h"
#include "fs/pelkFSparallel.h"
#include "platform/platform.h"
#include "script/PFSscnparser.h"

namespace {

constexpr const char* kTitleLine = "pelkFS v.3 [2026-12-12] PUBLIC USE";
// The "command" of a script run's JSON document.
constexpr const char* kScriptCommand = "script";

// Ends the run with an exit code, unwinding through every open object.
struct EExit {
  int code;
};

void ShowBanner() {
  LogLine(kTitleLine);
  LogLine("");
  LogLine("");
}

std::string Pad40(const std::string& s) {
  std::string out = s;
  if (out.size() < 40) out.append(40 - out.size(), ' ');
  return out;
}

// The text a command line of the usage and help texts begins with, padded
// to the column of the descriptions.
std::string UsageColumn(const std::string& usage) {
  const std::string text = Pad40(usage);
  return text.size() > usage.size() ? text : text + " ";
}

// What one command checks before it runs: argument `position` must be an
// existing directory, a script file name, or any text that is not empty.
enum class ArgKind { kDir, kScript, kText };
struct ArgCheck {
  size_t position;
  ArgKind kind;
  const char* missing = "";  // kText: the line when it is empty
};

// One run's arguments (args[0] the program, args[1] the command word; a
// "--json" after the word is taken out) and its JSON document, if any.
struct Call {
  std::vector<std::string> args;
  TJsonReport* json = nullptr;
  bool noUndo = false;  // "--no-undo" came before the arguments
  std::string Arg(size_t i) const { return i < args.size() ? args[i] : std::string(); }
  std::string Path(size_t i) const { return platform::FromUserPath(Arg(i)); }
  // Arguments from position i on, as typed.
  std::vector<std::string> From(size_t i) const {
    return i < args.size()
               ? std::vector<std::string>(args.begin() + static_cast<long>(i), args.end())
               : std::vector<std::string>();
  }
};

// What a command is besides its word and arguments.
enum CommandFlag : unsigned {
  kInUsage = 1,       // part of the usage text shown without arguments
  kChangesFiles = 2,  // writes into a game directory
  kJson = 4,          // takes "--json" after the word
  kDataOnStdout = 8,  // its standard output is data: lines go to standard error
  kRecorded = 16,     // keeps a record that undoes it, in the folder of argument `home`
  kLeavesLog = 32,    // changes nothing: pelkFS.log stays as the last changing run left it
  kStrictArgs = 64,   // a missing or extra argument shows its usage line (see ArgCounts)
};

// One command word. The dispatch, the checks and "--help" come from these
// rows; a new command is a row, its function and its lines in the manual.
struct Command {
  const char* word;   // "": the script run, for any word no row names
  const char* usage;  // its line in the usage and help texts
  const char* help;
  std::vector<ArgCheck> checks;  // made in this order before it runs
  unsigned flags;                // CommandFlag bits
  void (*run)(const Call&);
  size_t home = 0;               // kRecorded: the folder argument (the script: its folders)
  bool Has(CommandFlag flag) const { return (flags & flag) != 0; }
};

const std::vector<Command>& Commands();

// How many arguments after the word a usage line asks for: each "<...>"
// outside brackets is needed, each one inside "[...]" may follow, and a
// "..." after the last one takes any number more.
struct ArgCounts {
  size_t least = 0;
  size_t most = 0;
  bool open = false;
};
ArgCounts CountsOf(const std::string& usage) {
  ArgCounts counts;
  int depth = 0;
  for (char c : usage) {
    if (c == '[') ++depth;
    if (c == ']') --depth;
    if (c != '<') continue;
    ++counts.most;
    if (depth == 0) ++counts.least;
  }
  counts.open = usage.find("...") != std::string::npos;
  return counts;
}

std::vector<std::string> UsageLines() {
  std::vector<std::string> lines = {"", "Usage:"};
  for (const Command& c : Commands()) {
    if (c.Has(kInUsage)) lines.push_back(UsageColumn(c.usage) + c.help);
  }
  for (const char* line : {"", "Note:", "<pelk FS dir> is the directory where ",
                           "pelk.fat and zdata_xx.big files are located", "",
                           "btw, <pelk FS> stands for <pelk file system>", ""}) {
    lines.push_back(line);
  }
  return lines;
}

void ShowUsage() {
  for (const auto& line : UsageLines()) LogLine(line);
}

// A command's own line of the help text.
std::string UsageLineOf(const Command& c) { return UsageColumn(c.usage) + c.help; }

// "--help": the usage text, then the commands it leaves out.
void ShowHelp() {
  std::vector<std::string> lines = UsageLines();
  std::string jsonWords;
  for (const Command& c : Commands()) {
    if (!c.Has(kInUsage)) lines.push_back(UsageColumn(c.usage) + c.help);
    if (c.Has(kJson)) jsonWords += (jsonWords.empty() ? "" : "|") + std::string(c.word);
  }
  lines.push_back(UsageColumn("pelkFS.exe " + jsonWords + " --json ...") +
                  "the same facts as JSON on standard output");
  lines.push_back(UsageColumn("pelkFS.exe --json <script file>") +
                  "execute script, what became of each task as JSON");
  lines.push_back(UsageColumn("pelkFS.exe --no-undo <command>") + "run without a record");
  lines.push_back("");
  for (const auto& line : lines) platform::ConsoleLine(line);
}

// The run's JSON document, while a "--json" command runs.
TJsonReport* gJson = nullptr;

// A directory argument must exist before anything is written.
void Check(const std::string& dir) {
  if (!platform::DirExists(dir)) {
    LogLine("Can't find " + dir);
    if (gJson) gJson->AddStop("Can't find " + dir);
    throw EExit{1};
  }
}

// Prints and empties the file-system object's messages.
void Report(TPFS& fs) {
  TErrorArray errors;
  errors.swap(fs.Errors);
  ReportErrors(errors);
}

// The commands that read a game directory refuse a folder without pelk.fat
// with a WARNING: there is nothing to list, extract or compare.
void NeedTable(TPFS& fs, const std::string& dir) {
  if (fs.Mounted) return;
  fs.AddError(esWarning, MsgNoTableIn(dir));
  Report(fs);
  throw EExit{1};
}

// Owns the mode's file-system object and prints what its release says.
struct ActiveFs {
  std::unique_ptr<TPFS> fs;
  explicit ActiveFs(const std::string& dir, bool planOnly = false, bool formsTable = false)
      : fs(std::make_unique<TPFS>(dir, planOnly, formsTable)) {}
  explicit ActiveFs(std::unique_ptr<TPFS> mounted) : fs(std::move(mounted)) {}
  TPFS& operator*() { return *fs; }
  TPFS* operator->() { return fs.get(); }
  void Release() {
    fs->Free();
    Report(*fs);
    fs.reset();
  }
};

// How the run's last guarded phase ended, for its JSON document.
struct StopFacts {
  bool fatal = false;      // stopped by a FATAL
  bool outOfStep = false;  // and the table or header files could not be formed after it
  bool changed = false;    // an archive of the game was changed before it
};
StopFacts gStop;

// After a fatal stop: an archive that the run already rewrote must not be
// left behind a table that points into its old layout.
void RegenerateAfterFatal(TPFS& fs) {
  if (!fs.TableArchivesChanged()) return;
  gStop.changed = true;
  fs.ClearErrors();
  fs.FormNewFat();
  fs.FormNewBH();
  for (const auto& e : fs.Errors) {
    if (e.Severity != esFatal) LogError(e);
  }
  fs.ClearErrors();
}

// Runs the phases of a mode on fs. A raised file error is reported as a FATAL
// line; either way of stopping regenerates the table first where needed.
// A FATAL that the regeneration meets again is not reported twice.
template <class Body>
void Guarded(TPFS& fs, Body body) {
  try {
    body();
  } catch (const EFileError& e) {
    gStop.fatal = true;
    // What the phase said before the error still belongs in the log.
    for (const auto& pending : fs.Errors) {
      LogError(pending);
    }
    fs.ClearErrors();
    LogError(TError{esFatal, e.Told()});
    try {
      RegenerateAfterFatal(fs);
    } catch (const EFileError& again) {
      gStop.outOfStep = true;
      if (again.Told() != e.Told()) LogError(TError{esFatal, again.Told()});
    }
    throw EFatalStop();
  } catch (const EFatalStop&) {
    gStop.fatal = true;
    try {
      RegenerateAfterFatal(fs);
    } catch (const EFileError& again) {
      gStop.outOfStep = true;
      LogError(TError{esFatal, again.Told()});
    }
    throw;
  }
}

// "outcome" of a run that changes files: "complete"; after a FATAL
// "unchanged" when nothing was changed before it, "partial" when some
// changes were made and the table and header files describe the archives
// as they are, "out of step" when they could not be formed after it.
nlohmann::ordered_json Outcome(bool changed) {
  if (!gStop.fatal) return "complete";
  if (gStop.outOfStep) return "out of step";
  return changed || gStop.changed ? "partial" : "unchanged";
}

// Guarded, with the tasks done so far in done on every way out.
template <class Body>
void GuardedKeepingDone(TPFS& fs, std::vector<int32_t>& done, Body body) {
  try {
    Guarded(fs, body);
  } catch (...) {
    done = fs.DoneTasks;
    throw;
  }
  done = fs.DoneTasks;
}

// The end of every mode that changes archives: the table and header files
// formed anew from them, each phase reported.
// The new files are forced together and only then put in place; with a
// record, the record of every one of them is forced, together, first.
void FormTableAndHeaders(TPFS& fs) {
  platform::CommitGroup group;
  undo::Batch batch;
  fs.FormNewFat();
  Report(fs);
  fs.FormNewBH();
  batch.Commit();
  group.Commit();
  Report(fs);
}

// Carries out the planned tasks, then brings the table and header files up
// to date with the archives.
void ApplyAndRegenerate(TPFS& fs) {
  fs.ApplyTasks();
  Report(fs);
  FormTableAndHeaders(fs);
}

void RunExtract(const Call& call) {
  const std::string dir = call.Path(2);
  const std::string target = call.Path(3);
  ActiveFs fs(dir);
  int32_t skipped = 0;
  Guarded(*fs, [&] {
    Report(*fs);
    skipped = fs->ExtractAll(target);
    Report(*fs);
  });
  fs.Release();
  if (skipped > 0) throw EExit{1};
}

void RunFix(const Call& call) {
  const std::string dir = call.Path(2);
  if (call.json) call.json->Facts()["directory"] = dir;
  ActiveFs fs(dir, false, true);
  Guarded(*fs, [&] {
    Report(*fs);
    FormTableAndHeaders(*fs);
  });
  fs.Release();
}

void RunList(const Call& call) {
  const std::string dir = call.Path(2);
  const std::string listFile = call.Path(3);
  ActiveFs fs(dir);
  Guarded(*fs, [&] {
    Report(*fs);
    // A typo must not put the listing over the game's own files.
    if (!listFile.empty() && fs->IsGameFile(listFile)) {
      LogError(TError{esFatal, MsgListOverGameFile(listFile, dir)});
      throw EFatalStop();
    }
    const std::vector<std::string> listing = fs->GetFileList();
    if (!listFile.empty()) {
      platform::WriteLines(listFile, listing);
    } else {
      for (const auto& line : listing) platform::ConsoleLine(line);
    }
  });
  fs.Release();
}

void RunCompile(const Call& call) {
  const std::string source = call.Path(2);
  const std::string dir = call.Path(3);
  // A JSON document names every task at the end; without one the list is
  // given back before the archive is built.
  TTaskArray kept;
  nlohmann::ordered_json routes = nlohmann::ordered_json::array();
  std::vector<int32_t> done;
  auto facts = [&] {
    if (!call.json) return;
    nlohmann::ordered_json& f = call.json->Facts();
    f["source"] = source;
    f["directory"] = dir;
    f["tasks"] = FolderTasks(kept, done, call.json->TaskWarnings());
    f["archives"] = std::move(routes);
    f["outcome"] = Outcome(!done.empty());
  };
  try {
    CreateNewFat(platform::JoinPath(dir, "pelk.fat"));
    ActiveFs fs(dir);
    GuardedKeepingDone(*fs, done, [&] {
      Report(*fs);
      {
        // The object keeps its own copies; a folder of a game's size makes
        // this list worth giving back before the archive is built.
        TTaskArray tasks;
        for (const auto& entry : platform::ListDir(source)) {
          if (entry.name == undo::kUndoFolder) continue;
          TTask t;
          t.Action = taAdd;
          t.Name = entry.name;
          t.ExternalFile = platform::JoinPath(source, entry.name);
          t.BigNumber = 0;
          t.Line = static_cast<int32_t>(tasks.size());
          tasks.push_back(std::move(t));
        }
        fs->LoadTasks(tasks);
        if (call.json) kept = std::move(tasks);
      }
      Report(*fs);
      if (call.json) routes = ArchiveRoutes(*fs, {});
      ApplyAndRegenerate(*fs);
    });
    fs.Release();
  } catch (...) {
    facts();
    throw;
  }
  facts();
}

// A script run's first phases: the table's mounting reported, the script's
// own archives mounted and its tasks planned.
void MountAndPlan(TPFS& fs, const scnparser& reader) {
  Report(fs);
  fs.MountBigs(reader.Mounts);
  Report(fs);
  fs.LoadTasks(reader.Tasks);
  Report(fs);
}

void RunScript(const Call& call) {
  const std::string scriptFile = call.Path(1);
  scnparser reader(scriptFile);
  // For a JSON document: what the run did, gathered on every way out.
  nlohmann::ordered_json routes = nlohmann::ordered_json::array();
  std::vector<int32_t> done;
  auto facts = [&] {
    if (!call.json) return;
    size_t readerWarnings = 0;
    for (const TError& e : reader.Errors) readerWarnings += e.Severity == esWarning ? 1 : 0;
    nlohmann::ordered_json& f = call.json->Facts();
    f["script"] = scriptFile;
    f["directory"] = reader.FsDir.empty() ? nlohmann::ordered_json(nullptr)
                                          : nlohmann::ordered_json(reader.FsDir);
    f["fix_directory"] = reader.FixDir.empty() || !reader.FsDir.empty()
                             ? nlohmann::ordered_json(nullptr)
                             : nlohmann::ordered_json(reader.FixDir);
    f["tasks"] = ScriptTasks(reader.Asked, done, call.json->TaskWarnings(), readerWarnings);
    f["ignored_lines"] = IgnoredLines(reader.Ignored);
    f["archives"] = std::move(routes);
    // Which tasks and copies lasted, and which did not, for a run that
    // stopped half way.
    nlohmann::ordered_json lasted = nlohmann::ordered_json::array();
    nlohmann::ordered_json notDone = nlohmann::ordered_json::array();
    for (const nlohmann::ordered_json& t : f["tasks"]) {
      (t["result"] == "done" ? lasted : notDone).push_back(t["line"]);
    }
    f["outcome"] = Outcome(!lasted.empty());
    f["done_lines"] = std::move(lasted);
    f["not_done_lines"] = std::move(notDone);
  };
  try {
    ReportErrors(reader.Errors);
    {
      ActiveFs fs(reader.FsDir, false, true);
      GuardedKeepingDone(*fs, done, [&] {
        MountAndPlan(*fs, reader);
        if (call.json) routes = ArchiveRoutes(*fs, reader.Mounts);
        ApplyAndRegenerate(*fs);
      });
      fs.Release();
    }
    if (!reader.FixDir.empty() && reader.FsDir.empty()) {
      ActiveFs fix(reader.FixDir, false, true);
      Guarded(*fix, [&] {
        Report(*fix);
        FormTableAndHeaders(*fix);
      });
      fix.Release();
    }
  } catch (...) {
    facts();
    throw;
  }
  facts();
}

// "-plan": the script run up to its planning, on objects that change
// nothing, then the plan.
void RunPlan(const Call& call) {
  const std::string scriptFile = call.Path(2);
  scnparser reader(scriptFile, true);
  ReportErrors(reader.Errors);
  const std::string fixDir = reader.FsDir.empty() ? reader.FixDir : std::string();
  std::vector<std::string> plan;
  {
    ActiveFs fs(reader.FsDir, true);
    fs->PlannedCopies = reader.PlannedCopies;
    Guarded(*fs, [&] {
      MountAndPlan(*fs, reader);
      const bool fixable =
          !fixDir.empty() && platform::FileExists(platform::JoinPath(fixDir, "pelk.fat"));
      plan = PlanLines(*fs, fixable ? fixDir : std::string());
      if (!call.noUndo) {
        plan.push_back(PlanRecordLine(*fs, reader.PlannedCopies, fixable ? fixDir : std::string()));
      }
    });
    fs.Release();
  }
  if (!fixDir.empty()) {
    ActiveFs fix(fixDir, true);
    Guarded(*fix, [&] { Report(*fix); });
    fix.Release();
  }
  for (const auto& line : plan) LogLine(line);
}

// "-check": exit code 1 when the directory differs from what -fix would
// make of it.
void RunCheck(const Call& call) {
  const std::string dir = call.Path(2);
  ActiveFs fs(dir, true);
  int32_t faults = 0;
  Guarded(*fs, [&] {
    Report(*fs);
    faults = fs->CheckFs();
    Report(*fs);
  });
  const TPFS::TCheckCounts counts = fs->CheckCounts;
  fs.Release();
  if (call.json) {
    nlohmann::ordered_json& facts = call.json->Facts();
    facts["directory"] = dir;
    facts["entries"] = counts.Entries;
    facts["archives"] = counts.Archives;
    facts["missing_archives"] = counts.Missing;
    facts["damaged_archives"] = counts.Damaged;
    facts["differing_table_entries"] = counts.EntriesDiffer;
    facts["differing_header_files"] = counts.HeadersDiffer;
    facts["faults"] = faults;
  }
  if (faults > 0) throw EExit{1};
}

size_t Digits(int64_t n) {
  size_t d = 1;
  for (; n >= 10; n /= 10) ++d;
  return d;
}

// Appends text right-aligned in width (or as it is when longer).
void AppendRight(std::string& line, const std::string& text, size_t width) {
  if (text.size() < width) line.append(width - text.size(), ' ');
  line += text;
}
void AppendLeft(std::string& line, const std::string& text, size_t width) {
  line += text;
  if (text.size() < width) line.append(width - text.size(), ' ');
}
std::string SizeText(int64_t n) { return n < 0 ? "?" : std::to_string(n); }

// Prints the listing of "-ls": "[NN] name  stored  unpacked  c" in aligned
// columns ("?" for what cannot be read, "c" only for packed entries), then
// the total line under the same columns: the entry count and the sums of
// the sizes that are known. Standard output only, as the listing of "-l".
void PrintLongListing(const TEntryFactsArray& list) {
  int64_t storedSum = 0, unpackedSum = 0;
  size_t wPrefix = 5, wName = 0, wStored = 1, wUnpacked = 1;
  for (const TEntryFacts& f : list) {
    wPrefix = std::max(wPrefix, Digits(static_cast<int64_t>(f.Archive)) + 3);
    wName = std::max(wName, f.NameKnown ? f.Name.size() : 1);
    wStored = std::max(wStored, f.Stored < 0 ? 1 : Digits(f.Stored));
    wUnpacked = std::max(wUnpacked, f.Unpacked < 0 ? 1 : Digits(f.Unpacked));
    storedSum += std::max<int64_t>(f.Stored, 0);
    unpackedSum += std::max<int64_t>(f.Unpacked, 0);
  }
  const std::string totalName = std::to_string(list.size()) + " entries";
  wName = std::max(wName, totalName.size());
  wStored = std::max(wStored, Digits(storedSum));
  wUnpacked = std::max(wUnpacked, Digits(unpackedSum));
  std::string line;
  for (const TEntryFacts& f : list) {
    line = "[";
    if (f.Archive < 10) line += '0';
    line += std::to_string(f.Archive);
    line += "] ";
    if (line.size() < wPrefix) line.append(wPrefix - line.size(), ' ');
    AppendLeft(line, f.NameKnown ? f.Name : std::string("?"), wName);
    line += "  ";
    AppendRight(line, SizeText(f.Stored), wStored);
    line += "  ";
    AppendRight(line, SizeText(f.Unpacked), wUnpacked);
    if (f.Compressed != 0) line += f.Compressed > 0 ? "  c" : "  ?";
    platform::DataLine(line);
  }
  line.assign(wPrefix, ' ');
  AppendLeft(line, totalName, wName);
  line += "  ";
  AppendRight(line, std::to_string(storedSum), wStored);
  line += "  ";
  AppendRight(line, std::to_string(unpackedSum), wUnpacked);
  platform::DataLine(line);
}

nlohmann::ordered_json SizeJson(int64_t n) {
  return n < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(n);
}

void RunLongList(const Call& call) {
  const std::string dir = call.Path(2);
  const std::vector<std::string> patterns = call.From(3);
  ActiveFs fs(dir, true);
  TEntryFactsArray list;
  Guarded(*fs, [&] {
    Report(*fs);
    NeedTable(*fs, dir);
    list = ListEntries(*fs, patterns);
    Report(*fs);
    if (call.json) return;
    PrintLongListing(list);
  });
  fs.Release();
  if (!call.json) return;
  nlohmann::ordered_json& facts = call.json->Facts();
  facts["directory"] = dir;
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  int64_t storedSum = 0, unpackedSum = 0;
  for (const TEntryFacts& f : list) {
    entries.push_back(
        {{"archive", f.Archive},
         {"name", f.NameKnown ? nlohmann::ordered_json(f.Name) : nlohmann::ordered_json(nullptr)},
         {"stored_size", SizeJson(f.Stored)},
         {"unpacked_size", SizeJson(f.Unpacked)},
         {"compressed", f.Compressed < 0 ? nlohmann::ordered_json(nullptr)
                                         : nlohmann::ordered_json(f.Compressed > 0)}});
    storedSum += std::max<int64_t>(f.Stored, 0);
    unpackedSum += std::max<int64_t>(f.Unpacked, 0);
  }
  facts["entries"] = std::move(entries);
  facts["total"] = {
      {"entries", list.size()}, {"stored_bytes", storedSum}, {"unpacked_bytes", unpackedSum}};
}

// "-x": exit code 1 when a pattern matched nothing or a matching entry
// could not be written.
void RunExtractMatching(const Call& call) {
  const std::string dir = call.Path(2);
  const std::string target = call.Path(3);
  ActiveFs fs(dir, true);
  int32_t warnings = 0;
  Guarded(*fs, [&] {
    Report(*fs);
    NeedTable(*fs, dir);
    warnings = ExtractMatching(*fs, target, call.From(4));
    Report(*fs);
  });
  fs.Release();
  if (warnings > 0) throw EExit{1};
}

// "-cat": only the entry's bytes reach standard output.
void RunPrint(const Call& call) {
  const std::string dir = call.Path(2);
  const std::string name = call.Arg(3);
  ActiveFs fs(dir, true);
  bool failed = false;
  Guarded(*fs, [&] {
    Report(*fs);
    NeedTable(*fs, dir);
    fs->Phase = kPhaseReadingFile;
    const TEntryRef ref = FindEntry(*fs, name);
    if (!ref.Big) {
      ReportUnreadableArchives(*fs);
      fs->AddError(esWarning, MsgNoSuchFileInBigs(taExtract, name));
      failed = true;
    } else {
      bool writing = false;
      try {
        ReadUnpacked(*ref.Big, ref.Index, [&](const uint8_t* data, size_t n) {
          writing = true;
          platform::WriteStdout(data, n);
          writing = false;
        });
        platform::FlushStdout();
      } catch (const EFileError& e) {
        if (writing) throw;
        fs->AddError(esWarning, MsgCantReadEntry(name, ref.Big->FileName, e.Told()));
        failed = true;
      }
    }
    Report(*fs);
  });
  fs.Release();
  if (failed) throw EExit{1};
}

// "-diff": exit code 0 only when both hold the same entries with the same
// unpacked bytes and every one of them could be read.
void RunDiff(const Call& call) {
  const std::string dirA = call.Path(2);
  const std::string dirB = call.Path(3);
  // Two folders that only get read: mounted side by side. Their messages
  // are kept in each one's list and reported in order below.
  std::unique_ptr<TPFS> mounted[2];
  RunOnAllCores(2, [&](size_t k) {
    mounted[k] = std::make_unique<TPFS>(k == 0 ? dirA : dirB, true);
  });
  ActiveFs a(std::move(mounted[0]));
  ActiveFs b(std::move(mounted[1]));
  TDiffResult result;
  int32_t unreadable = 0;
  Guarded(*a, [&] {
    Guarded(*b, [&] {
      Report(*a);
      Report(*b);
      NeedTable(*a, dirA);
      NeedTable(*b, dirB);
      a->Phase = kPhaseComparing;
      unreadable += ReportUnreadableArchives(*a);
      Report(*a);
      b->Phase = kPhaseComparing;
      unreadable += ReportUnreadableArchives(*b);
      result = CompareFs(*a, *b);
      Report(*b);
      if (!call.json) {
        for (const TDiffLine& line : result.Lines) {
          platform::DataLine(std::string(1, line.Change) + " " + line.Name);
        }
      }
      b->AddError(esNote, MsgDiffSummary(dirA, dirB, result.Added, result.Removed, result.Changed,
                                         result.Same));
      Report(*b);
    });
  });
  a.Release();
  b.Release();
  if (call.json) {
    nlohmann::ordered_json& facts = call.json->Facts();
    facts["directory_a"] = dirA;
    facts["directory_b"] = dirB;
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    for (const TDiffLine& line : result.Lines) {
      const char* change = line.Change == '+'   ? "added"
                           : line.Change == '-' ? "removed"
                                                : "changed";
      lines.push_back({{"change", change}, {"name", line.Name}});
    }
    facts["differences"] = std::move(lines);
    facts["summary"] = {{"added", result.Added},
                        {"removed", result.Removed},
                        {"changed", result.Changed},
                        {"unchanged", result.Same}};
  }
  const long differences = result.Added + result.Removed + result.Changed + result.Unreadable;
  if (differences + unreadable > 0) throw EExit{1};
}

// The command line as a record names it.
std::string CommandText(const std::vector<std::string>& args) {
  std::string text;
  for (size_t i = 1; i < args.size(); ++i) text += (i > 1 ? " " : "") + args[i];
  return text;
}

void RunHistoryOf(const Call& call) {
  const int code = RunHistory(call.Path(2), call.json ? &call.json->Facts() : nullptr);
  if (code != 0) throw EExit{code};
}

// The numbers of the recorded runs of dir.
std::vector<int32_t> RecordedRuns(const std::string& dir) {
  std::vector<int32_t> numbers;
  if (!platform::DirExists(dir)) return numbers;
  for (const undo::RunSummary& r : undo::ListRuns(dir)) numbers.push_back(r.number);
  return numbers;
}

// "-undo" and "-forget": with a JSON document, the runs whose records went
// (field) besides the messages.
void RunOnRecords(const Call& call, const char* field,
                  int (*run)(const std::string&, const std::optional<std::string>&)) {
  const std::string dir = call.Path(2);
  const std::vector<int32_t> before = call.json ? RecordedRuns(dir) : std::vector<int32_t>();
  const int code = run(dir, call.args.size() > 3 ? std::optional<std::string>(call.Arg(3))
                                                 : std::nullopt);
  if (call.json) {
    const std::vector<int32_t> after = RecordedRuns(dir);
    nlohmann::ordered_json gone = nlohmann::ordered_json::array();
    for (int32_t n : before) {
      if (std::find(after.begin(), after.end(), n) == after.end()) gone.push_back(n);
    }
    call.json->Facts()["directory"] = dir;
    call.json->Facts()[field] = std::move(gone);
  }
  if (code != 0) throw EExit{code};
}

void RunUndoOf(const Call& call) { RunOnRecords(call, "undone_runs", RunUndo); }

void RunForgetOf(const Call& call) { RunOnRecords(call, "forgotten_runs", RunForget); }

const std::vector<Command>& Commands() {
  using K = ArgKind;
  // clang-format off
  static const std::vector<Command> table = {
      {"", "pelkFS.exe <script file>", "execute script",
       {{1, K::kScript}}, kInUsage | kChangesFiles | kRecorded, RunScript, 1},
      {"-o", "pelkFS.exe -o <pelk FS dir> <path>", "extract all the files into path",
       {{2, K::kDir}, {3, K::kDir}}, kInUsage, RunExtract},
      {"-c", "pelkFS.exe -c <path> <new pelk FS dir>", "compile all files in path into pelk FS",
       {{3, K::kDir}, {2, K::kDir}}, kInUsage | kChangesFiles | kRecorded | kJson, RunCompile, 3},
      {"-fix", "pelkFS.exe -fix <pelk FS dir>", "remake pelk.fat and zdata_xx.bh files",
       {{2, K::kDir}}, kInUsage | kChangesFiles | kRecorded | kJson, RunFix, 2},
      {"-l", "pelkFS.exe -l <pelk FS dir> [<file>]", "get file list [into file]",
       {{2, K::kDir}}, kInUsage, RunList},
      {"-plan", "pelkFS.exe -plan <script file>", "show what the script would do, change nothing",
       {{2, K::kScript}}, kLeavesLog | kStrictArgs, RunPlan},
      {"-check", "pelkFS.exe -check <pelk FS dir>",
       "check pelk.fat and zdata_xx.bh files, change nothing",
       {{2, K::kDir}}, kJson | kLeavesLog | kStrictArgs, RunCheck},
      {"-ls", "pelkFS.exe -ls <pelk FS dir> [<mask>...]", "list files with stored and unpacked sizes",
       {{2, K::kDir}}, kJson | kDataOnStdout | kLeavesLog | kStrictArgs, RunLongList},
      {"-x", "pelkFS.exe -x <pelk FS dir> <path> <mask>...", "extract matching files unpacked into path",
       {{2, K::kDir}, {3, K::kDir}, {4, K::kText, kMissingMask}}, kDataOnStdout | kStrictArgs,
       RunExtractMatching},
      {"-cat", "pelkFS.exe -cat <pelk FS dir> <file>", "write one file unpacked to standard output",
       {{2, K::kDir}, {3, K::kText, kMissingFile}}, kDataOnStdout | kLeavesLog | kStrictArgs,
       RunPrint},
      {"-diff", "pelkFS.exe -diff <pelk FS dir> <pelk FS dir>", "list files added, removed or changed",
       {{2, K::kDir}, {3, K::kDir}}, kJson | kDataOnStdout | kLeavesLog | kStrictArgs, RunDiff},
      {"-history", "pelkFS.exe -history <pelk FS dir>", "list the recorded runs",
       {{2, K::kDir}}, kJson | kDataOnStdout | kLeavesLog | kStrictArgs, RunHistoryOf},
      {"-undo", "pelkFS.exe -undo <pelk FS dir> [<n>]", "undo the last run [runs down to n]",
       {{2, K::kDir}}, kChangesFiles | kStrictArgs | kJson, RunUndoOf},
      {"-forget", "pelkFS.exe -forget <pelk FS dir> [<n>]", "remove the records [of run n and older]",
       {{2, K::kDir}}, kChangesFiles | kStrictArgs | kJson, RunForgetOf},
  };
  // clang-format on
  return table;
}

// The row of the first argument: the row of its word, or the script run.
const Command& CommandFor(const std::string& word) {
  const auto& table = Commands();
  for (const Command& c : table) {
    if (*c.word != '\0' && word == c.word) return c;
  }
  return table.front();
}

// The arguments with every "--json" after a word that takes it left out;
// the script run takes it before the script's name.
std::vector<std::string> WithoutJson(const Command& c, std::vector<std::string> args) {
  if (*c.word == '\0' && args.size() > 2 && args[1] == "--json" &&
      *CommandFor(args[2]).word == '\0') {
    args.erase(args.begin() + 1);
  }
  if (c.Has(kJson) && args.size() > 2) {
    args.erase(std::remove(args.begin() + 2, args.end(), std::string("--json")), args.end());
  }
  return args;
}

// The JSON facts of a run whose changes were taken back after it stopped:
// nothing it did lasted.
void TakenBack(nlohmann::ordered_json& facts) {
  facts["outcome"] = "taken back";
  if (!facts.contains("tasks")) return;
  nlohmann::ordered_json notDone = nlohmann::ordered_json::array();
  for (nlohmann::ordered_json& t : facts["tasks"]) {
    if (t["result"] == "done") {
      t["result"] = "skipped";
      t["taken_back"] = true;
    }
    notDone.push_back(t["line"]);
  }
  if (facts.contains("done_lines")) {
    facts["done_lines"] = nlohmann::ordered_json::array();
    facts["not_done_lines"] = std::move(notDone);
  }
}

int Dispatch(const Command& command, const Call& call) {
  if (command.Has(kStrictArgs)) {
    const ArgCounts counts = CountsOf(command.usage);
    const size_t given = call.args.size() > 2 ? call.args.size() - 2 : 0;
    if (given < counts.least || (!counts.open && given > counts.most)) {
      LogLine(UsageLineOf(command));
      if (gJson) gJson->AddStop(UsageLineOf(command));
      return 1;
    }
  }
  for (const ArgCheck& check : command.checks) {
    const std::string arg = call.Arg(check.position);
    switch (check.kind) {
      case ArgKind::kDir:
        Check(call.Path(check.position));
        break;
      case ArgKind::kScript:
        if (arg.empty()) {
          platform::ConsoleLine("Please specify a script file!");
          ShowUsage();
          return 1;
        }
        break;
      case ArgKind::kText:
        if (arg.empty()) {
          LogLine(check.missing);
          if (gJson) gJson->AddStop(check.missing);
          return 1;
        }
        break;
    }
  }
  if (!command.Has(kRecorded)) {
    command.run(call);
    if (command.Has(kChangesFiles)) platform::ForceChanges();
    return 0;
  }
  UndoScope record = *command.word == '\0'
                         ? ScriptUndoScope(call.noUndo, call.Path(command.home))
                         : UndoScope(call.noUndo, call.Path(command.home), CommandText(call.args));
  // The number of the record, null when the run kept none.
  auto recorded = [&] {
    if (!call.json) return;
    const int32_t n = record.RunNumber();
    call.json->Facts()["undo_run"] = n > 0 ? nlohmann::ordered_json(n) : nullptr;
  };
  try {
    command.run(call);
  } catch (...) {
    recorded();
    // A run that stopped in order (a FATAL, an exit code) has ended, and
    // its record says so as any other's does; only a run that was killed
    // leaves its record unfinished.
    bool inOrder = false;
    try {
      throw;
    } catch (const EExit&) {
      inOrder = true;
    } catch (const EFatalStop&) {
      inOrder = true;
    } catch (const EFileError&) {
      inOrder = true;
    } catch (...) {
    }
    if (inOrder) {
      try {
        platform::ForceChanges();
        if (!gStop.outOfStep) {
          record.Finish();
        } else {
          // A game whose table does not describe its archives is damaged:
          // the run's changes go back, from its own record.
          const int back = record.TakeBack();
          if (back < 0) LogError(TError{esWarning, MsgOutOfStep(record.Home())});
          if (back == 0 && call.json) TakenBack(call.json->Facts());
        }
      } catch (const EFileError& e) {
        LogError(TError{esFatal, e.Told()});
      }
    }
    throw;
  }
  recorded();
  // What the run wrote in place is on the disk before the record says that
  // the run finished.
  platform::ForceChanges();
  record.Finish();
  return 0;
}

}  // namespace

int RunPelkFS(const std::vector<std::string>& typed) {
  std::vector<std::string> args = typed;
  const bool noUndo = StripNoUndo(args);
  // Asked before anything else: the log of the last real run stays.
  const std::string first = args.size() > 1 ? args[1] : std::string();
  if (first == "--help") {
    ShowHelp();
    return 0;
  }
  if (first == "--version") {
    platform::ConsoleLine(kTitleLine);
    return 0;
  }
  const Command& command = CommandFor(first);
  // A command that changes nothing keeps the log of the last run that did,
  // and runs beside any other.
  if (!command.Has(kLeavesLog) && !OpenLog()) {
    platform::ConsoleErrorLine(platform::FileHeldByOther(kLogFileName)
                                   ? MsgLogHeld(platform::AbsolutePath("."))
                                   : std::string("Cannot create file ") + kLogFileName);
    return 1;
  }
  Call call{WithoutJson(command, args)};
  call.noUndo = noUndo;
  std::unique_ptr<TJsonReport> json;
  if (call.args.size() != args.size()) {
    json = std::make_unique<TJsonReport>(*command.word == '\0' ? std::string(kScriptCommand)
                                                               : std::string(command.word + 1));
    call.json = json.get();
    gJson = json.get();
  }
  // Standard output carries the data alone; the lines still reach the log.
  if (json || command.Has(kDataOnStdout)) platform::LinesToStderr(true);
  ShowBanner();
  InstallProgressLine();
  int code = 0;
  try {
    code = Dispatch(command, call);
  } catch (const EExit& e) {
    code = e.code;
  } catch (const EFatalStop&) {
    code = 1;
  } catch (const EFileError& e) {
    LogError(TError{esFatal, e.Told()});
    code = 1;
  } catch (const std::bad_alloc&) {
    LogError(TError{esFatal, "Out of memory"});
    code = 1;
  }
  // Objects still open were released while the exception unwound.
  platform::FinishDisposals();
  if (json) {
    gJson = nullptr;
    try {
      json->Write(code);
    } catch (const EFileError& e) {
      LogError(TError{esFatal, e.Told()});
      code = 1;
    }
    json.reset();
  }
  platform::LinesToStderr(false);
  CloseLog();
  return code;
}

#include "app/pelkApp.h"

#include <memory>
#include <string>
#include <vector>

#include "app/pelkLog.h"
#include "app/pelkPlan.h"
#include "app/pelkProgress.h"
#include "app/pelkUndoCmds.h"
#include "fat/pelkFATclass.h"
#include "fs/pelkFSclass.h"
#include "platform/platform.h"
#include "script/PFSscnparser.h"

namespace {

constexpr const char* kTitleLine = "pelkFS v.3 [2026-12-12] PUBLIC USE";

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

std::vector<std::string> UsageLines() {
  return {
      "",
      "Usage:",
      Pad40("pelkFS.exe <script file>") + "execute script",
      Pad40("pelkFS.exe -o <pelk FS dir> <path>") + "extract all the files into path",
      Pad40("pelkFS.exe -c <path> <new pelk FS dir>") + "compile all files in path into pelk FS",
      Pad40("pelkFS.exe -fix <pelk FS dir>") + "remake pelk.fat and zdata_xx.bh files",
      Pad40("pelkFS.exe -l <pelk FS dir> [<file>]") + "get file list [into file]",
      "",
      "Note:",
      "<pelk FS dir> is the directory where ",
      "pelk.fat and zdata_xx.big files are located",
      "",
      "btw, <pelk FS> stands for <pelk file system>",
      "",
  };
}

void ShowUsage() {
  for (const auto& line : UsageLines()) LogLine(line);
}

// "--help": the usage text and the commands that change nothing.
void ShowHelp() {
  std::vector<std::string> lines = UsageLines();
  lines.push_back(Pad40("pelkFS.exe -plan <script file>") +
                  "show what the script would do, change nothing");
  lines.push_back(Pad40("pelkFS.exe -check <pelk FS dir>") +
                  "check pelk.fat and zdata_xx.bh files, change nothing");
  lines.push_back(Pad40("pelkFS.exe -history <pelk FS dir>") + "list the recorded runs");
  lines.push_back(Pad40("pelkFS.exe -undo <pelk FS dir> [<n>]") +
                  "undo the last run [runs down to n]");
  lines.push_back(Pad40("pelkFS.exe -forget <pelk FS dir> [<n>]") +
                  "remove the records [of run n and older]");
  lines.push_back(Pad40("pelkFS.exe --no-undo <command>") + "run without a record");
  lines.push_back("");
  for (const auto& line : lines) platform::ConsoleLine(line);
}

// A directory argument must exist before anything is written.
void Check(const std::string& dir) {
  if (!platform::DirExists(dir)) {
    LogLine("Can't find " + dir);
    throw EExit{1};
  }
}

// Prints and empties the file-system object's messages.
void Report(TPFS& fs) {
  TErrorArray errors;
  errors.swap(fs.Errors);
  ReportErrors(errors);
}

// Owns the mode's file-system object and prints what its release says.
struct ActiveFs {
  std::unique_ptr<TPFS> fs;
  explicit ActiveFs(const std::string& dir, bool planOnly = false, bool formsTable = false)
      : fs(std::make_unique<TPFS>(dir, planOnly, formsTable)) {}
  TPFS& operator*() { return *fs; }
  TPFS* operator->() { return fs.get(); }
  void Release() {
    fs->Free();
    Report(*fs);
    fs.reset();
  }
};

// After a fatal stop: an archive that the run already rewrote must not be
// left behind a table that points into its old layout.
void RegenerateAfterFatal(TPFS& fs) {
  if (!fs.TableArchivesChanged()) return;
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
template <class Body>
void Guarded(TPFS& fs, Body body) {
  try {
    body();
  } catch (const EFileError& e) {
    // What the phase said before the error still belongs in the log.
    for (const auto& pending : fs.Errors) {
      LogError(pending);
    }
    fs.ClearErrors();
    LogError(TError{esFatal, e.what()});
    try {
      RegenerateAfterFatal(fs);
    } catch (const EFileError& again) {
      LogError(TError{esFatal, again.what()});
    }
    throw EFatalStop();
  } catch (const EFatalStop&) {
    try {
      RegenerateAfterFatal(fs);
    } catch (const EFileError& again) {
      LogError(TError{esFatal, again.what()});
    }
    throw;
  }
}

// The end of every mode that changes archives: the table and header files
// formed anew from them, each phase reported.
void FormTableAndHeaders(TPFS& fs) {
  fs.FormNewFat();
  Report(fs);
  fs.FormNewBH();
  Report(fs);
}

// Carries out the planned tasks, then brings the table and header files up
// to date with the archives.
void ApplyAndRegenerate(TPFS& fs) {
  fs.ApplyTasks();
  Report(fs);
  FormTableAndHeaders(fs);
}

void RunExtract(const std::string& dir, const std::string& target) {
  Check(dir);
  Check(target);
  ActiveFs fs(dir);
  Guarded(*fs, [&] {
    Report(*fs);
    fs->ExtractAll(target);
    Report(*fs);
  });
  fs.Release();
}

void RunFix(const std::string& dir) {
  Check(dir);
  ActiveFs fs(dir, false, true);
  Guarded(*fs, [&] {
    Report(*fs);
    FormTableAndHeaders(*fs);
  });
  fs.Release();
}

void RunList(const std::string& dir, const std::string& listFile) {
  Check(dir);
  ActiveFs fs(dir);
  Guarded(*fs, [&] {
    Report(*fs);
    const std::vector<std::string> listing = fs->GetFileList();
    if (!listFile.empty()) {
      platform::WriteLines(listFile, listing);
    } else {
      for (const auto& line : listing) platform::ConsoleLine(line);
    }
  });
  fs.Release();
}

void RunCompile(const std::string& source, const std::string& dir) {
  Check(dir);
  Check(source);
  CreateNewFat(platform::JoinPath(dir, "pelk.fat"));
  ActiveFs fs(dir);
  Guarded(*fs, [&] {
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
        tasks.push_back(std::move(t));
      }
      fs->LoadTasks(tasks);
    }
    Report(*fs);
    ApplyAndRegenerate(*fs);
  });
  fs.Release();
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

void RunScript(const std::string& scriptFile) {
  scnparser reader(scriptFile);
  ReportErrors(reader.Errors);
  {
    ActiveFs fs(reader.FsDir, false, true);
    Guarded(*fs, [&] {
      MountAndPlan(*fs, reader);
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
}

// "-plan": the script run up to its planning, on objects that change
// nothing, then the plan.
void RunPlan(const std::string& scriptFile, bool noUndo) {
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
      if (!noUndo)
        plan.push_back(PlanRecordLine(*fs, reader.PlannedCopies, fixable ? fixDir : std::string()));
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
void RunCheck(const std::string& dir) {
  Check(dir);
  ActiveFs fs(dir, true);
  int32_t faults = 0;
  Guarded(*fs, [&] {
    Report(*fs);
    faults = fs->CheckFs();
    Report(*fs);
  });
  fs.Release();
  if (faults > 0) throw EExit{1};
}

// The command line as a record names it.
std::string CommandText(const std::vector<std::string>& args) {
  std::string text;
  for (size_t i = 1; i < args.size(); ++i) text += (i > 1 ? " " : "") + args[i];
  return text;
}

int Dispatch(const std::vector<std::string>& args, bool noUndo) {
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  auto path = [&](size_t i) { return platform::FromUserPath(arg(i)); };
  const std::string mode = arg(1);
  if (mode == "-o") {
    RunExtract(path(2), path(3));
  } else if (mode == "-c") {
    UndoScope record(noUndo, path(3), CommandText(args));
    RunCompile(path(2), path(3));
    record.Finish();
  } else if (mode == "-fix") {
    UndoScope record(noUndo, path(2), CommandText(args));
    RunFix(path(2));
    record.Finish();
  } else if (mode == "-history") {
    return RunHistory(path(2));
  } else if (mode == "-undo") {
    return RunUndo(path(2), arg(3));
  } else if (mode == "-forget") {
    return RunForget(path(2), arg(3));
  } else if (mode == "-l") {
    RunList(path(2), path(3));
  } else if (mode == "-check") {
    RunCheck(path(2));
  } else if (mode.empty() || (mode == "-plan" && arg(2).empty())) {
    platform::ConsoleLine("Please specify a script file!");
    ShowUsage();
    return 1;
  } else if (mode == "-plan") {
    RunPlan(path(2), noUndo);
  } else {
    UndoScope record = ScriptUndoScope(noUndo, path(1));
    RunScript(path(1));
    record.Finish();
  }
  return 0;
}

}  // namespace

int RunPelkFS(std::vector<std::string> args) {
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
  if (!OpenLog()) {
    platform::ConsoleErrorLine(std::string("Cannot create file ") + kLogFileName);
    return 1;
  }
  ShowBanner();
  InstallProgressLine();
  int code = 0;
  try {
    code = Dispatch(args, noUndo);
  } catch (const EExit& e) {
    code = e.code;
  } catch (const EFatalStop&) {
    code = 1;
  } catch (const EFileError& e) {
    LogError(TError{esFatal, e.what()});
    code = 1;
  } catch (const std::bad_alloc&) {
    LogError(TError{esFatal, "Out of memory"});
    code = 1;
  }
  // Objects still open were released while the exception unwound.
  platform::FinishDisposals();
  CloseLog();
  return code;
}

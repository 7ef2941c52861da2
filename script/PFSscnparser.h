// The script reader: turns a script file into the directory to mount, the
// directory to fix, the archive mounts, the tasks and a list of messages.
//
// Script lines in short:
//   ; comment (also any line shorter than 3 characters, or starting with a blank)
//   set NAME, string{TEXT}  |  set NAME, registry{HKEY_LOCAL_MACHINE:KEY:VALUE}
//   mountfs DIR             |  fixfs DIR
//   mountbig FILE, ID       |  createbig FILE, ID
//   -r|-a|-ar|-e NAME[|c], FILE [, ID]   (word may carry "|N", the archive number)
//   -del NAME [, ID]
//   -cp DEST[|c|d], SOURCE  (copied at once while the script is read)
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "script/PFStypes.h"

// One task or copy line of a script as it was asked, whether or not it
// became a task: for an account of the run line by line.
struct TAskedLine {
  int32_t Line = 0;
  std::string Word;  // the action word as written ("-a|3")
  std::string Name;  // NAME (DEST for "-cp"), without its "|c"
  std::string File;  // FILE or SOURCE; for "-del" the big id or nothing
  std::string BigId;
  int32_t BigNumber = -1;
  bool Compress = false;
  bool Accepted = false;  // it became a task; for "-cp": the copy was made
};

// A line that a run passes over without a message: its first word is no
// action word, or an action word lacks every field it needs.
struct TIgnoredLine {
  int32_t Line = 0;
  std::string Reason;  // the text of the plan's warning about it
};

class scnparser {
 public:
  // Reads and interprets the whole script. Never raises for a bad or missing
  // script: every problem becomes an entry of Errors. "-cp" lines copy files
  // on disk right away; with planOnly they copy nothing and are recorded in
  // PlannedCopies instead, and later lines see each destination as present.
  explicit scnparser(const std::string& scriptFile, bool planOnly = false);
  // Reads only what names folders and files a run may write ("mountfs",
  // "fixfs", "mountbig", "createbig", "-cp" and "-e" destinations), as
  // planOnly does; no file that a task line names is looked at.
  static scnparser NamesOnly(const std::string& scriptFile);

  TTaskArray Tasks;                  // in line order
  std::vector<TVariable> Variables;  // in definition order
  std::string FsDir;                 // from "mountfs"; empty if none
  std::string FixDir;                // from the last accepted "fixfs"
  TBigMountArray Mounts;             // from "mountbig" / "createbig"
  TErrorArray Errors;                // messages in the order they arose
  // planOnly: each "-cp" destination and the file on disk that stands for
  // it (the source, followed through earlier planned copies).
  std::map<std::string, std::string> PlannedCopies;
  // NamesOnly: the destination of every "-e" line, as written.
  std::vector<std::string> Extracts;
  int32_t LineNo = 0;                // line being read, the first is 0
  std::vector<TAskedLine> Asked;     // every task and "-cp" line, in line order
  std::vector<TIgnoredLine> Ignored;  // lines passed over without a message

  // Interprets one line as read (without its line end).
  void ParseLine(const std::string& line);
  // Value of a "set" line: string{TEXT} or registry{ROOT:KEY:VALUE}; anything
  // else is empty. A registry read always leaves a note or a warning.
  std::string ResolveValue(const std::string& text);
  // True when a replace/add/add-or-replace task for exactly this name and
  // action exists already; extract and delete may repeat.
  bool IsDuplicate(const std::string& name, uint8_t action) const;
  // Appends a message prefixed with the current line number.
  void AddError(uint8_t severity, const std::string& text);

 private:
  void ReadScript(const std::string& scriptFile);
  void DoMountFs(const std::string& rest);
  void DoFixFs(const std::string& rest);
  // typed: the word as written, with its "|N".
  void DoTask(const std::string& typed, const std::string& word, const std::string& rest,
              int32_t bigNumber);
  void DoMountBig(const std::string& rest, bool createNew);
  void DoCopy(const std::string& typed, const std::string& rest);
  // A file on disk, or the destination of a planned copy.
  bool Exists(const std::string& path) const;
  // Notes a line that the run passes over in silence; a plan warns about it.
  void Ignore(const std::string& reason);

  scnparser() = default;

  bool planOnly_ = false;
  bool namesOnly_ = false;
  // InRecordFolder for a line's target, each folder looked up once.
  bool IntoRecordFolder(const std::string& path);
  std::unordered_map<std::string, bool> recordDirs_;  // folder -> leads into records
  // "action byte + name" of every replace/add/add-or-replace task among the
  // first indexed_ of Tasks, so that a script of many tasks is not scanned
  // once per line.
  mutable std::unordered_set<std::string> written_;
  mutable size_t indexed_ = 0;
};

// The refusal of a line that would write into the folder of the undo
// records (a "-cp" destination, a "createbig" or "mountbig" archive, an "-e"
// destination).
std::string MsgInRecordFolder(const std::string& path);

// The refusal of a "-cp" line whose destination is a link, a device or a
// folder.
std::string MsgCopyOntoNoPlainFile(const std::string& source, const std::string& dest);

// True when path leads into a folder of undo records: a part of it is one,
// or a link on the way leads into one.
bool InRecordFolder(const std::string& path);

// The plan's warnings about lines a run passes over in silence.
std::string MsgUnknownActionWord(const std::string& word);
std::string MsgSetLacksValue(const std::string& name);
// The refusal of a line that lacks an argument it needs (a run gives it too
// for task, "mountbig", "createbig" and "-cp" lines).
std::string MsgLacksField();

// Cuts text at every character of `separators`. A ' or " opens a quoted
// stretch in which separators do not cut; it ends at the next quote of the
// kind last met. Quotes stay in the fields, fields are not trimmed, and empty
// fields are dropped (a field of blanks is kept).
std::vector<std::string> SplitFields(const std::string& text, const std::string& separators);

// Text without blanks and control characters (codes 0 to 32) at either end.
std::string TrimScript(const std::string& text);

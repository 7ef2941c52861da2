#include "script/PFSscnparser.h"

#include <cctype>
#include <climits>
#include <memory>

#include "compress/pelkCompr.h"
#include "platform/platform.h"
#include "undo/pelkUndo.h"

namespace {

bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Replaces every occurrence of `from` left to right; the inserted text is not
// searched again.
std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Decimal digits with an optional sign. Numbers beyond 32 bits are clamped,
// so they still read as out of range rather than as "not a number".
bool ParseInteger(const std::string& text, int64_t& value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    if (v < INT64_C(1) << 40) v = v * 10 + (text[i] - '0');
  }
  value = negative ? -v : v;
  return true;
}

// NAME or DEST with an optional "|x" suffix; true when the suffix is "c".
bool SplitCompressSuffix(std::string& field) {
  field = TrimScript(field);
  size_t bar = field.find('|');
  if (bar == std::string::npos) return false;
  bool compress = TrimScript(field.substr(bar + 1)) == "c";
  field = TrimScript(field.substr(0, bar));
  return compress;
}

}  // namespace

std::string TrimScript(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsTrimmed(text[begin])) ++begin;
  while (end > begin && IsTrimmed(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::vector<std::string> SplitFields(const std::string& text, const std::string& separators) {
  std::vector<std::string> fields;
  std::string field;
  char quote = 0;
  for (char c : text) {
    if (c == '\'' || c == '"') {
      if (quote == 0) {
        quote = c;
      } else {
        quote = c == quote ? 0 : c;
      }
    } else if (quote == 0 && separators.find(c) != std::string::npos) {
      if (!field.empty()) fields.push_back(field);
      field.clear();
      continue;
    }
    field += c;
  }
  if (!field.empty()) fields.push_back(field);
  return fields;
}

scnparser::scnparser(const std::string& scriptFile, bool planOnly) : planOnly_(planOnly) {
  ReadScript(platform::FromUserPath(scriptFile));
}

scnparser scnparser::NamesOnly(const std::string& scriptFile) {
  scnparser names;
  names.planOnly_ = true;
  names.namesOnly_ = true;
  names.ReadScript(platform::FromUserPath(scriptFile));
  return names;
}

bool scnparser::Exists(const std::string& path) const {
  return PlannedCopies.count(path) != 0 || platform::FileExists(path);
}

void scnparser::AddError(uint8_t severity, const std::string& text) {
  Errors.push_back(
      TError{severity, "Parsing script: Line " + std::to_string(LineNo) + ": " + text, LineNo});
}

void scnparser::ReadScript(const std::string& scriptFile) {
  FsDir.clear();
  LineNo = 0;
  std::unique_ptr<platform::FileStream> stream;
  // Opening a folder would succeed on some systems and fail only on read.
  if (!platform::DirExists(scriptFile)) {
    try {
      stream =
          std::make_unique<platform::FileStream>(scriptFile, platform::FileStream::Mode::kRead);
    } catch (const EFileError&) {
    }
  }
  if (!stream) {
    AddError(esFatal, "Unable to open script file: '" + scriptFile + "'");
    return;
  }
  // Lines end at LF; a CR anywhere is dropped, so CR LF and LF both work.
  // The file is read in blocks and each line is handled once it is whole.
  std::string line;
  bool pending = false;  // bytes of an unfinished last line were read
  // Not cleared first: only the bytes read are looked at.
  constexpr int64_t kBlock = 65536;
  const std::unique_ptr<char[]> buf(new char[kBlock]);
  for (;;) {
    // Only a failed read is the script's; what a line's action raises (a
    // copy) is that action's own error and goes on as it is.
    int64_t got = 0;
    try {
      got = stream->Read(buf.get(), kBlock);
    } catch (const EFileError&) {
      AddError(esFatal, "Unable to read script file: '" + scriptFile + "'");
      return;
    }
    if (got <= 0) break;
    for (int64_t i = 0; i < got; ++i) {
      char c = buf[static_cast<size_t>(i)];
      if (c == '\n') {
        ParseLine(line);
        ++LineNo;
        line.clear();
        pending = false;
      } else {
        pending = true;
        if (c != '\r') line += c;
      }
    }
  }
  if (pending) {
    ParseLine(line);
    ++LineNo;
  }
  if (Tasks.empty() && FixDir.empty()) {
    AddError(esFatal, "No correct actions found in '" + scriptFile + "'");
  }
}

namespace {

bool IsActionWord(const std::string& word) {
  for (const char* w : {"mountfs", "fixfs", "mountbig", "createbig", "-r", "-a", "-ar", "-e",
                        "-del", "-cp", "set"}) {
    if (word == w) return true;
  }
  return false;
}

// The word without its "|N" archive number.
std::string WordWithoutNumber(const std::string& word) {
  const size_t bar = word.find('|');
  return bar == std::string::npos ? word : TrimScript(word.substr(0, bar));
}

}  // namespace

std::string MsgUnknownActionWord(const std::string& word) {
  return "Action skipped - unknown action word '" + word + "'!";
}

std::string MsgSetLacksValue(const std::string& name) {
  return "Variable '" + name + "' has no value - line lacks a field!";
}

std::string MsgLacksField() { return "Action skipped - line lacks a field!"; }

void scnparser::Ignore(const std::string& reason) {
  if (namesOnly_) return;
  Ignored.push_back(TIgnoredLine{LineNo, reason});
  if (planOnly_) AddError(esWarning, reason);
}

void scnparser::ParseLine(const std::string& rawLine) {
  if (rawLine.size() < 3 || rawLine[0] == ';') return;

  std::string line = rawLine;
  for (const TVariable& var : Variables) {
    if (!var.Name.empty() && line.find(var.Name) != std::string::npos) {
      line = ReplaceAll(line, var.Name, var.Value);
    }
  }

  // The word runs up to the first blank; a line without one, or starting
  // with one, has no word and does nothing. Of these, a line that starts
  // with a blank is a comment; any other is passed over in silence.
  size_t blank = line.find(' ');
  if (blank == std::string::npos) {
    const std::string whole = TrimScript(line);
    if (whole.empty()) return;
    Ignore(IsActionWord(WordWithoutNumber(whole)) ? MsgLacksField() : MsgUnknownActionWord(whole));
    return;
  }
  std::string word = TrimScript(line.substr(0, blank));
  std::string rest = TrimScript(line.substr(blank + 1));
  if (word.empty()) return;

  if (word == "set") {
    std::vector<std::string> fields = SplitFields(rest, ",");
    if (fields.empty()) {  // a nameless variable would never match
      Ignore(MsgLacksField());
      return;
    }
    if (fields.size() < 2 && planOnly_ && !namesOnly_) {
      AddError(esWarning, MsgSetLacksValue(fields[0]));
    }
    Variables.push_back(TVariable{fields[0], fields.size() > 1 ? ResolveValue(fields[1]) : ""});
    return;
  }

  const std::string typed = word;
  int32_t bigNumber = -1;
  size_t bar = word.find('|');
  if (bar != std::string::npos) {
    std::string numText = TrimScript(word.substr(bar + 1));
    word = TrimScript(word.substr(0, bar));
    int64_t number = 0;
    if (!ParseInteger(numText, number)) {
      AddError(esWarning, "Integer expected, got \"" + numText + "\"");
    } else if (number >= 99 || number < -1) {
      AddError(esWarning, "Integer <99 expected, got \"" + numText + "\"");
    } else {
      bigNumber = static_cast<int32_t>(number);
    }
  }

  if (word == "mountfs") {
    // Without a folder, and with none named before, the line sets nothing.
    if (rest.empty() && FsDir.empty()) {
      Ignore(MsgLacksField());
    } else {
      DoMountFs(rest);
    }
  } else if (word == "fixfs") {
    DoFixFs(rest);
  } else if (word == "-r" || word == "-a" || word == "-ar" || word == "-e" || word == "-del") {
    DoTask(typed, word, rest, bigNumber);
  } else if (word == "mountbig") {
    DoMountBig(rest, false);
  } else if (word == "createbig") {
    DoMountBig(rest, true);
  } else if (word == "-cp") {
    DoCopy(typed, rest);
  } else {
    Ignore(MsgUnknownActionWord(typed));
  }
}

std::string scnparser::ResolveValue(const std::string& text) {
  // The field still carries the blank that follows the comma of the line.
  const std::string form = Lower(TrimScript(text));
  std::string value;
  if (form.compare(0, 8, "registry") == 0) {
    std::vector<std::string> braces = SplitFields(text, "{}");
    std::vector<std::string> parts =
        braces.size() > 1 ? SplitFields(braces[1], ":") : std::vector<std::string>{};
    if (parts.size() >= 3 && Lower(TrimScript(parts[0])) == "hkey_local_machine") {
      if (!platform::ReadRegistryString(TrimScript(parts[1]), TrimScript(parts[2]), value)) {
        value.clear();
      }
    }
    if (!value.empty()) {
      AddError(esNote, "Registry value is '" + value + "'");
    } else {
      AddError(esWarning, "Registry value is empty");
    }
  } else if (form.compare(0, 6, "string") == 0) {
    std::vector<std::string> braces = SplitFields(text, "{}");
    if (braces.size() > 1) value = braces[1];
  }
  return value;
}

bool scnparser::IsDuplicate(const std::string& name, uint8_t action) const {
  if (action > taAddOrReplace) return false;
  const auto key = [](uint8_t a, const std::string& n) { return static_cast<char>(a) + n; };
  if (indexed_ > Tasks.size()) {
    written_.clear();
    indexed_ = 0;
  }
  for (; indexed_ < Tasks.size(); ++indexed_) {
    const TTask& task = Tasks[indexed_];
    if (task.Action <= taAddOrReplace) written_.insert(key(task.Action, task.Name));
  }
  return written_.count(key(action, name)) != 0;
}

void scnparser::DoMountFs(const std::string& rest) {
  if (!FsDir.empty()) {
    AddError(esWarning, "Can't mount fs twice. Action skipped.");
    return;
  }
  FsDir = platform::FromUserPath(rest);
}

void scnparser::DoFixFs(const std::string& rest) {
  if (!FsDir.empty()) {
    AddError(esWarning, "FS is mounted - it will be fixed automatically. Action skipped.");
    return;
  }
  FixDir = platform::FromUserPath(rest);
}

std::string MsgInRecordFolder(const std::string& path) {
  return "Can't write " + path + " - " + undo::kUndoFolder +
         " holds the undo records. Action skipped.";
}

namespace {

// True when a part of found (a path as FinalPath gives it) is the folder of
// the undo records, in any letter case.
bool NamesRecordFolder(const std::string& found) {
  size_t at = 0;
  while (at <= found.size()) {
    size_t sep = found.find_first_of("/\\", at);
    if (sep == std::string::npos) sep = found.size();
    if (platform::MatchesMask(undo::kUndoFolder, found.substr(at, sep - at))) return true;
    at = sep + 1;
  }
  return false;
}

}  // namespace

std::string MsgCopyOntoNoPlainFile(const std::string& source, const std::string& dest) {
  return "Can't copy " + source + " to " + dest + " - " + dest +
         " is no plain file (a link, device or folder). Action skipped.";
}

bool InRecordFolder(const std::string& path) {
  return NamesRecordFolder(platform::FinalPath(path));
}

bool scnparser::IntoRecordFolder(const std::string& path) {
  // A script may name thousands of files in a few folders: each folder is
  // followed to where it leads once. The file itself only where it is
  // there and no plain file (a link).
  const std::string full = platform::AbsolutePath(path);
  const std::string dir = platform::DirName(full);
  const auto [it, added] = recordDirs_.try_emplace(dir, false);
  if (added) it->second = NamesRecordFolder(platform::FinalPath(dir.empty() ? "." : dir));
  if (it->second || NamesRecordFolder(platform::BaseName(full))) return true;
  platform::FileStamp stamp;
  if (!platform::GetFileStamp(full, stamp) || stamp.kind != platform::FileStamp::Kind::kOther)
    return false;
  return InRecordFolder(full);
}

void scnparser::DoTask(const std::string& typed, const std::string& word, const std::string& rest,
                       int32_t bigNumber) {
  std::vector<std::string> fields = SplitFields(rest, ",");
  if (namesOnly_) {
    if (word == "-e" && fields.size() >= 2)
      Extracts.push_back(platform::FromUserPath(TrimScript(fields[1])));
    return;
  }
  const bool isDelete = word == "-del";
  Asked.push_back(TAskedLine{LineNo, typed, std::string(), std::string(), std::string(), bigNumber,
                             false, false});
  TAskedLine& asked = Asked.back();
  if (!fields.empty()) {
    asked.Name = fields[0];
    asked.Compress = SplitCompressSuffix(asked.Name);
  }
  if (fields.size() < (isDelete ? 1u : 2u)) {
    AddError(esWarning, MsgLacksField());
    return;
  }
  // "-del NAME, ID" reads as NAME, ID, ID, and "-del NAME" as NAME plus an
  // empty field, so both take the same route as the other task words.
  if (isDelete) {
    fields.emplace_back();
    if (fields.size() == 3) fields[2] = fields[1];
  }
  const bool namesArchive = fields.size() == 3;
  if (FsDir.empty() && !namesArchive) {
    AddError(esWarning, "Action skipped - FS's not mounted yet!");
    return;
  }

  std::string name = fields[0];
  const bool compress = SplitCompressSuffix(name);
  const std::string bigId = namesArchive ? TrimScript(fields[2]) : std::string();
  bool found = false;
  if (namesArchive) {
    for (const TBigMount& mount : Mounts) found = found || mount.BigId == bigId;
  }

  // For "-del" the second field is a big id or nothing, never a path.
  std::string external = TrimScript(fields[1]);
  if (!isDelete) external = platform::FromUserPath(external);
  asked.File = external;
  asked.BigId = bigId;

  const bool needsSource = word == "-r" || word == "-a" || word == "-ar";
  if (needsSource && !Exists(external)) {
    AddError(esWarning, "File '" + external + "' not found. Action is skipped.");
    return;
  }
  if (namesArchive && !found) {
    AddError(esWarning, "Invalid big id for file '" + external + "'. Action is skipped.");
    return;
  }

  if (word == "-e" && IntoRecordFolder(external)) {
    AddError(esWarning, MsgInRecordFolder(external));
    return;
  }
  // An extraction onto a game file that exists in another letter case
  // overwrites that file, as on Windows, rather than making a second one
  // beside it that no record of the game's files would know.
  if (word == "-e") {
    const std::string lower = Lower(platform::BaseName(external));
    const auto endsWith = [&](const std::string& tail) {
      return lower.size() > tail.size() &&
             lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
    };
    if ((lower == "pelk.fat" || endsWith(".big") || endsWith(".bh")) &&
        platform::FileExists(external))
      external = platform::ResolvePath(external);
  }

  uint8_t action = taReplace;
  if (word == "-a") action = taAdd;
  if (word == "-ar") action = taAddOrReplace;
  if (word == "-e") action = taExtract;
  if (isDelete) action = taDelete;
  if (IsDuplicate(name, action)) {
    AddError(esWarning, "Dublicate action for '" + name + "'. Action is skipped.");
    return;
  }
  Tasks.push_back(TTask{action, name, external, compress, bigNumber, bigId, LineNo});
  asked.Accepted = true;
}

void scnparser::DoMountBig(const std::string& rest, bool createNew) {
  std::vector<std::string> fields = SplitFields(rest, ",");
  if (fields.size() < 2) {
    AddError(esWarning, MsgLacksField());
    return;
  }
  const std::string fileName = platform::FromUserPath(TrimScript(fields[0]));
  if (IntoRecordFolder(fileName)) {
    AddError(esWarning, MsgInRecordFolder(fileName));
    return;
  }
  const std::string verb = createNew ? "Can't create " : "Can't mount ";
  const bool exists = Exists(fileName);
  if (createNew && exists) {
    AddError(esWarning, verb + fileName + "! File already exists!");
    return;
  }
  if (!createNew && !exists) {
    AddError(esWarning, verb + fileName + "! File not exists!");
    return;
  }
  for (const TBigMount& mount : Mounts) {
    if (mount.FileName == fileName) {
      AddError(esWarning, verb + fileName + " twice. Action skipped");
      return;
    }
  }
  Mounts.push_back(TBigMount{fileName, TrimScript(fields[1]), createNew});
}

void scnparser::DoCopy(const std::string& typed, const std::string& rest) {
  std::vector<std::string> fields = SplitFields(rest, ",");
  if (!namesOnly_) {
    Asked.push_back(
        TAskedLine{LineNo, typed, std::string(), std::string(), std::string(), -1, false, false});
  }
  TAskedLine scratch;
  TAskedLine& asked = namesOnly_ ? scratch : Asked.back();
  if (!fields.empty()) {
    asked.Name = fields[0];
    asked.Compress = SplitCompressSuffix(asked.Name);
    asked.Name = platform::FromUserPath(asked.Name);
  }
  if (fields.size() >= 2) asked.File = platform::FromUserPath(TrimScript(fields[1]));
  if (fields.size() < 2) {
    AddError(esWarning, MsgLacksField());
    return;
  }
  std::string dest = fields[0];
  const bool compress = SplitCompressSuffix(dest);
  dest = platform::FromUserPath(dest);
  const std::string source = platform::FromUserPath(TrimScript(fields[1]));
  if (IntoRecordFolder(dest)) {
    AddError(esWarning, MsgInRecordFolder(dest));
    return;
  }

  if (!Exists(source)) {
    AddError(esWarning, "File " + source + " not found. No file - no copying.");
    return;
  }
  // A link, a device or a folder is no file a copy may replace.
  platform::FileStamp stamp;
  if (platform::GetFileStamp(dest, stamp) && stamp.kind == platform::FileStamp::Kind::kOther) {
    AddError(esWarning, MsgCopyOntoNoPlainFile(source, dest));
    return;
  }
  if (Exists(dest)) {
    AddError(esNote, "File will be overwritten: " + dest);
    if (!planOnly_) platform::ClearReadOnly(dest);
  }
  if (planOnly_) {
    AddError(esNote, "Not copied (plan only): " + source + " to " + dest);
    const auto earlier = PlannedCopies.find(source);
    PlannedCopies[dest] = earlier != PlannedCopies.end() ? earlier->second : source;
    return;
  }
  AddError(esNote, "Copying file right now: " + source);
  // A destination that exists in another letter case is that file, as on
  // Windows: it is overwritten, not joined by a second one.
  const std::string target = platform::FileExists(dest) ? platform::ResolvePath(dest) : dest;
  undo::BeforeWholeChange(target);
  undo::NewContent content(target);
  if (!platform::CopyFileReplacing(source, target, content.Watcher())) {
    AddError(esWarning, "Can't copy " + source + " to " + dest + "! Action skipped.");
    return;
  }
  asked.Accepted = true;
  try {
    if (compress) {
      CompressFile(target);
    } else {
      DecompressFile(target);
    }
  } catch (const EFileError& e) {
    AddError(esWarning, std::string(compress ? "Can't compress " : "Can't decompress ") + dest +
                            ": " + e.Told());
  }
}

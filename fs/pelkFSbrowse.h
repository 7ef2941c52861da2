// Questions about a mounted directory that change nothing in it: every entry
// with its sizes, the unpacked bytes of entries (into a folder or to a
// caller), and what differs between two directories. Messages go into the
// object's Errors under the phase of each operation, as everywhere in TPFS.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/pelkFSclass.h"

// One listed entry. What cannot be read is -1 (and an empty name with
// NameKnown false: a table entry of a missing or unreadable archive, which
// the table knows only by its hash).
struct TEntryFacts {
  size_t Archive = 0;
  std::string Name;
  bool NameKnown = true;
  int64_t Stored = -1;
  int64_t Unpacked = -1;
  int Compressed = -1;  // 1 packed, 0 plain
};
using TEntryFactsArray = std::vector<TEntryFacts>;

// One WARNING for every table archive whose entries cannot be read: a
// missing one that table entries point into, one that could not be opened.
// Returns how many there are.
int32_t ReportUnreadableArchives(TPFS& fs);

// Every entry in the order of GetFileList with its stored and unpacked size
// and whether it is packed; an unreadable archive's table entries in its
// place. With patterns, only entries whose names match one of them (names
// that are not known match none). Reads the first bytes of every entry, as
// forming the table does; one WARNING per archive whose entries reach past
// its end (their unpacked size and form are unknown).
TEntryFactsArray ListEntries(TPFS& fs, const std::vector<std::string>& patterns);

// True when name matches one of the masks as a whole ('*', '?', '[...]',
// ASCII letters without case).
bool MatchesAnyMask(const std::vector<std::string>& masks, const std::string& name);

// Where an entry lies.
struct TEntryRef {
  TpelkBIG* Big = nullptr;
  int32_t Index = -1;
};

// The entry whose bytes "-o" leaves under name's file: of the entries named
// exactly name, the last one in listing order. Big is null when there is none.
TEntryRef FindEntry(const TPFS& fs, const std::string& name);

// Hands the entry's unpacked bytes to sink, in pieces, in order: the stored
// bytes, unpacked first when they start with 10 FB (as an extraction does).
// Nothing is handed over before the entry was read whole or, for plain
// entries, before it is known to lie inside the archive. Raises EFileError
// ("Stream read error") when the archive ends before the entry's data does.
void ReadUnpacked(const TpelkBIG& big, int32_t index,
                  const std::function<void(const uint8_t*, size_t)>& sink);

// Extracts, unpacked, every entry whose name matches one of patterns into
// target, under the name "-o" gives it; where names meet, the entry "-o"
// would leave wins. Names "-o" refuses are refused with its WARNING, and so
// is, where target takes names that differ only in letter case for one
// file, an entry whose file name differs so from an earlier one's; a
// pattern that matches nothing gets a WARNING, an entry that cannot be read
// one of its own; a NOTE counts the files written. Returns the number of
// these WARNINGs.
int32_t ExtractMatching(TPFS& fs, const std::string& target,
                        const std::vector<std::string>& patterns);

// What an extraction into a folder must never write over: the table, the
// archives, the header files and the undo records of the game it reads and
// of a game whose folder is the target, known by what they are (a link to
// one of them or another spelling of its name is that file too).
class TGameFileGuard {
 public:
  TGameFileGuard(const TPFS& fs, const std::string& target);
  // The folder of the game whose file dest would overwrite, or "" when it
  // is none.
  std::string GameOf(const std::string& dest);

 private:
  struct TGame {
    std::string Dir;
    platform::FileIdentity Id;
    bool Folds = false;
    std::vector<std::string> Names;  // lower case where the folder folds case
  };
  void AddGame(const std::string& dir, const std::vector<std::string>& archiveNames);
  std::vector<TGame> games_;
  std::vector<std::pair<platform::FileIdentity, std::string>> files_;  // a game file -> its game
  // A folder files are written into -> the game whose files it holds as
  // its records, "" for none; and which game folder it is (-1 none).
  struct TFolder {
    std::string RecordsOf;
    int Game = -1;
  };
  std::unordered_map<std::string, TFolder> folders_;
};

// A difference between directories A and B: '+' only in B, '-' only in A,
// '~' in both with different unpacked bytes.
struct TDiffLine {
  char Change = '~';
  std::string Name;
};
struct TDiffResult {
  std::vector<TDiffLine> Lines;  // GetFileList order of B, then the names only in A
  long Added = 0;
  long Removed = 0;
  long Changed = 0;
  long Same = 0;
  long Unreadable = 0;  // archives and entries that could not be compared
};

// Compares a and b by entry name (the entry "-o" would leave for a name).
// Unpacked sizes are compared first; equal stored bytes are equal without
// unpacking; every stored byte is read at most once. An entry that cannot
// be read gives a WARNING in b's Errors and no line.
TDiffResult CompareFs(TPFS& a, TPFS& b);

// Plain records that carry a script's (or the "-c" command's) wishes to the
// file-system object, and the error record both of them report through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum : uint8_t { esNote = 0, esWarning = 1, esFatal = 2 };

// One message with its severity; Message already carries the owner's prefix.
struct TError {
  uint8_t Severity = esNote;
  std::string Message;
  int32_t Task = -1;  // the TTask::Line of the task (or script line) it is about; -1: none
  // For tools: what kind of fault a WARNING names ("" for most), stable
  // whatever the wording.
  std::string Code = std::string();
};
using TErrorArray = std::vector<TError>;

enum : uint8_t {
  taReplace = 0,
  taAdd = 1,
  taAddOrReplace = 2,
  taExtract = 3,
  taDelete = 4,
};

// One action on one file.
struct TTask {
  uint8_t Action = 0;
  std::string Name;          // name inside the game file system, never converted
  std::string ExternalFile;  // source (replace/add) or destination (extract)
  bool Compress = false;     // store the external file compressed
  int32_t BigNumber = 0;     // target archive of a new file; -1: chosen for it
  std::string BigId;         // empty: the mounted file system
  int32_t Line = -1;         // the script line that asked for it (from 0); for "-c" its
                             // place in the folder listing; messages about it carry it
};
using TTaskArray = std::vector<TTask>;

// One archive a script opens ("mountbig") or creates ("createbig").
struct TBigMount {
  std::string FileName;
  std::string BigId;
  bool CreateNew = false;
};
using TBigMountArray = std::vector<TBigMount>;

struct TVariable {
  std::string Name;
  std::string Value;
};

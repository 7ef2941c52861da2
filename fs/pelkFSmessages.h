// Every phase text and message of the file-system object, written once.
// Users' tools parse these lines: the words (misspellings included) are the
// system's own.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* kPhaseMounting = "mounting pelk FS";
inline constexpr const char* kPhaseMountingBigs = "mounting bigs";
inline constexpr const char* kPhaseLoadingTasks = "loading tasks";
inline constexpr const char* kPhasePreparing = "prepairing external files";
inline constexpr const char* kPhaseWorking = "working with bigs";
inline constexpr const char* kPhaseRemovingCopies = "removing compressed temp files";
inline constexpr const char* kPhaseFormingFat = "forming new fat";
inline constexpr const char* kPhaseFormingBH = "forming new BH files";
inline constexpr const char* kPhaseDecompiling = "decompiling pelk fs";

inline constexpr const char* kTempRoot = "~~tmp";
inline constexpr const char* kListFile = "~list";

// Verb of a task action in messages ("replace", "add", "extract", "delete").
inline const char* ActionVerb(uint8_t action) {
  switch (action) {
    case 0:
      return "replace";
    case 1:
      return "add";
    case 3:
      return "extract";
    case 4:
      return "delete";
    default:
      return "add or replace";
  }
}

// ---- planning ----
inline std::string MsgNoSuchFileInBigs(uint8_t action, const std::string& name) {
  return std::string("Can't ") + ActionVerb(action) + " '" + name + "' - no such file found in bigs";
}
inline std::string MsgNoSuchFileIn(uint8_t action, const std::string& name,
                                   const std::string& archive) {
  return std::string("Can't ") + ActionVerb(action) + " '" + name + "' - no such file found in " +
         archive;
}
inline std::string MsgAddExists(const std::string& name, const std::string& archive) {
  return "Can't add '" + name + "' - that file exists in " + archive;
}
inline std::string MsgWillBeReplaced(const std::string& name, const std::string& archive) {
  return "File '" + name + "' found in " + archive + " and will be replaced";
}
inline std::string MsgWillBeAdded(const std::string& name, const std::string& archive) {
  return "File '" + name + "' will be added in " + archive;
}
inline std::string MsgNoArchiveInTable(const std::string& name, long number) {
  return "Can't add '" + name + "' - no archive " + std::to_string(number) + " in the table";
}
inline std::string MsgArchiveMissing(uint8_t action, const std::string& name,
                                     const std::string& archive) {
  return std::string("Can't ") + ActionVerb(action) + " '" + name + "' - archive " + archive +
         " not found";
}
inline std::string MsgArchiveLeftAlone(uint8_t action, const std::string& name,
                                       const std::string& archive) {
  return std::string("Can't ") + ActionVerb(action) + " '" + name + "' - archive " + archive +
         " can't be opened and is left alone";
}
inline std::string MsgNotMounted(uint8_t action, const std::string& name) {
  return std::string("Can't ") + ActionVerb(action) + " '" + name +
         "' - no pelk FS mounted (no pelk.fat found)";
}
inline std::string MsgRefusedBlocksRebuild(uint8_t action, const std::string& name,
                                           const std::string& archive,
                                           const std::string& refused) {
  return std::string("Can't ") + ActionVerb(action) + " '" + name + "' - " + archive +
         " holds the entry '" + refused + "' that can't be unpacked, so it is not rebuilt";
}
inline std::string MsgCantCopyForCompressing(const std::string& file) {
  return "Can't make a copy of " + file + " for compressing";
}

// ---- mounting and regeneration ----
inline std::string MsgUnsafeArchiveName(const std::string& name) {
  return "Archive name '" + name + "' in pelk.fat is not a plain file name - archive skipped";
}
inline std::string MsgArchiveNumberTooHigh(const std::string& archive, size_t number) {
  return "Archive " + archive + " has number " + std::to_string(number) +
         " - pelk.fat can't address archives above 255, its files are left out";
}
inline std::string MsgRefusedEntryName(const std::string& name, const std::string& archive) {
  return "Can't extract '" + name + "' from " + archive + " - not a valid file name";
}

// ---- archive rebuild ----
inline std::string MsgCantCreateTemp(const std::string& dir) {
  return "Can't create temp directory: " + dir;
}

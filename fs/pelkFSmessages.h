// Every phase text and message of the file-system object, written once.
// Users' tools parse these lines: the words (misspellings included) are the
// system's own.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* kPhaseMounting = "mounting pelk FS";
inline constexpr const char* kPhaseMountingBigs = "mounting bigs";
inline constexpr const char* kPhaseLoadingTasks = "loading tasks";
// The spelling stays as it is: every entry reported in this phase carries this text as its prefix,
// so changing a letter changes lines that users' tools match.
inline constexpr const char* kPhasePreparing = "prepairing external files";
inline constexpr const char* kPhaseWorking = "working with bigs";
// Phase text for deleting the compression copies that LoadTasks made, which happens at the end of
// ApplyTasks.
inline constexpr const char* kPhaseRemovingCopies = "removing compressed temp files";
inline constexpr const char* kPhaseFormingFat = "forming new fat";
inline constexpr const char* kPhaseFormingBH = "forming new BH files";
inline constexpr const char* kPhaseDecompiling = "decompiling pelk fs";

// The working folder's temporary root: SweepTempRoot removes one only when runs that no longer run
// marked it, and a run's mark in it uses the same stamp-line form as the compression-copy ledger.
inline constexpr const char* kTempRoot = "~~tmp";
inline constexpr const char* kListFile = "~list";
// The stem of the ledger in the temporary folder that names a run's
// compression copies while they exist (see platform::TempFileName).
inline constexpr const char* kCopyLedgerStem = "pelkcopies";

// Verb of a task action in messages ("replace", "add", "extract", "delete").
inline const char* ActionVerb(uint8_t action) {
  // Only these four values have their own verb; 2, anything above 4 and any other value fall to
  // "add or replace", so a message is never built without a verb.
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
  // The verb comes from the task's action; for example, action 4 and "a/b.txt" give "Can't delete
  // 'a/b.txt' - no such file found in bigs", naming no archive because none held the name.
  return std::string("Can't ") + ActionVerb(action) + " '" + name + "' - no such file found in bigs";
}
// Same sentence as above, but it names the one archive that was searched instead of "bigs".
inline std::string MsgNoSuchFileIn(uint8_t action, const std::string& name,
                                   const std::string& archive) {
  return std::string("Can't ") + ActionVerb(action) + " '" + name + "' - no such file found in " +
         archive;
}
// The action is fixed here, so ActionVerb is not consulted; the name already exists in the archive
// an add was aimed at.
inline std::string MsgAddExists(const std::string& name, const std::string& archive) {
  return "Can't add '" + name + "' - that file exists in " + archive;
}
// Reports what the plan chose rather than a failure: the entry exists, so the task replaces it.
inline std::string MsgWillBeReplaced(const std::string& name, const std::string& archive) {
  return "File '" + name + "' found in " + archive + " and will be replaced";
}
inline std::string MsgWillBeAdded(const std::string& name, const std::string& archive) {
  return "File '" + name + "' will be added in " + archive;
}
// The number is the archive number the add asked for; for example, 7 with no seventh table archive
// gives "... - no archive 7 in the table".
inline std::string MsgNoArchiveInTable(const std::string& name, long number) {
  return "Can't add '" + name + "' - no archive " + std::to_string(number) + " in the table";
}
// For an archive that does not exist on disk; one that exists but Open refused takes the next
// message instead.
inline std::string MsgArchiveMissing(uint8_t action, const std::string& name,
                                     const std::string& archive) {
  return std::string("Can't ") + ActionVerb(action) + " '" + name + "' - archive " + archive +
         " not found";
}
// Matches archives that ArchiveRefused reports: they exist, stay untouched for the whole run, and
// their table entries are kept.
inline std::string MsgArchiveLeftAlone(uint8_t action, const std::string& name,
                                       const std::string& archive) {
  return std::string("Can't ") + ActionVerb(action) + " '" + name + "' - archive " + archive +
         " can't be opened and is left alone";
}
// For a task that reaches the table side when the directory had no pelk.fat, so no archive of the
// table was opened.
inline std::string MsgNotMounted(uint8_t action, const std::string& name) {
  return std::string("Can't ") + ActionVerb(action) + " '" + name +
         "' - no pelk FS mounted (no pelk.fat found)";
}
// refused is the name of the entry that can't be unpacked; because of it the archive is not
// rebuilt, and the task on name fails along with it.
inline std::string MsgRefusedBlocksRebuild(uint8_t action, const std::string& name,
                                           const std::string& archive,
                                           const std::string& refused) {
  return std::string("Can't ") + ActionVerb(action) + " '" + name + "' - " + archive +
         " holds the entry '" + refused + "' that can't be unpacked, so it is not rebuilt";
}
// file is the task's own source; no compression copy of it exists, so its task can't go ahead.
inline std::string MsgCantCopyForCompressing(const std::string& file) {
  return "Can't make a copy of " + file + " for compressing";
}

// ---- mounting and regeneration ----
inline std::string MsgUnsafeArchiveName(const std::string& name) {
  // Goes with skipped_: the archive is never opened and its entries are left out of the table that
  // is formed.
  return "Archive name '" + name + "' in pelk.fat is not a plain file name - archive skipped";
}
inline std::string MsgArchiveNumberTooHigh(const std::string& archive, size_t number) {
  return "Archive " + archive + " has number " + std::to_string(number) +
         " - pelk.fat can't address archives above 255, its files are left out";
}
// Worded as an extraction failure because the entry's name can't become a file in a folder.
inline std::string MsgRefusedEntryName(const std::string& name, const std::string& archive) {
  return "Can't extract '" + name + "' from " + archive + " - not a valid file name";
}

// second is the later name, first the name already open and file the full path both reach; for
// example, second "B" and first "A" end with "- B is left alone".
inline std::string MsgArchiveNamedTwice(const std::string& second, const std::string& first,
                                        const std::string& file) {
  return "Archive " + second + " is the file " + file + " that is open as " + first +
         " already - " + second + " is left alone";
}

// ---- temporary files of runs that ended before their rewrite did ----
inline std::string MsgRemovingLeftover(const std::string& path, uint32_t pid) {
  // Printed before the removal is tried; if the removal fails, the next message follows.
  return "Removing temporary file " + path + " of process " + std::to_string(pid) +
         ", which no longer runs";
}
inline std::string MsgCantRemoveLeftover(const std::string& path, uint32_t pid) {
  return "Can't remove temporary file " + path + " of process " + std::to_string(pid) +
         ", which no longer runs";
}
// The form a plan gives instead of removing, since a plan changes nothing on disk.
inline std::string MsgLeftoverFound(const std::string& path, uint32_t pid) {
  return "Temporary file " + path + " of process " + std::to_string(pid) +
         ", which no longer runs, is left - the next run that opens its folder removes it";
}

// A file or folder under the name of a temporary one of an ended run that
// is not the one that run made.
inline std::string MsgNotLeftoverLeftAlone(const std::string& path, uint32_t pid, bool folder) {
  // folder picks both the opening word and the noun: true gives "Folder ... temporary folder ...",
  // false gives "File ... temporary file ...".
  return std::string(folder ? "Folder " : "File ") + path + " has the name of a temporary " +
         (folder ? "folder" : "file") + " of process " + std::to_string(pid) +
         ", which no longer runs, but is not the one it made, and is left alone";
}

// Folder counterpart of the leftover-file notes above, with the same pid wording.
inline std::string MsgRemovingLeftoverFolder(const std::string& path, uint32_t pid) {
  return "Removing temporary folder " + path + " of process " + std::to_string(pid) +
         ", which no longer runs";
}
inline std::string MsgCantRemoveLeftoverFolder(const std::string& path, uint32_t pid) {
  return "Can't remove temporary folder " + path + " of process " + std::to_string(pid) +
         ", which no longer runs";
}

// ---- archive rebuild ----
inline std::string MsgCantCreateTemp(const std::string& dir) {
  // dir is the folder that could not be made.
  return "Can't create temp directory: " + dir;
}

// ---- check of a directory ----
inline constexpr const char* kPhaseChecking = "checking pelk FS";
// Closes a check at once; CheckFs counts the missing table as one fault.
inline std::string MsgNoTableToCheck(const std::string& dir) {
  return "No pelk.fat found in " + dir + " - nothing to check";
}
// Same missing table as above, but worded as a verdict on the folder rather than an empty check.
inline std::string MsgNoTableIn(const std::string& dir) {
  return "No pelk.fat found in " + dir + " - not a pelk FS dir";
}
// entries is how many pelk.fat entries name this archive; for example, 12 gives "Archive pelk3 is
// missing - 12 entries of pelk.fat point into it" when the label is pelk3.
inline std::string MsgArchiveMissingForEntries(const std::string& archive, long entries) {
  return "Archive " + archive + " is missing - " + std::to_string(entries) +
         " entries of pelk.fat point into it";
}
inline std::string MsgArchiveUnreadable(const std::string& archive) {
  return "Archive " + archive + " can't be read - not a BIG archive or its directory is damaged";
}
inline std::string MsgArchiveUnreadableForEntries(const std::string& archive, long entries) {
  // Builds on MsgArchiveUnreadable, so both forms begin the same way and a tool can match that
  // shared start.
  return MsgArchiveUnreadable(archive) + " - " + std::to_string(entries) +
         " entries of pelk.fat point into it";
}
// details is one of the three entry-fault texts below.
inline std::string MsgArchiveDamaged(const std::string& archive, const std::string& details) {
  return "Archive " + archive + " is damaged: " + details;
}
inline std::string MsgEntriesPastEnd(long count, const std::string& first) {
  return std::to_string(count) + " entries reach past the end of the file (first '" + first +
         "')";
}
inline std::string MsgEntriesOverlap(long count, const std::string& a, const std::string& b) {
  // b is printed first and a second: "first 'b' with 'a'".
  return std::to_string(count) + " entries overlap other data (first '" + b + "' with '" + a +
         "')";
}
inline std::string MsgEntriesInDirectory(long count, const std::string& first) {
  return std::to_string(count) + " entries start inside the directory (first '" + first + "')";
}
// A run that forms the table anew over entries it cannot read.
inline constexpr const char* kCodeEntriesPastEnd = "entries_past_end";
// Same damaged-archive line as a check gives, plus a tail saying the run keeps the table's old
// data for those entries instead of failing.
inline std::string MsgPastEndEntriesKept(const std::string& archive, long count,
                                         const std::string& first) {
  return MsgArchiveDamaged(archive, MsgEntriesPastEnd(count, first)) +
         " - pelk.fat keeps what it said of them";
}
inline std::string MsgTableCountDiffers(long has, long expected) {
  // -fix stands for the table FormNewFat would write; has is the current count, expected the count
  // it would write.
  return "pelk.fat has " + std::to_string(has) + " entries, -fix would write " +
         std::to_string(expected);
}
inline std::string MsgTableEntryDiffers(long position, const std::string& file,
                                        const std::string& fields) {
  // position is the entry's index in pelk.fat; fields joins MsgFieldDiffers pieces such as "size
  // 10 instead of 12".
  return "pelk.fat entry " + std::to_string(position) + " (" + file +
         ") differs from what -fix would write: " + fields;
}
inline std::string MsgFieldDiffers(const std::string& field, const std::string& has,
                                   const std::string& expected) {
  return field + " " + has + " instead of " + expected;
}
inline std::string MsgHeaderMissing(const std::string& path) {
  return "Header file " + path + " is missing";
}
inline std::string MsgHeaderDiffers(const std::string& path) {
  return "Header file " + path + " differs from what -fix would write";
}
inline std::string MsgCheckSummary(long entries, long archives, long missing, long damaged,
                                   long entriesDiffer, long headersDiffer) {
  // The counts come in the same order as the TCheckCounts fields they mirror.
  return "Checked " + std::to_string(entries) + " entries of pelk.fat and " +
         std::to_string(archives) + " archives: " + std::to_string(missing) +
         " missing archives, " + std::to_string(damaged) + " damaged archives, " +
         std::to_string(entriesDiffer) + " differing table entries, " +
         std::to_string(headersDiffer) + " differing header files";
}

// ---- listing, extraction by pattern, printing and comparing ----
inline constexpr const char* kPhaseListing = "listing pelk FS";
inline constexpr const char* kPhaseExtractingFiles = "extracting files";
inline constexpr const char* kPhaseReadingFile = "reading file";
inline constexpr const char* kPhaseComparing = "comparing pelk FS";
inline std::string MsgCantReadEntry(const std::string& name, const std::string& archive,
                                    const std::string& reason) {
  return "Can't extract '" + name + "' from " + archive + " - " + reason;
}
inline std::string MsgReservedEntryName(const std::string& name, const std::string& archive) {
  // For an entry whose name Windows takes as a device or a data stream, so a file with that name
  // can't be made there.
  return "Can't extract '" + name + "' from " + archive +
         " - Windows takes that name for a device or a data stream";
}
inline std::string MsgCantCompare(const std::string& name, const std::string& reason) {
  return "Can't compare '" + name + "' - " + reason;
}
inline std::string MsgCaseClash(const std::string& name, const std::string& archive,
                                const std::string& earlier, const std::string& earlierArchive) {
  // The earlier entry keeps its file; TFoldedNames::Take supplies earlier and earlierArchive.
  return "Can't extract '" + name + "' from " + archive +
         " - its file name differs only in letter case from that of '" + earlier + "' from " +
         earlierArchive + ", which is kept";
}
inline std::string MsgExtractOverGameFile(const std::string& name, const std::string& archive,
                                          const std::string& file, const std::string& dir) {
  // Goes with IsGameFile: extraction never writes over the table, an archive, a header file or the
  // record folder of dir.
  return "Can't extract '" + name + "' from " + archive + " - " + file +
         " is a file of the pelk FS in " + dir;
}
inline std::string MsgExtractSummary(long files, const std::string& target) {
  return "Extracted " + std::to_string(files) + " files into " + target;
}
inline std::string MsgDiffSummary(const std::string& a, const std::string& b, long added,
                                  long removed, long changed, long same) {
  // Four counts of entries: added, removed, changed and unchanged, comparing a with b.
  return "Compared " + a + " with " + b + ": " + std::to_string(added) + " added, " +
         std::to_string(removed) + " removed, " + std::to_string(changed) + " changed, " +
         std::to_string(same) + " unchanged entries";
}

/*
 * Produces the text that -plan prints, from a TPFS whose tasks are loaded. Each table archive
 * slot, in number order, and then each mounted archive that has tasks gets a heading, one line per
 * task and, when the archive is rebuilt, the entries it would drop. Lines for table files that
 * would be formed anew follow, then a summary. One Counts, passed by reference, totals the tasks
 * across every archive.
 */
#include "app/pelkPlan.h"

#include <unordered_set>

namespace {

constexpr const char* kRouteRebuilt = "rebuilt";
constexpr const char* kRouteInPlace = "edited in place";
constexpr const char* kNewArchive = " (new archive)";
constexpr const char* kLeftOut = "  leave out ";
constexpr const char* kLeftOutWhy = ", an entry without data";

struct Counts {
  long replaced = 0;
  long added = 0;
  long extracted = 0;
  long deleted = 0;
};

// Only replace, add, extract and delete are counted. Any other action prints as skip and is
// counted nowhere.
std::string TaskLine(const TTask& task, Counts& counts) {
  const std::string name = "'" + task.Name + "'";
  const std::string packed = task.Compress ? ", compressed" : "";
  switch (task.Action) {
    case taReplace:
      ++counts.replaced;
      return "  replace " + name + " from " + task.ExternalFile + packed;
    case taAdd:
      ++counts.added;
      return "  add " + name + " from " + task.ExternalFile + packed;
    case taExtract:
      ++counts.extracted;
      return "  extract " + name + " to " + task.ExternalFile;
    case taDelete:
      ++counts.deleted;
      return "  delete " + name;
    default:
      return "  skip " + name;
  }
}

// An archive built anew keeps only entries with data: one without (offset
// or size 0) is left out, unless a task gives it data or deletes it anyway.
void AddLeftOut(std::vector<std::string>& lines, const TpelkBIG& big, const TTaskArray& tasks) {
  // Only replace and delete tasks cover an empty entry. An add naming that entry does not, so the
  // entry is still listed.
  std::unordered_set<std::string> handled;
  for (const TTask& task : tasks) {
    if (task.Action == taReplace || task.Action == taDelete) handled.insert(task.Name);
  }
  for (const TBigEntry& entry : big.Entries) {
    // For example, entry 'a' with offset 0, size 100 and no task prints "  leave out 'a', an entry
    // without data".
    if ((entry.Offset == 0 || entry.Size == 0) && handled.count(entry.Name) == 0) {
      lines.push_back(std::string(kLeftOut) + "'" + entry.Name + "'" + kLeftOutWhy);
    }
  }
}

void AddArchive(std::vector<std::string>& lines, const std::string& label, bool rebuilt, bool isNew,
                const TTaskArray& tasks, const TpelkBIG* big, Counts& counts) {
  // An archive without tasks prints nothing, even one that would be new.
  if (tasks.empty()) return;
  std::string head = "Plan for " + label + ": " + (rebuilt ? kRouteRebuilt : kRouteInPlace);
  if (isNew) head += kNewArchive;
  lines.push_back(head);
  for (const TTask& task : tasks) lines.push_back(TaskLine(task, counts));
  if (rebuilt && big) AddLeftOut(lines, *big, tasks);
}

std::string TablesLine(const std::string& dir) {
  return "Plan for pelk.fat and the header files in " + dir + ": formed anew";
}

}  // namespace

std::vector<std::string> PlanLines(const TPFS& fs, const std::string& fixDir) {
  std::vector<std::string> lines;
  Counts counts;
  for (size_t k = 0; k < fs.BigTasks.size(); ++k) {
    const std::string label =
        fs.Fat && k < fs.Fat->ArchiveNames.size() ? fs.Fat->ArchiveNames[k] : std::to_string(k);
    // A slot with no loaded archive is marked new and passes a null archive, so it lists no
    // left-out entries.
    AddArchive(lines, label, fs.BigRebuild[k], !fs.Bigs[k], fs.BigTasks[k], fs.Bigs[k].get(),
               counts);
  }
  for (size_t m = 0; m < fs.MountedTasks.size(); ++m) {
    const TpelkBIG& big = *fs.MountedBigs[m];
    AddArchive(lines, big.FileName + " (big id " + big.BigId + ")", fs.MountedRebuild[m], false,
               fs.MountedTasks[m], &big, counts);
  }
  // The mounted directory and fixDir each get their own line, even when both name the same
  // directory.
  if (fs.Mounted) lines.push_back(TablesLine(fs.FsDir));
  if (!fixDir.empty()) lines.push_back(TablesLine(fixDir));
  lines.push_back("Plan: " + std::to_string(counts.replaced) + " replacements, " +
                  std::to_string(counts.added) + " additions, " + std::to_string(counts.extracted) +
                  " extractions, " + std::to_string(counts.deleted) +
                  " deletions; nothing was changed");
  return lines;
}

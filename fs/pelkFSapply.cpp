// TPFS::ApplyTasks: carrying out the plan, archive by archive, through an
// unpack folder under "~~tmp" or in place.
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "compress/pelkCompr.h"
#include "fs/pelkFSclass.h"
#include "fs/pelkFSmessages.h"
#include "platform/platform.h"
#include "undo/pelkUndo.h"

namespace {

std::string UnpackFolder(const std::string& id) {
  return std::string(kTempRoot) + platform::kPathSep + id;
}

// While a run works in "~~tmp" its mark lies there, so that a later run can
// tell a folder that a killed run left from one in use. The mark notes each
// unpack folder the run made, as it was made (its stamp): a later run takes
// away only those, and only while nothing has been put into them. A run that
// stops on an error takes its mark and the folder (when empty) away on the
// way out.
class TempRootMark {
 public:
  TempRootMark()
      : path_(platform::JoinPath(kTempRoot,
                                 platform::TempRootMarkName(platform::CurrentProcessId()))) {
    try {
      stream_ = std::make_unique<platform::FileStream>(path_, platform::FileStream::Mode::kCreate);
    } catch (const EFileError&) {
      // No folder to mark: the run has said it cannot create it.
    }
  }
  ~TempRootMark() {
    if (!stream_) return;
    Remove();
    platform::RemoveDir(kTempRoot);
  }
  TempRootMark(const TempRootMark&) = delete;
  TempRootMark& operator=(const TempRootMark&) = delete;
  // Notes the unpack folder called name, which this run has just made.
  void NoteFolder(const std::string& name) {
    platform::FileStamp stamp;
    if (!stream_ || !platform::GetFileStamp(platform::JoinPath(kTempRoot, name), stamp)) return;
    const std::string line = CopyStampLine(name, stamp) + "\r\n";
    try {
      stream_->Write(line.data(), static_cast<int64_t>(line.size()));
    } catch (const EFileError&) {
      // Unnoted, the folder is left to the user by a later run.
    }
  }
  // Takes the mark away before the run removes the folder itself.
  void Remove() {
    if (!stream_) return;
    stream_.reset();
    platform::DeleteFile(path_);
  }

 private:
  std::string path_;
  std::unique_ptr<platform::FileStream> stream_;
};

// The writing half of an extraction that unpacks: out, the destination the
// export left empty and open, gets the unpacked bytes, written once. When
// that fails, out gets the packed bytes (what it would have held had they
// been copied first and unpacked after) and the error is raised again.
void WritePlain(platform::FileStream& out, const std::vector<uint8_t>& plain, int32_t plainLen,
                const std::vector<uint8_t>& packed) {
  try {
    out.Write(plain.data(), plainLen);
  } catch (const EFileError&) {
    try {
      out.Seek(0);
      out.Truncate();
      out.Write(packed.data(), static_cast<int64_t>(packed.size()));
    } catch (const EFileError&) {
    }
    throw;
  }
}

// The unpacking half of an extraction whose packed bytes ExportEntryKeepPacked
// held back: what DecompressFile would have made of them goes into out.
void WriteUnpacked(platform::FileStream& out, const std::vector<uint8_t>& packed) {
  std::vector<uint8_t> plain;
  int32_t plainLen = 0;
  const int32_t srcLen = static_cast<int32_t>(std::min<size_t>(packed.size(), INT32_MAX));
  DecompressBuffer(packed.data(), srcLen, plain, plainLen);
  WritePlain(out, plain, plainLen, packed);
}

// An archive's extractions, read and unpacked on a thread of their own
// ahead of the task loop. The loop still creates, writes and reports every
// file itself, in task order, so files, messages and failures are those of
// a loop without it; only reading and decoding move to the other core.
// Used only where no task writes the archive, so what was read ahead is
// what the task would read.
class UnpackAhead {
 public:
  struct Unpacked {
    TpelkBIG::Stored stored = TpelkBIG::Stored::kUnread;
    bool ready = false;  // packed, read whole and decoded
    std::vector<uint8_t> packed;
    std::vector<uint8_t> plain;
    int32_t plainLen = 0;
    int32_t produced = 0;
  };

  // entries[i]: the entry task i extracts, or -1.
  UnpackAhead(TpelkBIG& big, std::vector<int32_t> entries)
      : big_(big), entries_(std::move(entries)), made_(entries_.size()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // Without a thread the loop does everything itself.
    }
  }
  ~UnpackAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  UnpackAhead(const UnpackAhead&) = delete;
  UnpackAhead& operator=(const UnpackAhead&) = delete;

  // What was made of task i's entry; not ready when the loop must do it.
  Unpacked Take(size_t i) {
    if (!thread_.joinable()) return {};
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return done_ > i; });
    Unpacked u = std::move(made_[i]);
    held_ -= Bytes(u);
    taken_ = i + 1;
    wake_.notify_all();
    return u;
  }

 private:
  // Decoded files waiting for the loop; past it the thread waits, unless the
  // loop is already waiting for it.
  static constexpr int64_t kHeldLimit = 16 << 20;

  static int64_t Bytes(const Unpacked& u) {
    return static_cast<int64_t>(u.packed.size() + u.plain.size());
  }

  void Run() {
    for (size_t i = 0; i < entries_.size(); ++i) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || held_ < kHeldLimit || taken_ >= i; });
        if (stop_) return;
      }
      Unpacked u = Make(entries_[i]);
      std::lock_guard<std::mutex> lock(mutex_);
      held_ += Bytes(u);
      made_[i] = std::move(u);
      done_ = i + 1;
      wake_.notify_all();
    }
  }

  Unpacked Make(int32_t entry) {
    Unpacked u;
    if (entry < 0) return u;
    try {
      u.stored = big_.ReadPackedEntry(entry, u.packed);
      if (u.stored != TpelkBIG::Stored::kPacked) return u;
      const int32_t srcLen = static_cast<int32_t>(std::min<size_t>(u.packed.size(), INT32_MAX));
      DecodePacked(u.packed.data(), srcLen, u.plain, u.plainLen, u.produced);
      u.ready = true;
    } catch (...) {
      // The loop meets the same error itself and reports it in its place.
      u = Unpacked{};
    }
    return u;
  }

  TpelkBIG& big_;
  const std::vector<int32_t> entries_;
  std::vector<Unpacked> made_;
  size_t done_ = 0;   // made_[0, done_) are filled
  size_t taken_ = 0;  // and [0, taken_) handed out
  int64_t held_ = 0;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace

// The unpack route works on a folder that is kept in memory: the folder
// "~~tmp" + id is made and removed as before, but the files an unpack would
// write there are only recorded (a name and where its bytes are: an entry of
// the old archive or a file of the user's), and the new archive is built
// straight from those sources. Every task sees exactly what it would see in
// a real folder, and no byte is copied twice.
namespace {

struct UnpackedFile {
  int32_t entry = -1;  // data of this entry of the old archive
  std::string file;    // or this file on disk
};

bool Readable(const std::string& path) {
  if (!platform::FileExists(path)) return false;
  try {
    platform::FileStream probe(path, platform::FileStream::Mode::kRead);
    return true;
  } catch (const EFileError&) {
    return false;
  }
}

}  // namespace

void TPFS::RunUnpackRoute(TpelkBIG* big, TTaskArray& tasks, const std::string& label,
                          const std::string& id, bool made) {
  const std::string u = UnpackFolder(id);
  const std::string sep(1, platform::kPathSep);
  AddError(esNote, "Unpacking " + label + " into " + u);
  if (!platform::DirExists(u)) {
    throw EFileError("Cannot create file " + platform::JoinPath(u, kListFile));
  }

  // What the unpack writes: one file per entry (a later entry of the same
  // name replaces an earlier one) and the list of the entries with data.
  std::unordered_map<std::string, UnpackedFile> folder;
  std::vector<std::string> list;
  for (size_t i = 0; i < big->Entries.size(); ++i) {
    const TBigEntry& e = big->Entries[i];
    if (!IsExportableName(e.Name)) continue;
    const std::string flat = FlatName(e.Name);
    folder[flat] = UnpackedFile{static_cast<int32_t>(i), std::string()};
    if (e.Offset != 0 && e.Size != 0) list.push_back(flat);
  }
  // The list as a set, made when a replacement first asks whether a name
  // is on it: a folder of new files ("-c") never does, and a game-sized
  // one would cost megabytes.
  std::set<std::string> listed;
  bool listedMade = false;

  // Replacements, additions and deletions are done when the archive is built.
  std::vector<int32_t> built;
  for (const TTask& task : tasks) {
    const AboutTask about(*this, task);
    const std::string flat = FlatName(task.Name);
    switch (task.Action) {
      case taReplace:
        if (Readable(task.ExternalFile)) {
          built.push_back(task.Line);
          folder[flat] = UnpackedFile{-1, task.ExternalFile};
          AddError(esNote, "Replacing in unpacked " + label + ": file copied " + task.ExternalFile +
                               " to " + task.Name);
          // An entry without data has no line yet; its new data must not be
          // dropped by the build.
          if (!listedMade) {
            listed.insert(list.begin(), list.end());
            listedMade = true;
          }
          if (listed.insert(flat).second) list.push_back(flat);
        } else {
          AddError(esWarning, "Replacing in unpacked " + label + ": can't copy " +
                                  task.ExternalFile + " to " + task.Name);
        }
        break;
      case taAdd:
        if (Readable(task.ExternalFile)) {
          built.push_back(task.Line);
          folder[flat] = UnpackedFile{-1, task.ExternalFile};
          AddError(esNote, "Adding to unpacked " + label + ": file copied " + task.ExternalFile +
                               " to " + u + sep + task.Name);
        } else {
          AddError(esWarning, "Adding to unpacked " + label + ": can't copy " + task.ExternalFile +
                                  " to " + u + sep + task.Name);
        }
        // Listed even when the copy failed; the build drops names without a file.
        list.push_back(flat);
        if (listedMade) listed.insert(flat);
        break;
      case taExtract: {
        const auto it = folder.find(flat);
        bool copied = false;
        std::vector<uint8_t> packed;
        std::unique_ptr<platform::FileStream> held;
        if (it != folder.end()) {
          if (it->second.file.empty()) {
            try {
              held = big->ExportEntryKeepPacked(it->second.entry, task.ExternalFile, packed);
              copied = true;
            } catch (const EFileError&) {
            }
          } else {
            undo::NewContent content(task.ExternalFile);
            copied =
                platform::CopyFileReplacing(it->second.file, task.ExternalFile, content.Watcher());
          }
        }
        if (copied) {
          AddError(esNote, "Extracing from unpacked " + label + ": file copied " + u + sep +
                               task.Name + " to " + task.ExternalFile);
          AddError(esNote, "Trying to decomress " + task.ExternalFile);
          if (held) {
            WriteUnpacked(*held, packed);
          } else if (!it->second.file.empty()) {
            DecompressFile(task.ExternalFile);
          }
          DoneTasks.push_back(task.Line);
        } else {
          AddError(esWarning, "Extracing from unpacked " + label + ": can't copy " + u + sep +
                                  task.Name + " to " + task.ExternalFile);
        }
        break;
      }
      case taDelete:
        if (folder.erase(flat) != 0) {
          built.push_back(task.Line);
          AddError(esNote, "File " + task.Name + " deleted from unpacked " + label);
        } else {
          AddError(esWarning, "File " + task.Name + " can't be deleted from unpacked " + label);
        }
        break;
      default:
        break;
    }
  }

  // The tasks are done with, and so is the set of listed names: with a
  // game-sized folder ("-c") they are megabytes, given back before the
  // sources take their place. The names move from the list into them.
  TTaskArray().swap(tasks);
  std::set<std::string>().swap(listed);
  AddError(esNote, "Making " + label + " from " + u + sep + "*.*");
  std::vector<TBuildSource> sources;
  sources.reserve(list.size());
  for (std::string& flat : list) {
    const auto it = folder.find(flat);
    if (it == folder.end()) continue;
    std::string name = std::move(flat);
    std::replace(name.begin(), name.end(), '!', '/');
    sources.push_back(TBuildSource{std::move(name), it->second.file, it->second.entry});
  }
  // Everything the build needs is in sources now; with a game-sized folder
  // these records are megabytes that the build can use.
  std::unordered_map<std::string, UnpackedFile>().swap(folder);
  std::vector<std::string>().swap(list);
  big->BuildFromSources(sources);
  DoneTasks.insert(DoneTasks.end(), built.begin(), built.end());
  // The folder is the run's own only when the run made it; nothing of the
  // run's is ever put into it, so whatever it holds is someone else's.
  if (made) platform::RemoveDir(u);
}

void TPFS::RunInPlaceRoute(TpelkBIG* big, TTaskArray& tasks, const std::string& label,
                           bool tableSide, size_t k) {
  std::unique_ptr<UnpackAhead> ahead;
  std::vector<int32_t> entries;
  const bool onlyExtracts = std::all_of(tasks.begin(), tasks.end(),
                                        [](const TTask& t) { return t.Action == taExtract; });
  if (onlyExtracts && tasks.size() > 1) {
    for (const TTask& task : tasks) entries.push_back(EntryIndexFor(big, task.Name, tableSide, k));
    ahead = std::make_unique<UnpackAhead>(*big, entries);
  }
  for (size_t t = 0; t < tasks.size(); ++t) {
    const TTask& task = tasks[t];
    const AboutTask about(*this, task);
    switch (task.Action) {
      case taReplace: {
        AddError(esNote, "In-BIG Replacing of " + task.Name + " into " + label + " from " +
                             task.ExternalFile);
        const int32_t e = EntryIndexFor(big, task.Name, tableSide, k);
        if (e < 0) break;
        if (!platform::FileExists(task.ExternalFile)) {
          AddError(esWarning, "In-BIG Replacing of " + task.Name + " into " + label +
                                  ": can't read " + task.ExternalFile);
          break;
        }
        big->ReplaceEntry(e, task.ExternalFile);
        DoneTasks.push_back(task.Line);
        break;
      }
      case taExtract: {
        AddError(esNote, "In-BIG Exporting of " + task.Name + " from " + label + " to " +
                             task.ExternalFile);
        // Nothing that a task does here moves an entry, so an index looked
        // up for the thread ahead is the one the task would look up.
        const int32_t e = ahead ? entries[t] : EntryIndexFor(big, task.Name, tableSide, k);
        if (e < 0) break;
        // Stored bytes that are not packed are what the unpacking would
        // leave; packed ones are unpacked on their way to the file (read and
        // unpacked already when the thread ahead could).
        const UnpackAhead::Unpacked u = ahead ? ahead->Take(t) : UnpackAhead::Unpacked{};
        std::vector<uint8_t> packed;
        std::unique_ptr<platform::FileStream> held;
        try {
          if (u.ready) {
            held = TpelkBIG::CreateExportFile(task.ExternalFile);
          } else if (u.stored == TpelkBIG::Stored::kPlain) {
            big->ExportEntry(e, task.ExternalFile);
          } else {
            held = big->ExportEntryKeepPacked(e, task.ExternalFile, packed);
          }
        } catch (const EFileError&) {
          AddError(esWarning, "In-BIG Exporting of " + task.Name + " from " + label +
                                  ": can't copy to " + task.ExternalFile);
          break;
        }
        AddError(esNote, "Trying to decomress " + task.ExternalFile);
        if (u.ready) {
          ReportBadLength(u.produced, u.plainLen);
          WritePlain(*held, u.plain, u.plainLen, u.packed);
        } else if (held) {
          WriteUnpacked(*held, packed);
        }
        DoneTasks.push_back(task.Line);
        break;
      }
      default:
        break;
    }
  }
}

void TPFS::ApplyTasks() {
  if (PlanOnly) return;
  Phase = kPhaseWorking;
  // The archives that the caller did not hand over yet; each one that a
  // task writes is held while its tasks run.
  ReadTableAhead();
  if (!platform::CreateDir(kTempRoot)) AddError(esWarning, MsgCantCreateTemp(kTempRoot));
  TempRootMark mark;
  // A folder of that name that is there already (a user's, another run's)
  // is used as it is and left as it is.
  auto unpack = [&](TpelkBIG* big, TTaskArray& tasks, const std::string& label,
                    const std::string& id) {
    const bool made = platform::CreateDir(UnpackFolder(id));
    if (made) {
      mark.NoteFolder(id);
    } else {
      AddError(esWarning, MsgCantCreateTemp(UnpackFolder(id)));
    }
    try {
      RunUnpackRoute(big, tasks, label, id, made);
    } catch (...) {
      // A run stopped by an error takes its own empty folder away with it.
      if (made) platform::RemoveDir(UnpackFolder(id));
      throw;
    }
  };
  if (undo::Recording()) {
    // The bytes that same-size replacements overwrite are kept for the
    // record for every archive at once and forced to the disk together,
    // before any archive is written: a thousand replacements cost one
    // record per archive and one wait for the disk.
    undo::Batch batch;
    auto announce = [&](TpelkBIG* big, const TTaskArray& tasks, bool tableSide, size_t k) {
      if (big == nullptr || big->WasCompressed || !big->Stream) return;
      std::vector<undo::ByteRange> ranges{{0, 16}};
      std::vector<undo::NewBytes> news;
      for (const TTask& task : tasks) {
        if (task.Action != taReplace) continue;
        const int32_t e = EntryIndexFor(big, task.Name, tableSide, k);
        if (e < 0) continue;
        const TBigEntry& entry = big->Entries[static_cast<size_t>(e)];
        const int64_t len = platform::FileLength(task.ExternalFile);
        if (entry.Offset != 0 && len == entry.Size) {
          ranges.emplace_back(entry.Offset, entry.Offset + len);
          news.push_back({entry.Offset, task.ExternalFile, {}});
        }
      }
      if (ranges.size() > 1)
        undo::BeforeRangeWrites(big->FileName, ranges, big->Stream.get(), news);
    };
    for (size_t k = 0; k < BigTasks.size(); ++k) {
      if (!BigRebuild[k]) announce(Bigs[k].get(), BigTasks[k], true, k);
    }
    for (size_t m = 0; m < MountedTasks.size(); ++m) {
      if (!MountedRebuild[m]) announce(MountedBigs[m].get(), MountedTasks[m], false, m);
    }
    batch.Commit();
  }

  for (size_t k = 0; k < BigTasks.size(); ++k) {
    // Nothing reads an archive while its own tasks write it. What in-place
    // writes change is read again when the table is formed; an archive laid
    // out anew is read again as a whole.
    const bool writes = std::any_of(BigTasks[k].begin(), BigTasks[k].end(),
                                    [](const TTask& t) { return t.Action != taExtract; });
    if (BigRebuild[k] || writes) ahead_.Hold(k, !BigRebuild[k]);
    if (BigRebuild[k]) {
      if (!Bigs[k]) {
        // New files were planned into an archive that does not exist yet.
        Bigs[k] = std::make_unique<TpelkBIG>(ArchivePath(k));
        Bigs[k]->CreateNew();
      }
      unpack(Bigs[k].get(), BigTasks[k], TableLabel(k), std::to_string(k));
    } else if (!BigTasks[k].empty() && Bigs[k]) {
      RunInPlaceRoute(Bigs[k].get(), BigTasks[k], TableLabel(k), true, k);
    }
    // This archive's tasks are done: what is left to do with it can start
    // while the other archives' tasks run.
    if (!Bigs[k]) continue;
    Bigs[k]->PackAhead();
    if (Mounted && !rejected_[k] && k <= 255) ahead_.Add(k, Bigs[k].get());
  }
  for (size_t m = 0; m < MountedTasks.size(); ++m) {
    TpelkBIG* big = MountedBigs[m].get();
    if (MountedRebuild[m]) {
      unpack(big, MountedTasks[m], big->FileName, std::to_string(m));
    } else if (!MountedTasks[m].empty()) {
      RunInPlaceRoute(big, MountedTasks[m], big->FileName, false, m);
    }
    if (big) big->PackAhead();
  }
  mark.Remove();
  platform::RemoveDir(kTempRoot);

  Phase = kPhaseRemovingCopies;
  // Every copy LoadTasks made, in the order it made them (archive order,
  // then the mounted archives): also those of tasks that were refused
  // after their copy was made, which no list holds any more.
  for (const std::string& copy : compressionCopies_) {
    AddError(esNote, copy);
    if (!platform::DeleteFile(copy)) AddError(esNote, copy + " failed!");
  }
  compressionCopies_.clear();
  RemoveCompressionCopies();
}

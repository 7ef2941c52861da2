// The recorder: before each change, what takes the change back goes to the
// disk (data first, then the step that describes it), and only then does
// the writer go on.
#include "undo/pelkUndo.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>

#include "platform/parallel.h"
#include "undo/pelkUndo_format.h"

namespace undo {

using detail::Kind;
using detail::Source;
using detail::Stamp;
using detail::State;
using detail::Step;

namespace {

Recorder* gCurrent = nullptr;

// The data file of a step, written and hashed in kChunk blocks.
class DataWriter {
 public:
  explicit DataWriter(const std::string& path)
      : out_(path, platform::FileStream::Mode::kCreate), buf_(chunk_.Get(detail::kChunk)) {}
  void Put(const uint8_t* p, int64_t n) {
    while (n > 0) {
      const int64_t take = std::min(detail::kChunk - used_, n);
      std::memcpy(buf_ + used_, p, static_cast<size_t>(take));
      used_ += take;
      p += take;
      n -= take;
      if (used_ == detail::kChunk) Drain();
    }
  }
  // The pieces, in order. Small pieces that lie close together (the pads
  // between a rebuilt archive's entries, a few thousand of them) come in one
  // read of the stretch they span: a read for each would cost more than the
  // bytes between them. Pieces far apart are read on their own, so that no
  // bytes between them are read for nothing.
  void PutPieces(const Source& src, const std::vector<ByteRange>& pieces) {
    size_t i = 0;
    while (i < pieces.size()) {
      const int64_t start = pieces[i].first;
      int64_t end = pieces[i].second;
      size_t j = i + 1;
      while (j < pieces.size() && end - start <= kSmall && pieces[j].first >= end &&
             pieces[j].first - end <= kGap && pieces[j].second - start <= detail::kChunk) {
        end = pieces[j].second;
        ++j;
      }
      if (j == i + 1) {
        PutFrom(src, start, end - start);
      } else {
        uint8_t* window = window_.Get(end - start);
        src.Read(start, window, end - start);
        for (size_t k = i; k < j; ++k) {
          Put(window + (pieces[k].first - start), pieces[k].second - pieces[k].first);
        }
      }
      i = j;
    }
  }
  void PutFrom(const Source& src, int64_t pos, int64_t n) {
    while (n > 0) {
      const int64_t take = std::min(detail::kChunk - used_, n);
      src.Read(pos, buf_ + used_, take);
      used_ += take;
      pos += take;
      n -= take;
      if (used_ == detail::kChunk) Drain();
    }
  }
  // Writes what is left and, with sync, forces the file to the disk.
  void Close(int64_t& length, detail::Print& print, bool sync) {
    if (used_ > 0) Drain();
    if (sync) {
      out_.Sync();
    } else {
      // Forced to the disk later with the rest of its batch: the disk can
      // start on it while the others are written.
      out_.StartWriteBack();
    }
    out_.Close();
    length = total_;
    print = hash_.Done();
  }

 private:
  void Drain() {
    hash_.Add(buf_, static_cast<size_t>(used_));
    out_.Write(buf_, used_);
    total_ += used_;
    used_ = 0;
  }
  // A piece joins the read of those before it while what has been gathered
  // is small and the bytes between them are few.
  static constexpr int64_t kSmall = 64 << 10;
  static constexpr int64_t kGap = 16 << 10;
  platform::FileStream out_;
  detail::ChunkBuffer chunk_;
  uint8_t* buf_;
  int64_t used_ = 0;
  detail::Hasher hash_;
  int64_t total_ = 0;
  detail::ChunkBuffer window_;
};

// The length and print of all that src holds, read through a window.
void PrintOfSource(const Source& src, int64_t& length, detail::Print& print) {
  detail::Hasher hash;
  length = src.Length();
  detail::ChunkBuffer chunk;
  uint8_t* window = chunk.Get(std::max<int64_t>(1, std::min(detail::kChunk, length)));
  for (int64_t at = 0; at < length;) {
    const int64_t n = std::min(detail::kChunk, length - at);
    src.Read(at, window, n);
    hash.Add(window, static_cast<size_t>(n));
    at += n;
  }
  print = hash.Done();
}

// Sorted, merged, inside [0, length).
std::vector<ByteRange> Normalised(std::vector<ByteRange> ranges, int64_t length) {
  std::vector<ByteRange> out;
  for (ByteRange& r : ranges) {
    r.first = std::max<int64_t>(r.first, 0);
    r.second = std::min(r.second, length);
  }
  std::sort(ranges.begin(), ranges.end());
  for (const ByteRange& r : ranges) {
    if (r.second <= r.first) continue;
    if (!out.empty() && r.first <= out.back().second) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

bool Covers(const std::vector<ByteRange>& covered, const std::vector<ByteRange>& ranges) {
  for (const ByteRange& r : ranges) {
    auto it = std::upper_bound(covered.begin(), covered.end(), ByteRange{r.first, INT64_MAX});
    if (it == covered.begin()) return false;
    --it;
    if (it->second < r.second) return false;
  }
  return true;
}

// The bytes of one NewBytes, read through a window.
class NewSource {
 public:
  explicit NewSource(const NewBytes& n) : n_(n) {
    if (n.file.empty()) {
      length_ = static_cast<int64_t>(n.bytes.size());
      return;
    }
    try {
      src_ = std::make_unique<platform::FileStream>(n.file, platform::FileStream::Mode::kRead);
      length_ = n.fileLength >= 0 ? n.fileLength : src_->Length();
    } catch (const EFileError&) {
      src_.reset();  // gone: its pieces are not known
    }
  }
  int64_t Start() const { return n_.at; }
  int64_t End() const { return n_.at + length_; }
  // Copies [from, from + len) of the file offsets it covers to out.
  void Get(int64_t from, int64_t len, uint8_t* out) {
    const int64_t off = from - n_.at;
    if (n_.file.empty()) {
      std::memcpy(out, n_.bytes.data() + off, static_cast<size_t>(len));
      return;
    }
    if (off < winStart_ || off + len > winStart_ + winLen_) {
      winStart_ = off;
      winLen_ = std::min(detail::kChunk, length_ - off);
      if (src_->ReadAt(off, win_.Get(winLen_), winLen_) != winLen_)
        throw EFileError("Stream read error");
    }
    std::memcpy(out, win_.Get(winLen_) + (off - winStart_), static_cast<size_t>(len));
  }

 private:
  const NewBytes& n_;
  std::unique_ptr<platform::FileStream> src_;
  int64_t length_ = 0;
  detail::ChunkBuffer win_;
  int64_t winLen_ = 0;
  int64_t winStart_ = 0;
};

// The print of what news put in each page piece of step's ranges, for the
// pieces they cover whole. A file is let go, with its window, once the
// pieces are past it: a thousand large replacements hold a window or two.
void NewPagePrints(const std::vector<NewBytes>& news, Step& step) {
  std::vector<const NewBytes*> order;
  for (const NewBytes& n : news) order.push_back(&n);
  std::sort(order.begin(), order.end(),
            [](const NewBytes* a, const NewBytes* b) { return a->at < b->at; });
  std::vector<std::unique_ptr<NewSource>> open(order.size());
  auto source = [&](size_t j) -> NewSource& {
    if (!open[j]) open[j] = std::make_unique<NewSource>(*order[j]);
    return *open[j];
  };
  uint8_t page[detail::kPage];
  size_t first = 0;
  for (const ByteRange& p : detail::PagePieces(step.ranges)) {
    while (first < order.size() && source(first).End() <= p.first) open[first++].reset();
    int64_t covered = 0;
    for (size_t j = first; j < order.size() && order[j]->at < p.second; ++j) {
      NewSource& src = source(j);
      const int64_t s = std::max(p.first, src.Start());
      const int64_t e = std::min(p.second, src.End());
      if (e <= s) continue;
      src.Get(s, e - s, page + (s - p.first));
      covered += e - s;
    }
    const bool known = covered == p.second - p.first;
    step.newPages.push_back(known ? detail::PrintOf(page, static_cast<size_t>(covered))
                                  : detail::Print{});
    step.newPageKnown.push_back(known ? 1 : 0);
  }
}

std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  const std::tm* got = std::localtime(&t);
  if (got != nullptr) local = *got;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

}  // namespace

struct Recorder::FileState {
  std::string full;
  std::string stored;
  bool whole = false;  // kept whole or as created: nothing more to keep
  int32_t lastStep = 0;
  Kind lastKind = Kind::kWhole;
  std::vector<ByteRange> lastRanges;
  std::vector<ByteRange> covered;  // kept by the latest run of range steps
  bool noted = false;              // the latest step's note is written
  // The modification time every write of the run gives the file (0 until
  // its first step).
  int64_t keepTime = 0;
};

struct Recorder::Impl {
  std::string home;
  std::string command;
  std::vector<std::string> named;
  std::string folder;  // empty until the first change
  int32_t number = 0;
  int32_t steps = 0;
  std::map<std::string, FileState> files;
  bool batching = false;
  std::vector<std::string> unsynced;  // written in the batch, not yet on disk
  std::vector<std::string> unsyncedDirs;  // folders the batch has still to force

  FileState& StateFor(const std::string& path) {
    // A writer names one file the same way for each of its changes (a
    // thousand replacements in one archive): its form is looked up once.
    if (lastState != nullptr && path == lastGiven) return *lastState;
    const std::string full = platform::CanonicalPath(path);
    FileState& fs = files[full];
    if (fs.full.empty()) {
      fs.full = full;
      fs.stored = detail::StoredPath(home, full);
    }
    lastGiven = path;
    lastState = &fs;
    return fs;
  }
  std::string lastGiven;
  FileState* lastState = nullptr;

  void Begin() {
    if (!folder.empty()) return;
    // What a record needs that may be missing comes first: a run that stops
    // before its first change leaves no folder behind.
    detail::SealKey();
    const std::string base = platform::JoinPath(home, kUndoFolder);
    if (!platform::CreateDir(base) && !platform::DirExists(base))
      throw EFileError("Cannot create file " + base, platform::LastErrorText());
    const std::vector<int32_t> numbers = detail::RunNumbers(home);
    int64_t next = 1;
    if (!numbers.empty()) {
      next = int64_t{numbers.back()} + 1;
      // A number stays taken while an older record remains, also when the
      // run that had it was undone since.
      std::string text;
      if (detail::ReadText(platform::JoinPath(base, "next"), text)) {
        const int64_t kept = std::atoll(text.c_str());
        if (kept > next && kept <= detail::kLastRunNumber) next = kept;
      }
    }
    if (next > detail::kLastRunNumber) throw EFileError(MsgNoNumbersLeft(base));
    const int32_t number32 = static_cast<int32_t>(next);
    const std::string f = detail::RunFolder(home, number32);
    if (!platform::CreateDir(f)) throw EFileError("Cannot create file " + f, platform::LastErrorText());
    detail::Run run;
    run.number = number32;
    run.pid = platform::CurrentProcessId();
    run.date = Now();
    run.command = command;
    run.named = named;
    // Whole or not at all: a folder without it is a run stopped before it
    // changed anything, and goes with the next undo.
    const std::string runFile = platform::JoinPath(f, "run");
    try {
      detail::WriteText(runFile + ".new", detail::RunText(run), true);
      if (!platform::RenameReplacing(runFile + ".new", runFile))
        throw EFileError("Cannot create file " + runFile, platform::LastErrorText());
    } catch (const EFileError&) {
      platform::DeleteFile(runFile + ".new");
      platform::RemoveDir(f);
      throw;
    }
    const std::string nextFile = platform::JoinPath(base, "next");
    detail::WriteText(nextFile, std::to_string(next + 1) + "\n", false);
    if (batching) {
      // Forced with the batch's own files, before its first change.
      unsynced.push_back(nextFile);
      unsyncedDirs = {base, home};
    } else {
      platform::SyncDir(f);
      platform::SyncDir(base);
      platform::SyncDir(home);
    }
    folder = f;
    number = number32;
  }

  std::string StepFile(int32_t k, const char* ext) const {
    return platform::JoinPath(folder, std::to_string(k) + ext);
  }

  // The stamp of the file as its latest step left it, or missing when it
  // is no plain file now.
  bool TakeAfter(const FileState& fs, detail::AfterNote& after, bool settled) const {
    return fs.lastStep != 0 && detail::NoteOf(fs.full, after, settled);
  }
  // Puts the stamp on disk in place of an earlier one; a kill leaves the
  // one or the other whole.
  void PutAfter(const FileState& fs, const detail::AfterNote& after, bool sync) const {
    PrepareAfter(fs, after, sync);
    ShowAfter(fs);
  }
  // The two halves of PutAfter: the note written whole beside its place,
  // then renamed to it.
  void PrepareAfter(const FileState& fs, const detail::AfterNote& after, bool sync) const {
    detail::WriteText(StepFile(fs.lastStep, ".after.new"), detail::AfterText(after), sync);
  }
  void ShowAfter(const FileState& fs) const {
    const std::string file = StepFile(fs.lastStep, ".after");
    if (!platform::RenameReplacing(file + ".new", file))
      throw EFileError("Cannot create file " + file);
  }
  // Returns whether a note was written; the folder is forced with syncDir.
  bool WriteAfter(FileState& fs, bool settled = true, bool syncDir = true) {
    detail::AfterNote after;
    if (!TakeAfter(fs, after, settled)) return false;
    PutAfter(fs, after, syncDir);
    if (syncDir) platform::SyncDir(folder);
    fs.noted = true;
    return true;
  }
  // The files whose latest change is done by the time another file is
  // about to change. A note taken too early equals the step's stamp
  // before, and then tells nothing; a note taken during a change is not
  // the file's last one, and the undo refuses rather than trust it. A file
  // written in place is forced first, so that a note on the disk never
  // tells of bytes that are not: a power cut then leaves the file as
  // noted, or no note and the file's pages to be checked one by one. The
  // notes themselves are not forced: the run's end writes each file's note
  // again and forces it, and one lost before tells the undo of a stopped
  // run less.
  void NoteOthers(const FileState* except) {
    if (batching) return;
    std::vector<FileState*> due;
    std::vector<std::string> inPlace;
    for (auto& entry : files) {
      FileState& other = entry.second;
      if (&other == except || other.lastStep == 0 || other.noted) continue;
      due.push_back(&other);
      if (other.lastKind == Kind::kRanges) inPlace.push_back(other.full);
    }
    // Side by side: the file system's journal takes several in one commit.
    constexpr size_t kForcing = 8;
    std::vector<char> forced(inPlace.size(), 0);
    platform::RunSideBySide(inPlace.size(), kForcing, [&](size_t i) {
      forced[i] = platform::ForceClosedFile(inPlace[i]) ? 1 : 0;
    });
    if (std::find(forced.begin(), forced.end(), 0) != forced.end())
      throw EFileError("Stream write error");
    for (FileState* other : due) WriteAfter(*other, false, false);
  }

  // Forces what a batch wrote. Side by side: the file system's journal
  // takes several files in one commit, where one after another each would
  // wait for its own. No change of the batch is made before all of it is on
  // the disk, so the order among its files and folders does not matter: a
  // cut leaves a step torn or missing only where no change followed it.
  void ForceBatch() {
    if (!unsynced.empty()) unsyncedDirs.push_back(folder);
    constexpr size_t kSyncing = 8;
    const size_t n = unsynced.size();
    platform::RunSideBySide(n + unsyncedDirs.size(), kSyncing, [&](size_t i) {
      if (i >= n) {
        platform::SyncDir(unsyncedDirs[i - n]);
        return;
      }
      // Read-only opens: a step's data may be a game file kept under a
      // second name, and read-only.
      if (!platform::ForceClosedFile(unsynced[i])) throw EFileError("Stream write error");
    });
    unsynced.clear();
    unsyncedDirs.clear();
  }

  // Puts the step on disk after its data, and only then lets the change go.
  // With replaced, the change is a new file renamed over this one, whose
  // old file is never written again: a step of its own (kWhole, the first
  // of this file) may keep that old file itself as its data.
  template <class Fill>
  void Record(FileState& fs, Step step, const Source& src, Fill fill, bool replaced = false) {
    // A batch left without its commit (a failure inside it) is forced
    // before any change outside it.
    if (!batching) ForceBatch();
    Begin();
    WriteAfter(fs);
    NoteOthers(&fs);
    const int32_t k = steps + 1;
    // The old file under a second name in the record: nothing is copied,
    // and the rename leaves its bytes there. Where the file system has no
    // such names they are copied.
    const bool linked = replaced && fs.lastStep == 0 && src.Exists() &&
                        platform::LinkFile(fs.full, StepFile(k, ".data"));
    // The stamp just before the change: with the clock past its change
    // time, the change itself gets a later one. A file renamed over this
    // one has an identity of its own and needs no wait.
    if (!detail::StampOf(fs.full, step.was, !linked, &step.modifiedBefore) ||
        step.was.size != src.Length())
      throw EFileError("Cannot open file " + fs.full);
    if (step.kind != Kind::kRebuilt) {
      if (fs.keepTime == 0) fs.keepTime = platform::FreshModifiedTime();
      step.keptTime = fs.keepTime;
    }
    if (src.Exists()) step.metaKnown = platform::GetFileMeta(fs.full, step.meta);
    step.path = fs.stored;
    if (linked) {
      PrintOfSource(src, step.dataLength, step.dataPrint);
      // Its bytes may not be on the disk yet when another program wrote
      // them last; forcing a file already there costs next to nothing.
      if (!batching && !platform::ForceClosedFile(StepFile(k, ".data")))
        throw EFileError("Stream write error");
    } else {
      DataWriter data(StepFile(k, ".data"));
      fill(data, step);
      data.Close(step.dataLength, step.dataPrint, !batching);
    }
    if (step.kind == Kind::kWhole) {
      step.before.printKnown = true;
      step.before.print = step.dataPrint;
    }
    detail::WriteText(StepFile(k, ".step"), detail::StepText(step), !batching);
    if (batching) {
      unsynced.push_back(StepFile(k, ".data"));
      unsynced.push_back(StepFile(k, ".step"));
    } else {
      platform::SyncDir(folder);
    }
    steps = k;
    fs.noted = false;
    fs.lastStep = k;
    fs.lastKind = step.kind;
    fs.lastRanges = step.ranges;
    detail::StopPoint();
  }
};

Recorder::Recorder(const std::string& home, const std::string& command,
                   const std::vector<std::string>& named)
    : impl_(std::make_unique<Impl>()) {
  impl_->home = home;
  impl_->command = command;
  for (const std::string& n : named) impl_->named.push_back(detail::StoredPath(home, n));
  gCurrent = this;
}

Recorder::~Recorder() {
  if (gCurrent == this) gCurrent = nullptr;
}

int32_t Recorder::Number() const { return impl_->folder.empty() ? 0 : impl_->number; }

void Recorder::Finish() {
  if (gCurrent == this) gCurrent = nullptr;
  if (impl_->folder.empty()) return;
  impl_->ForceBatch();
  // Each file's stamp is read and written on its own: side by side. One
  // wait for the clock covers them all; the notes are written and forced
  // beside their places meanwhile, and take their places only after it.
  std::vector<const FileState*> all;
  for (const auto& entry : impl_->files) all.push_back(&entry.second);
  std::vector<detail::AfterNote> after(all.size());
  std::vector<char> have(all.size(), 0);
  platform::RunSideBySide(all.size(), platform::Cores(), [&](size_t i) {
    have[i] = impl_->TakeAfter(*all[i], after[i], false) ? 1 : 0;
  });
  int64_t latest = INT64_MIN;
  for (size_t i = 0; i < all.size(); ++i)
    if (have[i] && after[i].stamp.size >= 0) latest = std::max(latest, after[i].stamp.changeTime);
  platform::RunSideBySide(all.size(), platform::Cores(), [&](size_t i) {
    if (have[i]) impl_->PrepareAfter(*all[i], after[i], true);
  });
  if (latest != INT64_MIN) platform::WaitPastChangeTime(latest);
  for (size_t i = 0; i < all.size(); ++i)
    if (have[i]) impl_->ShowAfter(*all[i]);
  platform::SyncDir(impl_->folder);
  // Whole or not at all, as the run's other notes.
  const std::string finished = platform::JoinPath(impl_->folder, "finished");
  detail::WriteText(finished + ".new", detail::FinishedText(), true);
  if (!platform::RenameReplacing(finished + ".new", finished))
    throw EFileError("Cannot create file " + finished);
  platform::SyncDir(impl_->folder);
}

int64_t Recorder::KeptTime(const std::string& path) const {
  const auto it = impl_->files.find(platform::CanonicalPath(path));
  return it != impl_->files.end() && it->second.lastKind != Kind::kRebuilt ? it->second.keepTime
                                                                           : 0;
}

bool Recorder::Holds(const std::string& path) const {
  const auto it = impl_->files.find(platform::CanonicalPath(path));
  return it != impl_->files.end() && (it->second.lastStep != 0 || it->second.whole);
}

void Recorder::Whole(const std::string& path, const platform::FileStream* open,
                     const std::vector<uint8_t>* known) {
  FileState& fs = impl_->StateFor(path);
  if (fs.whole) {
    // Written whole again: the record learns the newest content.
    if (known != nullptr) Expect(path, detail::PrintOf(known->data(), known->size()));
    return;
  }
  Source src(fs.full, open);
  if (known != nullptr && src.Exists() && src.Length() == static_cast<int64_t>(known->size())) {
    std::vector<uint8_t> now(known->size());
    src.Read(0, now.data(), src.Length());
    if (now == *known) return;
  }
  Step step;
  step.kind = src.Exists() ? Kind::kWhole : Kind::kCreated;
  if (step.kind == Kind::kWhole) step.before.size = src.Length();
  if (known != nullptr) {
    step.newKnown = true;
    step.newPrint = detail::PrintOf(known->data(), known->size());
  }
  impl_->Record(
      fs, step, src,
      [&](DataWriter& data, Step&) {
        if (src.Exists()) data.PutFrom(src, 0, src.Length());
      },
      known != nullptr);
  fs.whole = true;
}

void Recorder::Rebuild(const std::string& path, std::vector<KeptPiece> kept,
                       const platform::FileStream* open) {
  FileState& fs = impl_->StateFor(path);
  if (fs.whole) return;
  Source src(fs.full, open);
  if (!src.Exists() || src.Length() <= detail::kWholeLimit) {
    Whole(path, open, nullptr);
    return;
  }
  const int64_t oldLen = src.Length();
  // The old file as pieces: what the new file holds unchanged, and in
  // between what only the record will hold.
  std::sort(kept.begin(), kept.end(),
            [](const KeptPiece& a, const KeptPiece& b) { return a.oldOffset < b.oldOffset; });
  Step step;
  step.kind = Kind::kRebuilt;
  std::vector<ByteRange> fromOld;  // [start, end) of the old file, in data order
  int64_t cursor = 0;
  int64_t dataAt = 0;
  auto addPiece = [&](bool fromData, int64_t offset, int64_t length) {
    if (!step.pieces.empty()) {
      detail::Piece& last = step.pieces.back();
      if (last.fromData == fromData && last.offset + last.length == offset) {
        last.length += length;
        return;
      }
    }
    step.pieces.push_back(detail::Piece{fromData, offset, length});
  };
  auto keepOld = [&](int64_t end) {
    if (end <= cursor) return;
    addPiece(true, dataAt, end - cursor);
    fromOld.emplace_back(cursor, end);
    dataAt += end - cursor;
    cursor = end;
  };
  for (const KeptPiece& k : kept) {
    const int64_t start = std::max(k.oldOffset, cursor);
    const int64_t end = std::min(k.oldOffset + k.length, oldLen);
    if (end <= start) continue;
    keepOld(start);
    addPiece(false, k.newOffset + (start - k.oldOffset), end - start);
    cursor = end;
  }
  keepOld(oldLen);
  step.before.size = oldLen;
  impl_->Record(fs, step, src, [&](DataWriter& data, Step&) {
    data.PutPieces(src, fromOld);
  });
  fs.covered.clear();
}

void Recorder::Ranges(const std::string& path, std::vector<ByteRange> ranges,
                      const platform::FileStream* open, const std::vector<NewBytes>& news) {
  FileState& fs = impl_->StateFor(path);
  if (fs.whole) return;
  // Ranges kept already, as most same-size replacements' are: nothing to
  // look at.
  if (fs.lastStep != 0 && fs.lastKind == Kind::kRanges && Covers(fs.covered, ranges)) return;
  Source src(fs.full, open);
  if (!src.Exists() || src.Length() <= detail::kWholeLimit) {
    Whole(path, open, nullptr);
    return;
  }
  ranges = Normalised(std::move(ranges), src.Length());
  // Writes past the end are taken back by the old length alone.
  if (ranges.empty() && fs.lastStep != 0) return;
  if (fs.lastStep != 0 && fs.lastKind == Kind::kRanges && Covers(fs.covered, ranges)) return;
  Step step;
  step.kind = Kind::kRanges;
  step.ranges = ranges;
  step.before.size = src.Length();
  if (!news.empty()) NewPagePrints(news, step);
  impl_->Record(fs, step, src, [&](DataWriter& data, Step&) {
    data.PutPieces(src, ranges);
  });
  std::vector<ByteRange> all = fs.covered;
  all.insert(all.end(), ranges.begin(), ranges.end());
  fs.covered = Normalised(std::move(all), INT64_MAX);
}

void Recorder::Expect(const std::string& path, const detail::Print& print) {
  if (impl_->folder.empty()) return;
  const auto it = impl_->files.find(platform::CanonicalPath(path));
  if (it == impl_->files.end() || it->second.lastStep == 0 || it->second.lastKind == Kind::kRanges)
    return;
  const int32_t k = it->second.lastStep;
  const std::string file = impl_->StepFile(k, ".step");
  std::string text, why;
  Step step;
  if (!detail::ReadText(file, text) || !detail::ParseStep(text, step, why))
    throw EFileError("Cannot open file " + file);
  if (step.newKnown && (step.newPrint == print || step.kind == Kind::kRebuilt ||
                        std::find(step.laterNew.begin(), step.laterNew.end(), print) !=
                            step.laterNew.end()))
    return;
  // A file replaced whole again: a run stopped at any time leaves one of
  // the files it wrote, so each is known. (A rebuilt file's pieces lie in
  // the first one only.)
  (step.newKnown ? step.laterNew.emplace_back() : step.newPrint) = print;
  step.newKnown = true;
  // The old step or the new one, whole: either describes the file before.
  detail::WriteText(file + ".new", detail::StepText(step), true);
  if (!platform::RenameReplacing(file + ".new", file)) throw EFileError("Cannot create file " + file);
  platform::SyncDir(impl_->folder);
}

void Recorder::StartBatch() {
  // Inside the batch no change notes the files changed before it.
  if (!impl_->folder.empty()) impl_->NoteOthers(nullptr);
  impl_->batching = true;
}

void Recorder::CommitBatch() {
  impl_->ForceBatch();
  impl_->batching = false;
}

void Recorder::EndBatch() { impl_->batching = false; }

Batch::Batch() {
  if (gCurrent != nullptr) gCurrent->StartBatch();
}

Batch::~Batch() {
  if (gCurrent != nullptr) gCurrent->EndBatch();
}

void Batch::Commit() {
  if (gCurrent != nullptr) gCurrent->CommitBatch();
}

void BeforeWholeChange(const std::string& path, const platform::FileStream* open) {
  if (gCurrent != nullptr) gCurrent->Whole(path, open, nullptr);
}

void BeforeWriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (gCurrent != nullptr) gCurrent->Whole(path, nullptr, &bytes);
}

void BeforeRebuild(const std::string& path, std::vector<KeptPiece> kept,
                   const platform::FileStream* open) {
  if (gCurrent != nullptr) gCurrent->Rebuild(path, std::move(kept), open);
}

void BeforeRangeWrites(const std::string& path, std::vector<ByteRange> ranges,
                       const platform::FileStream* open, const std::vector<NewBytes>& news) {
  if (gCurrent != nullptr) gCurrent->Ranges(path, std::move(ranges), open, news);
}

bool Recording() { return gCurrent != nullptr; }

struct NewContent::Impl {
  detail::Hasher hash;
  int64_t next = 0;     // where the next byte in order would go
  bool inOrder = true;  // false once a write left the order: no print
};

NewContent::NewContent(const std::string& path, platform::FileStream* out)
    : path_(path), active_(gCurrent != nullptr) {
  if (!active_) return;
  impl_ = std::make_unique<Impl>();
  if (out == nullptr) return;
  impl_->inOrder = out->Position() == 0;
  out->Watch(this);
}

NewContent::~NewContent() = default;

void NewContent::Passed(int64_t at, const void* p, int64_t n) {
  if (!impl_->inOrder) return;
  if (at != impl_->next) {
    impl_->inOrder = false;
    return;
  }
  impl_->hash.Add(p, static_cast<size_t>(n));
  impl_->next += n;
}

void NewContent::BeforeReplace() {
  if (!active_ || !impl_->inOrder || gCurrent == nullptr) return;
  gCurrent->Expect(path_, impl_->hash.Done());
}

}  // namespace undo

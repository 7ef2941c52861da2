// Reading records back: the history, the undo and forgetting. Every record
// is checked whole before anything it says is used, and every file of every
// run the undo takes back is checked, newest run to oldest, before the
// first file changes. A file is known to be as a run left it by its stamp
// (size, identity, change time), without reading it; its content is read
// only where a stopped run or a stopped undo left no stamp, and then it
// must prove one of the states exactly.
#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/parallel.h"
#include "undo/pelkUndo.h"
#include "undo/pelkUndo_format.h"

namespace undo {

using detail::Kind;
using detail::Print;
using detail::Run;
using detail::Source;
using detail::Stamp;
using detail::State;
using detail::Step;
using detail::Undoing;

namespace {

constexpr const char* kGone = ".gone";

struct Loaded {
  Run run;
  std::string folder;
  std::string damage;       // empty when the record can be used
  int64_t oldVersion = 0;   // a record of another format version
  bool foreign = false;     // a seal that is not this user's
  bool unstarted = false;   // cut before its record said what ran
  std::map<int32_t, Stamp> undone;     // the undo's notes: step -> stamp
  std::map<int32_t, Undoing> undoing;
};

std::string Name(int32_t k, const char* ext) { return std::to_string(k) + ext; }

// True for the text of a record file that a cut left as it was being
// written: empty, cut short before its seal, or with bytes a power cut
// never wrote (zeros). Such a file was never forced, so nothing relied on
// it; a whole file whose seal does not match is another matter.
bool Torn(const std::string& text, const std::string& why) {
  return text.empty() || text.find('\0') != std::string::npos || why == "incomplete";
}

// Sets why's meaning on l; false always.
bool Refused(Loaded& l, const std::string& file, const std::string& why) {
  if (why.compare(0, std::char_traits<char>::length(detail::kWhyVersion), detail::kWhyVersion) ==
      0) {
    l.oldVersion = std::atoll(why.c_str() + std::char_traits<char>::length(detail::kWhyVersion));
  } else if (why == detail::kWhySeal) {
    l.foreign = true;
  }
  l.damage = file + ": " + why;
  return false;
}

// Reads run number's record. A step whose description is torn belongs to a
// run that was stopped while writing it: it was never forced, so neither its
// change nor any later one was made (the steps of a batch are forced
// together before the first of their changes), and it is left out with
// every step after it.
Loaded LoadRun(const std::string& home, int32_t number) {
  Loaded l;
  l.folder = detail::RunFolder(home, number);
  std::string text, why;
  if (!detail::ReadText(platform::JoinPath(l.folder, "run"), text)) {
    l.damage = "run: missing";
    return l;
  }
  if (!detail::ParseRun(text, l.run, why)) {
    if (Torn(text, why)) {
      l.damage = "run: torn";
      l.unstarted = true;
      return l;
    }
    Refused(l, "run", why);
    return l;
  }
  if (l.run.number != number) {
    l.damage = "run: run number";
    return l;
  }
  std::set<std::string> names;
  for (const auto& e : platform::ListDir(l.folder)) names.insert(e.name);
  // A mark cut while it was written (a beginning of the whole one) says
  // that the run did not end; any other is a forgery.
  if (names.count("finished") != 0) {
    const std::string whole = detail::FinishedText();
    const bool read = detail::ReadText(platform::JoinPath(l.folder, "finished"), text);
    const bool cut = read && (Torn(text, "") || (text.size() < whole.size() &&
                                                  whole.compare(0, text.size(), text) == 0));
    if (!cut && (!read || text != whole)) {
      l.damage = "finished: seal";
      l.foreign = true;
      return l;
    }
    l.run.finished = !cut;
  }
  int32_t k = 1;
  int32_t torn = 0;  // the first step being written when the run was stopped
  for (;; ++k) {
    const std::string stepName = Name(k, ".step");
    if (names.count(stepName) == 0) break;
    Step step;
    if (!detail::ReadText(platform::JoinPath(l.folder, stepName), text) ||
        !detail::ParseStep(text, step, why)) {
      if (!l.run.finished && Torn(text, why)) {
        torn = k;
        break;
      }
      Refused(l, stepName, why);
      return l;
    }
    if (!detail::PathAllowed(step.path, l.run.named)) {
      l.damage = stepName + ": path outside the run's files: " + step.path;
      return l;
    }
    const std::string afterName = Name(k, ".after");
    if (names.count(afterName) != 0) {
      detail::AfterNote note;
      const bool read = detail::ReadText(platform::JoinPath(l.folder, afterName), text);
      if (read && detail::ParseAfter(text, note, why)) {
        // A note taken before the change was made tells nothing of it.
        step.afterKnown = !(note.stamp == step.was);
        step.after = note.stamp;
        step.afterPrintKnown = note.printKnown;
        step.afterPrint = note.print;
      } else if (l.run.finished || (read && !Torn(text, why))) {
        // (A stopped run's note that did not reach the disk whole says
        // nothing: the file is checked as one without a note.)
        Refused(l, afterName, read ? why : std::string("unreadable"));
        return l;
      }
    }
    for (const char* ext : {".undoing", ".undone"}) {
      const std::string noteName = Name(k, ext);
      if (names.count(noteName) == 0) continue;
      bool ok = detail::ReadText(platform::JoinPath(l.folder, noteName), text);
      if (ok && std::string(ext) == ".undoing") {
        ok = detail::ParseUndoing(text, l.undoing[k], why);
        // (Torn: written with others and cut before they were forced
        // together, which comes before the undo changes any file.)
        if (!ok && Torn(text, why)) {
          l.undoing.erase(k);
          continue;
        }
      } else if (ok) {
        Stamp now;
        ok = detail::ParseUndone(text, now, why);
        if (ok) l.undone[k] = now;
        // (Not forced: one that did not reach the disk whole says nothing,
        // and the file's bytes are looked at instead.)
        if (!ok && why == "incomplete") continue;
      }
      if (!ok) {
        Refused(l, noteName, why);
        return l;
      }
    }
    l.run.steps.push_back(std::move(step));
  }
  // Steps are numbered without gaps; one past a gap is a damaged record.
  for (const std::string& n : names) {
    const size_t dot = n.find('.');
    // (A note or step being replaced, whole or not at all.)
    if (dot == std::string::npos || (n.size() > 4 && n.compare(n.size() - 4, 4, ".new") == 0))
      continue;
    const int32_t at = std::atoi(n.substr(0, dot).c_str());
    if (at >= k && n.substr(dot) != ".data" && (torn == 0 || at < torn)) {
      l.damage = n + ": out of order";
      return l;
    }
  }
  return l;
}

// The fingerprint of a file's bytes [start, end), or of all of them.
Print PrintOfFile(const Source& src, int64_t start, int64_t end) {
  detail::Hasher h;
  detail::ChunkBuffer buf;
  for (int64_t at = start; at < end; at += detail::kChunk) {
    const int64_t n = std::min(detail::kChunk, end - at);
    uint8_t* p = buf.Get(n);
    src.Read(at, p, n);
    h.Add(p, static_cast<size_t>(n));
  }
  return h.Done();
}

// Checks that a step's data file is whole.
bool DataIntact(const std::string& path, const Step& step) {
  try {
    Source data(path, nullptr);
    return data.Exists() && data.Length() == step.dataLength &&
           PrintOfFile(data, 0, step.dataLength) == step.dataPrint;
  } catch (const EFileError&) {
    return false;
  }
}

// The fingerprints of the old bytes of each range of a step, from its data.
std::vector<Print> OldRangePrints(const std::string& dataPath, const Step& s) {
  std::vector<Print> out;
  Source data(dataPath, nullptr);
  int64_t at = 0;
  for (const ByteRange& r : s.ranges) {
    out.push_back(PrintOfFile(data, at, at + r.second - r.first));
    at += r.second - r.first;
  }
  return out;
}

// A file's steps of one run, in run order.
struct FileSteps {
  Loaded* run = nullptr;
  std::vector<std::pair<int32_t, const Step*>> steps;
};

// What a file holds in the ranges of an in-place step, page piece by page
// piece: the old bytes in each (kOld), in each the old bytes, bytes that
// isNew knows by their print or a write lost (kKnown), or anything else
// (kUnknown). A power cut keeps any of the pages written and loses the
// others, whose bytes then read as they were or as zeros.
enum class Pages { kOld, kKnown, kUnknown };
Pages RangePages(const std::string& full, const std::string& dataPath, const Step& s,
                 const std::function<bool(size_t, const Print&)>& isNew) {
  const Source now(full, nullptr);
  const Source data(dataPath, nullptr);
  if (!now.Exists() || !data.Exists()) return Pages::kUnknown;
  uint8_t here[detail::kPage];
  uint8_t old[detail::kPage];
  bool allOld = true;
  int64_t dataAt = 0;
  const std::vector<ByteRange> pieces = detail::PagePieces(s.ranges);
  for (size_t i = 0; i < pieces.size(); ++i) {
    const int64_t len = pieces[i].second - pieces[i].first;
    if (pieces[i].second > now.Length() || dataAt + len > data.Length()) return Pages::kUnknown;
    now.Read(pieces[i].first, here, len);
    data.Read(dataAt, old, len);
    dataAt += len;
    if (std::memcmp(here, old, static_cast<size_t>(len)) == 0) continue;
    allOld = false;
    bool lost = true;
    for (int64_t b = 0; b < len && lost; ++b) lost = here[b] == old[b] || here[b] == 0;
    if (lost) continue;
    if (!isNew(i, detail::PrintOf(here, static_cast<size_t>(len)))) return Pages::kUnknown;
  }
  return allOld ? Pages::kOld : Pages::kKnown;
}

// How many of a file's steps are in effect when no undo touched it: all of
// them when it is as the run left it, by its stamp or, where the stamp does
// not fit, by every byte the run wrote; one fewer when the run was stopped
// before its last change reached the file. -1 for any other file.
int AsRunLeft(const FileSteps& fsteps, const std::string& full, const Stamp& cur,
              int64_t modified) {
  const Loaded& l = *fsteps.run;
  const int n = static_cast<int>(fsteps.steps.size());
  const Step& last = *fsteps.steps.back().second;
  if (last.afterKnown && last.after == cur) return n;
  // (Without a note after, the run was stopped between its last change and
  // the note.)
  if (!last.afterKnown && last.was == cur) return n - 1;
  // Every write of the run to the file gave it the time the step holds,
  // right after the write: a file that still has it, or still the time it
  // had before the step, was written by nobody else since, in whatever
  // state a stop left it. Taking the step back puts every byte the run may
  // have written back, also where its change was not made yet (a power cut
  // may keep a write and lose its time). Bytes outside an in-place step's
  // ranges are proven by that time alone. (A rebuilt file is a new file,
  // proven by its content; its pieces lie in one version only.)
  const bool sameFile = cur.size >= 0 && cur.volume == last.was.volume && cur.index == last.was.index;
  if (last.keptTime != 0 && last.kind != Kind::kRebuilt) {
    const bool untouched =
        modified == last.keptTime || (!last.afterKnown && modified == last.modifiedBefore);
    if (untouched && (last.kind != Kind::kRanges || (sameFile && cur.size >= last.before.size)))
      return n;
    if (last.kind == Kind::kRanges) return -1;
  }
  // A file the run made and that is gone is as before the run, whatever its
  // note says: a cut can take the name of a new file whose folder was not
  // forced yet, and a file removed since holds nothing the run did not
  // make.
  if (cur.size < 0) return last.kind == Kind::kCreated ? n - 1 : -1;
  // A new file as the run made it, before it wrote anything into it.
  if (last.kind == Kind::kCreated && !last.afterKnown && cur.size == 0) return n;
  if (last.kind == Kind::kRanges && !last.afterKnown) {
    // Written in place, page by page: each page of the ranges the run's or
    // the old one; what lies past the old end goes with the undo.
    if (cur.size < last.before.size) return -1;
    const std::string dataPath =
        platform::JoinPath(l.folder, Name(fsteps.steps.back().first, ".data"));
    const Pages pages = RangePages(full, dataPath, last, [&](size_t i, const Print& p) {
      return i < last.newPages.size() && last.newPageKnown[i] && last.newPages[i] == p;
    });
    if (pages == Pages::kOld && cur.size == last.before.size) return n - 1;
    return pages == Pages::kUnknown ? -1 : n;
  }
  // The content proves what the stamp cannot (a file laid anew, or put
  // back by an undo elsewhere): a stopped run may have left any version of
  // the file it wrote, also one it wrote again after its note; a finished
  // run left its last.
  const bool anyVersion = last.newKnown && (!last.afterKnown || !l.run.finished);
  const bool printed = last.afterPrintKnown || last.newKnown ||
                       (!last.afterKnown && last.kind == Kind::kWhole && last.before.printKnown);
  if (!printed) return -1;
  const Print now = PrintOfFile(Source(full, nullptr), 0, cur.size);
  if (last.afterPrintKnown && cur.size == last.after.size && now == last.afterPrint) return n;
  if (anyVersion && (now == last.newPrint ||
                     std::find(last.laterNew.begin(), last.laterNew.end(), now) !=
                         last.laterNew.end()))
    return n;
  if (last.newKnown && !anyVersion && !last.afterPrintKnown &&
      now == (last.laterNew.empty() ? last.newPrint : last.laterNew.back()))
    return n;
  if (!last.afterKnown && last.kind == Kind::kWhole && cur.size == last.before.size &&
      now == last.before.print)
    return n - 1;
  return -1;
}

// How many of a file's steps (from the first) are in effect in the file
// whose stamp is cur; -1 when the file is in none of the states the record
// and the undo's notes know. This run is the newest that touched it.
int InEffect(const FileSteps& fsteps, const std::string& full, const Stamp& cur,
             int64_t modified) {
  const Loaded& l = *fsteps.run;
  const auto& steps = fsteps.steps;
  const int n = static_cast<int>(steps.size());
  // The undo's own notes first: a file restored back to step i.
  for (int i = 0; i < n; ++i) {
    const auto it = l.undone.find(steps[static_cast<size_t>(i)].first);
    if (it != l.undone.end() && it->second == cur) return i;
  }
  // An undo stopped while it took step j back, or after: the file is as
  // before that (its stamp), or as the undo's note of what it would write
  // says.
  for (int j = 0; j < n; ++j) {
    const int32_t k = steps[static_cast<size_t>(j)].first;
    const Step& s = *steps[static_cast<size_t>(j)].second;
    const auto u = l.undoing.find(k);
    // The step the undo came to last (it goes from the newest back), taken
    // back or not: a note after it whose stamp does not fit leaves the
    // file's bytes to tell.
    if (u == l.undoing.end()) continue;
    if (j + 1 < n) {
      const auto it = l.undone.find(steps[static_cast<size_t>(j + 1)].first);
      if (it != l.undone.end() && it->second == cur) return j + 1;
    } else if (AsRunLeft(fsteps, full, cur, modified) == n) {
      // Not touched yet: as the run left it.
      return n;
    }
    const Source src(full, nullptr);
    switch (s.kind) {
      case Kind::kCreated:
        if (cur.size < 0) return j;
        break;
      case Kind::kWhole:
      case Kind::kRebuilt:
        if (cur.size >= 0 && cur.size == u->second.size && u->second.printKnown &&
            PrintOfFile(src, 0, cur.size) == u->second.print)
          return j;
        break;
      case Kind::kRanges: {
        // Each range, or each page of it, either the run's bytes or the
        // old ones: taking the step back again puts the old ones in all.
        if (cur.size < 0 || (cur.size != u->second.size && cur.size != s.before.size) ||
            u->second.rangesNow.size() != s.ranges.size())
          break;
        const std::string dataPath = platform::JoinPath(l.folder, Name(k, ".data"));
        if (!u->second.pagesNow.empty()) {
          const std::vector<Print>& was = u->second.pagesNow;
          if (RangePages(full, dataPath, s, [&](size_t i, const Print& p) {
                return i < was.size() && was[i] == p;
              }) != Pages::kUnknown)
            return j + 1;
          break;
        }
        const std::vector<Print> old = OldRangePrints(dataPath, s);
        bool each = true;
        for (size_t r = 0; r < s.ranges.size() && each; ++r) {
          if (s.ranges[r].second > cur.size) {
            each = false;
            break;
          }
          const Print now = PrintOfFile(src, s.ranges[r].first, s.ranges[r].second);
          each = now == old[r] || now == u->second.rangesNow[r];
        }
        if (each) return j + 1;
        break;
      }
    }
    return -1;
  }
  return AsRunLeft(fsteps, full, cur, modified);
}

// How many of an older run's steps on a file are in effect when the file
// is as the newer run found it (its first step's stamp and content).
int LinkedInEffect(const FileSteps& older, const Step& newerFirst) {
  const Loaded& l = *older.run;
  const auto& steps = older.steps;
  const int n = static_cast<int>(steps.size());
  const Stamp& was = newerFirst.was;
  for (int i = 0; i < n; ++i) {
    const auto it = l.undone.find(steps[static_cast<size_t>(i)].first);
    if (it != l.undone.end() && it->second == was) return i;
  }
  const Step& last = *steps.back().second;
  const State& b = newerFirst.before;
  if (last.afterKnown) {
    if (last.after == was) return n;
    if (last.afterPrintKnown && b.printKnown && b.size == last.after.size &&
        b.print == last.afterPrint)
      return n;
    return -1;
  }
  if (last.was == was) return n - 1;
  if (b.size < 0) return last.kind == Kind::kCreated ? n - 1 : -1;
  if (!b.printKnown) return -1;
  if (last.kind == Kind::kWhole && last.before == b) return n - 1;
  if (last.newKnown && last.newPrint == b.print) return n;
  return -1;
}

// Writes a file from pieces of others, fingerprinting what it writes. Small
// pieces (entries and the pads between them, a few thousand in an archive)
// are read through a window over each source and written together: a
// system call for each would cost more than copying them.
class PieceWriter {
 public:
  explicit PieceWriter(platform::FileStream& out) : out_(out) { buf_.reserve(kGathered); }
  void Copy(platform::FileStream& from, int64_t offset, int64_t length) {
    if (length >= kLarge) {
      Flush();
      Window& w = WindowOver(from);
      for (int64_t at = 0; at < length; at += kWindow) {
        const int64_t n = std::min(kWindow, length - at);
        if (from.ReadAt(offset + at, w.bytes.get(), n) != n) throw EFileError("Stream read error");
        print_.Add(w.bytes.get(), static_cast<size_t>(n));
        out_.Write(w.bytes.get(), n);
      }
      w.filled = 0;
      return;
    }
    if (buf_.size() + static_cast<size_t>(length) > kGathered) Flush();
    Window& w = WindowOver(from);
    if (offset < w.start || offset + length > w.start + w.filled) {
      w.start = offset;
      w.filled = std::max<int64_t>(from.ReadAt(offset, w.bytes.get(), kWindow), 0);
      if (length > w.filled) throw EFileError("Stream read error");
    }
    const uint8_t* p = w.bytes.get() + (offset - w.start);
    buf_.insert(buf_.end(), p, p + length);
  }
  void Flush() {
    if (!buf_.empty()) {
      print_.Add(buf_.data(), buf_.size());
      out_.Write(buf_.data(), static_cast<int64_t>(buf_.size()));
    }
    buf_.clear();
  }
  Print Done() {
    Flush();
    return print_.Done();
  }

 private:
  static constexpr int64_t kLarge = 64 << 10;
  static constexpr int64_t kWindow = 1 << 20;
  static constexpr size_t kGathered = 1 << 20;
  struct Window {
    const platform::FileStream* from = nullptr;
    std::unique_ptr<uint8_t[]> bytes;  // kWindow bytes, not cleared: only filled ones are read
    int64_t start = 0;
    int64_t filled = 0;
  };
  // A piece comes from the record's data or from the file as it is now.
  Window& WindowOver(const platform::FileStream& from) {
    for (Window& w : windows_) {
      if (w.from == &from) return w;
    }
    Window& w = windows_[next_++ % 2];
    if (!w.bytes) w.bytes.reset(new uint8_t[kWindow]);
    w.from = &from;
    w.filled = 0;
    return w;
  }
  platform::FileStream& out_;
  std::vector<uint8_t> buf_;
  detail::Hasher print_;
  Window windows_[2];
  size_t next_ = 0;
};

// A note of the undo, written whole or not at all, and forced unless its
// loss only costs a later undo a look at the file's bytes.
void PutNote(const std::string& folder, const std::string& name, const std::string& text,
             bool force = true) {
  const std::string file = platform::JoinPath(folder, name);
  detail::WriteText(file + ".new", text, force);
  if (!platform::RenameReplacing(file + ".new", file)) throw EFileError("Cannot create file " + file);
  if (force) platform::SyncDir(folder);
}

// Puts a file back to its state before step s (the k-th of the run), with
// the undo's notes before and after, and forces it to the disk. The note
// after holds the file's stamp; the clock is let past the latest of them
// (latest) before the record goes.
// A file written in place by a step that was prepared (its note before is
// on the disk already) is forced with the others of its run, and only then
// gets its note after: deferred holds it.
struct Deferred {
  int32_t k = 0;
  std::string full;
  Stamp after;
};

// The note before taking back an in-place step: what the run wrote in each
// range, so that a stopped undo can tell each range's old bytes from the
// run's.
Undoing RangesNote(const std::string& full, const Step& s) {
  Undoing note;
  Source now(full, nullptr);
  note.size = now.Length();
  for (const ByteRange& r : s.ranges) {
    if (r.second > note.size) throw EFileError("Stream read error");
    note.rangesNow.push_back(PrintOfFile(now, r.first, r.second));
  }
  for (const ByteRange& p : detail::PagePieces(s.ranges))
    note.pagesNow.push_back(PrintOfFile(now, p.first, p.second));
  return note;
}

// A restored file gets back its mode, owner (where this process may set
// it), attributes and modification time.
void GiveBackMeta(const std::string& full, const Step& s) {
  if (s.kind == Kind::kCreated || !s.metaKnown) return;
  platform::SetFileMeta(full, s.meta);
}

void Restore(const std::string& home, Loaded& l, int32_t k, const Step& s, int64_t& latest,
             const std::set<int32_t>& prepared, std::vector<Deferred>& deferred) {
  const std::string full = detail::FullPath(home, s.path);
  const std::string dataPath = platform::JoinPath(l.folder, Name(k, ".data"));
  const bool ready = prepared.count(k) != 0;
  Undoing note;
  note.size = s.before.size;
  switch (s.kind) {
    case Kind::kCreated:
      if (!ready) PutNote(l.folder, Name(k, ".undoing"), detail::UndoingText(note));
      platform::ClearReadOnly(full);
      if (platform::FileExists(full) && !platform::DeleteFile(full))
        throw EFileError("Cannot delete file " + full);
      break;
    case Kind::kWhole: {
      note.printKnown = true;
      note.print = s.before.print;
      if (!ready) PutNote(l.folder, Name(k, ".undoing"), detail::UndoingText(note));
      platform::FileStream data(dataPath, platform::FileStream::Mode::kRead);
      if (platform::FileExists(full)) platform::ClearReadOnly(full);
      platform::ReplacingFile out(full);
      out.Stream().CopyFrom(data, s.dataLength);
      data.Close();
      out.Stream().Sync();
      out.Commit();
      break;
    }
    case Kind::kRanges: {
      // What the run wrote in each range, so that a stopped undo can tell
      // each range's old bytes from the run's.
      // A stopped undo's note holds them already; the ranges now are a mix.
      if (l.undoing.count(k) == 0) {
        note = RangesNote(full, s);
        PutNote(l.folder, Name(k, ".undoing"), detail::UndoingText(note));
        l.undoing[k] = note;
      }
      platform::FileStream data(dataPath, platform::FileStream::Mode::kRead);
      platform::ClearReadOnly(full);
      platform::FileStream f(full, platform::FileStream::Mode::kReadWrite);
      for (const ByteRange& r : s.ranges) {
        f.Seek(r.first);
        f.CopyFrom(data, r.second - r.first);
        detail::StopPoint();
      }
      f.Seek(s.before.size);
      f.Truncate();
      GiveBackMeta(full, s);
      if (ready) {
        Deferred d;
        d.k = k;
        d.full = full;
        if (!detail::StampOf(full, d.after, false)) throw EFileError("Cannot open file " + full);
        if (d.after.size >= 0) latest = std::max(latest, d.after.changeTime);
        deferred.push_back(d);
        return;
      }
      f.Sync();
      break;
    }
    case Kind::kRebuilt: {
      platform::FileStream data(dataPath, platform::FileStream::Mode::kRead);
      platform::FileStream now(full, platform::FileStream::Mode::kRead);
      const int64_t nowLen = now.Length();
      platform::ClearReadOnly(full);
      platform::ReplacingFile out(full);
      PieceWriter write(out.Stream());
      for (const detail::Piece& p : s.pieces) {
        if (p.fromData) {
          write.Copy(data, p.offset, p.length);
        } else {
          if (p.offset > nowLen || p.length > nowLen - p.offset)
            throw EFileError("Stream read error");
          write.Copy(now, p.offset, p.length);
        }
      }
      note.printKnown = true;
      note.print = write.Done();
      now.Close();
      out.Stream().Sync();
      PutNote(l.folder, Name(k, ".undoing"), detail::UndoingText(note));
      detail::StopPoint();
      out.Commit();
      break;
    }
  }
  if (s.kind != Kind::kRanges) GiveBackMeta(full, s);
  platform::SyncDir(platform::DirName(full));
  detail::StopPoint();
  // Not forced: lost, it leaves the note before, and the file's bytes
  // show what it holds.
  Stamp after;
  if (!detail::StampOf(full, after, false)) throw EFileError("Cannot open file " + full);
  PutNote(l.folder, Name(k, ".undone"), detail::UndoneText(after), false);
  l.undone[k] = after;
  if (after.size >= 0) latest = std::max(latest, after.changeTime);
}

// Forces files to the disk side by side: the file system's journal takes
// several in one commit, where one after another each would wait for its
// own.
void ForceAll(const std::vector<std::string>& paths) {
  constexpr size_t kSyncing = 8;
  platform::RunSideBySide(paths.size(), kSyncing, [&](size_t i) {
    platform::FileStream f(paths[i], platform::FileStream::Mode::kReadWrite);
    f.Sync();
  });
}

// Removes what a stopped run left beside the file: its temporary files.
void RemoveTempFiles(const std::string& full, uint32_t pid) {
  if (pid == 0 || platform::ProcessIsRunning(pid)) return;
  const std::string dir = platform::DirName(full);
  const std::string name = platform::BaseName(full);
  std::vector<platform::DirEntry> list;
  try {
    list = platform::ListDir(dir.empty() ? std::string(".") : dir);
  } catch (const EFileError&) {
    return;
  }
  for (const auto& e : list) {
    platform::ReplacingTempParts parts;
    if (!e.isDir && platform::ParseReplacingTempName(e.name, parts) && parts.pid == pid &&
        parts.target == name)
      platform::DeleteFile(platform::JoinPath(dir, e.name));
  }
}

void DeleteTree(const std::string& folder) {
  for (const auto& e : platform::ListDir(folder)) {
    const std::string p = platform::JoinPath(folder, e.name);
    if (e.isDir) {
      DeleteTree(p);
    } else {
      platform::DeleteFile(p);
    }
  }
  platform::RemoveDir(folder);
}

// One rename marks the record gone, so a stopped removal never leaves half
// a record; what is left of it is deleted then, or by a later undo.
bool RemoveRecord(const std::string& folder) {
  const std::string gone = folder + kGone;
  if (platform::DirExists(gone)) DeleteTree(gone);
  if (!platform::RenameReplacing(folder, gone)) return false;
  platform::SyncDir(platform::DirName(folder));
  detail::StopPoint();
  DeleteTree(gone);
  return true;
}

// The leftovers of records whose removal was stopped, and of runs stopped
// before their record said what ran.
void RemoveLeftovers(const std::string& home) {
  const std::string base = platform::JoinPath(home, kUndoFolder);
  if (!platform::DirExists(base)) return;
  const std::vector<int32_t> numbers = detail::RunNumbers(home);
  for (const auto& e : platform::ListDir(base)) {
    if (!e.isDir) continue;
    const std::string folder = platform::JoinPath(base, e.name);
    const size_t n = std::char_traits<char>::length(kGone);
    if (e.name.size() > n && e.name.compare(e.name.size() - n, n, kGone) == 0) {
      DeleteTree(folder);
      continue;
    }
    const int32_t number = std::atoi(e.name.c_str());
    if (std::to_string(number) != e.name ||
        std::find(numbers.begin(), numbers.end(), number) == numbers.end())
      continue;
    // Cut before it said what ran: nothing was changed after it, as the
    // record of a change comes first.
    bool unstarted = true;
    bool named = false;
    for (const auto& f : platform::ListDir(folder)) {
      if (f.name == "run") named = true;
      else if (f.name != "run.new") unstarted = false;
    }
    if (unstarted && named) unstarted = LoadRun(home, number).unstarted;
    if (unstarted) DeleteTree(folder);
  }
}

// Once no record is left the numbers start again from 1.
void TidyUndoFolder(const std::string& home) {
  if (!detail::RunNumbers(home).empty()) return;
  RemoveLeftovers(home);
  const std::string base = platform::JoinPath(home, kUndoFolder);
  platform::DeleteFile(platform::JoinPath(base, "next"));
  platform::RemoveDir(base);
}

std::string Phase(int32_t number) { return kPhaseUndoing + std::to_string(number) + ": "; }

// The refusal of a record that cannot be used.
std::string RecordRefusal(const Loaded& l) {
  if (l.oldVersion != 0) return MsgOldFormat(l.folder, l.oldVersion);
  if (l.foreign) return MsgNotMadeHere(l.folder);
  return MsgDamaged(l.folder, l.damage);
}

// Every file of the runs, each with its steps per run, newest run first.
struct FilePlan {
  std::string full;
  std::vector<FileSteps> runs;  // newest first
  std::vector<int> inEffect;    // per run
  // The next older record (not undone now) that touched the file, and how
  // many of its steps are in effect once the file is back (-1: none, or
  // its stamps no longer fit).
  FileSteps older;
  int olderInEffect = -1;
};

}  // namespace

bool UndoBeingFinished(const std::string& home, int32_t number) {
  return platform::DirExists(detail::RunFolder(home, number) + kGone);
}

std::vector<RunSummary> ListRuns(const std::string& home) {
  std::vector<RunSummary> out;
  for (int32_t n : detail::RunNumbers(home)) {
    RunSummary s;
    s.number = n;
    const Loaded l = LoadRun(home, n);
    s.readable = l.damage.empty();
    s.foreign = l.foreign;
    s.date = l.run.date;
    s.command = l.run.command;
    s.finished = l.run.finished;
    std::set<std::string> paths;
    for (const Step& st : l.run.steps) paths.insert(st.path);
    s.files = static_cast<int32_t>(paths.size());
    for (const auto& e : platform::ListDir(l.folder)) {
      const int64_t len = platform::FileLength(platform::JoinPath(l.folder, e.name));
      if (len > 0) s.bytes += len;
    }
    out.push_back(std::move(s));
  }
  return out;
}

int UndoRuns(const std::string& home, int32_t number, const Reporter& report) {
  // An undo stopped while it removed the record of run number: what is
  // left of it goes now, and the undo is done.
  const bool finishing = number > 0 && UndoBeingFinished(home, number);
  RemoveLeftovers(home);
  const std::vector<int32_t> numbers = detail::RunNumbers(home);
  if (finishing && std::find(numbers.begin(), numbers.end(), number) == numbers.end()) {
    report(0, Phase(number) + MsgUndoFinished(number));
    TidyUndoFolder(home);
    return 0;
  }
  if (numbers.empty()) {
    report(0, MsgNoRecords(home));
    return 0;
  }
  const int32_t newest = numbers.back();
  if (number == 0) number = newest;
  if (number > newest || std::find(numbers.begin(), numbers.end(), number) == numbers.end()) {
    report(1, Phase(number) + MsgNoSuchRun(number));
    return 1;
  }
  // Every record first, newest first, each checked whole.
  std::vector<std::unique_ptr<Loaded>> runs;
  for (auto it = numbers.rbegin(); it != numbers.rend() && *it >= number; ++it) {
    runs.push_back(std::make_unique<Loaded>(LoadRun(home, *it)));
    Loaded& l = *runs.back();
    if (l.damage.empty()) {
      for (size_t k = 0; k < l.run.steps.size(); ++k) {
        const std::string data = platform::JoinPath(l.folder, Name(int32_t(k + 1), ".data"));
        if (!DataIntact(data, l.run.steps[k])) {
          // Kept under a second name, the data is the file itself until the
          // run replaces it: changed, it was changed by somebody else.
          const std::string full = detail::FullPath(home, l.run.steps[k].path);
          platform::FileIdentity a, b;
          if (platform::GetFileIdentity(data, a) && platform::GetFileIdentity(full, b) && a == b) {
            report(1, Phase(*it) + MsgChangedSince(full));
            return 1;
          }
          // Torn as a step can be: never forced, so never acted on.
          if (!l.run.finished && l.undoing.empty()) {
            l.run.steps.resize(k);
            break;
          }
          l.damage = Name(int32_t(k + 1), ".data") + ": length or checksum";
          break;
        }
      }
    }
    if (!l.damage.empty()) {
      report(1, Phase(*it) + RecordRefusal(l));
      return 1;
    }
  }
  // The files, each with its steps per run, in the order the runs first
  // touched them.
  std::vector<FilePlan> plans;
  std::map<std::string, size_t> planOf;
  for (auto& lp : runs) {
    Loaded& l = *lp;
    for (size_t k = 0; k < l.run.steps.size(); ++k) {
      const Step& s = l.run.steps[k];
      const std::string full = detail::FullPath(home, s.path);
      auto [it, added] = planOf.emplace(full, plans.size());
      if (added) {
        plans.emplace_back();
        plans.back().full = full;
      }
      FilePlan& p = plans[it->second];
      if (p.runs.empty() || p.runs.back().run != &l) p.runs.push_back(FileSteps{&l, {}});
      p.runs.back().steps.emplace_back(static_cast<int32_t>(k + 1), &s);
    }
  }
  // Then every file through the whole chain, before anything changes: as
  // the newest run left it (or as a stopped undo left it), and as each
  // older run left it once the newer ones are taken back.
  for (FilePlan& p : plans) {
    const std::string phase = Phase(p.runs.front().run->run.number);
    Stamp cur;
    int64_t modified = 0;
    if (platform::NamesDeviceOrStream(p.full) || !detail::StampOf(p.full, cur, false, &modified)) {
      report(1, phase + MsgNotPlainFile(p.full));
      return 1;
    }
    const int first = InEffect(p.runs.front(), p.full, cur, modified);
    if (first < 0) {
      report(1, phase + MsgChangedSince(p.full));
      return 1;
    }
    p.inEffect.push_back(first);
    for (size_t r = 1; r < p.runs.size(); ++r) {
      const int e = LinkedInEffect(p.runs[r], *p.runs[r - 1].steps.front().second);
      if (e < 0) {
        report(1, Phase(p.runs[r].run->run.number) + MsgChangedSince(p.full));
        return 1;
      }
      p.inEffect.push_back(e);
    }
  }
  // The next older record of each file gets the file's new stamp once it
  // is back, so that it can be undone later in turn.
  std::vector<std::unique_ptr<Loaded>> olderRuns;
  {
    std::set<std::string> open;
    for (const FilePlan& p : plans) open.insert(p.full);
    for (auto it = numbers.rbegin(); it != numbers.rend() && !open.empty(); ++it) {
      if (*it >= number) continue;
      auto l = std::make_unique<Loaded>(LoadRun(home, *it));
      if (!l->damage.empty()) continue;
      bool used = false;
      for (size_t k = 0; k < l->run.steps.size(); ++k) {
        const Step& s = l->run.steps[k];
        const std::string full = detail::FullPath(home, s.path);
        if (open.count(full) == 0) continue;
        FilePlan& p = plans[planOf[full]];
        if (p.older.run != nullptr && p.older.run != l.get()) continue;
        p.older.run = l.get();
        p.older.steps.emplace_back(static_cast<int32_t>(k + 1), &s);
        used = true;
      }
      for (FilePlan& p : plans) {
        if (p.older.run != l.get()) continue;
        open.erase(p.full);
        p.olderInEffect = LinkedInEffect(p.older, *p.runs.back().steps.front().second);
      }
      if (used) olderRuns.push_back(std::move(l));
    }
  }

  try {
    for (size_t r = 0; r < runs.size(); ++r) {
      Loaded& l = *runs[r];
      const std::string phase = Phase(l.run.number);
      int64_t latest = INT64_MIN;
      // The notes before of the files with one step to take back go to the
      // disk together, before any of them changes.
      std::set<int32_t> prepared;
      {
        std::vector<std::string> notes;
        for (FilePlan& p : plans) {
          size_t at = 0;
          while (at < p.runs.size() && p.runs[at].run != &l) ++at;
          if (at == p.runs.size() || p.inEffect[at] != 1) continue;
          const int32_t k = p.runs[at].steps.front().first;
          const Step& s = *p.runs[at].steps.front().second;
          if (s.kind == Kind::kRebuilt || l.undoing.count(k) != 0) continue;
          Undoing note;
          note.size = s.before.size;
          if (s.kind == Kind::kWhole) {
            note.printKnown = true;
            note.print = s.before.print;
          } else if (s.kind == Kind::kRanges) {
            note = RangesNote(p.full, s);
          }
          PutNote(l.folder, Name(k, ".undoing"), detail::UndoingText(note), false);
          l.undoing[k] = note;
          prepared.insert(k);
          notes.push_back(platform::JoinPath(l.folder, Name(k, ".undoing")));
        }
        ForceAll(notes);
        if (!notes.empty()) platform::SyncDir(l.folder);
      }
      std::vector<Deferred> deferred;
      for (FilePlan& p : plans) {
        size_t at = 0;
        while (at < p.runs.size() && p.runs[at].run != &l) ++at;
        if (at == p.runs.size()) continue;
        const FileSteps& fsteps = p.runs[at];
        const int inEffect = p.inEffect[at];
        for (int i = inEffect - 1; i >= 0; --i) {
          Restore(home, l, fsteps.steps[static_cast<size_t>(i)].first,
                  *fsteps.steps[static_cast<size_t>(i)].second, latest, prepared, deferred);
        }
        RemoveTempFiles(p.full, l.run.pid);
        // The file is as the next older run left it: that run's record
        // says so in its own notes, for the next undo.
        Loaded* next = at + 1 < p.runs.size() ? p.runs[at + 1].run : nullptr;
        const FileSteps* older = at + 1 < p.runs.size() ? &p.runs[at + 1] : nullptr;
        int olderEffect = at + 1 < p.runs.size() ? p.inEffect[at + 1] : -1;
        if (older == nullptr && p.olderInEffect >= 0) {
          older = &p.older;
          next = p.older.run;
          olderEffect = p.olderInEffect;
        }
        if (older != nullptr && olderEffect >= 0) {
          detail::AfterNote note;
          if (!detail::NoteOf(p.full, note, false)) throw EFileError("Cannot open file " + p.full);
          const Stamp& now = note.stamp;
          if (now.size >= 0) latest = std::max(latest, now.changeTime);
          const int n = static_cast<int>(older->steps.size());
          if (olderEffect == n) {
            const int32_t k = older->steps.back().first;
            PutNote(next->folder, Name(k, ".after"), detail::AfterText(note));
          } else {
            const int32_t k = older->steps[static_cast<size_t>(olderEffect)].first;
            PutNote(next->folder, Name(k, ".undone"), detail::UndoneText(now));
            next->undone[k] = now;
          }
        }
        const Step& firstStep = *fsteps.steps.front().second;
        const Step& lastStep = *fsteps.steps.back().second;
        if (inEffect == 0) {
          report(0, phase + MsgAlreadyRestored(p.full));
        } else if (firstStep.kind == Kind::kCreated) {
          report(0, phase + MsgRemoved(p.full));
        } else if (lastStep.afterKnown && lastStep.after.size < 0) {
          report(0, phase + MsgRecreated(p.full));
        } else {
          report(0, phase + MsgRestored(p.full));
        }
        detail::StopPoint();
      }
      // Files written in place are forced together, then noted.
      {
        std::vector<std::string> files;
        std::set<std::string> folders;
        for (const Deferred& d : deferred) {
          files.push_back(d.full);
          folders.insert(platform::DirName(d.full));
        }
        ForceAll(files);
        for (const std::string& f : folders) platform::SyncDir(f);
        for (const Deferred& d : deferred) {
          PutNote(l.folder, Name(d.k, ".undone"), detail::UndoneText(d.after), false);
          l.undone[d.k] = d.after;
        }
      }
      // The stamps noted tell every later change once the clock is past.
      if (latest != INT64_MIN) platform::WaitPastChangeTime(latest);
      if (!RemoveRecord(l.folder)) {
        report(1, phase + MsgCannotRemoveRecord(l.folder));
        return 1;
      }
    }
  } catch (const EFileError& e) {
    report(1, Phase(number) + e.what());
    return 1;
  }
  TidyUndoFolder(home);
  return 0;
}

int ForgetRuns(const std::string& home, int32_t number, const Reporter& report) {
  RemoveLeftovers(home);
  const std::vector<int32_t> numbers = detail::RunNumbers(home);
  if (numbers.empty()) {
    report(0, MsgNoRecords(home));
    return 0;
  }
  if (number != 0 && std::find(numbers.begin(), numbers.end(), number) == numbers.end()) {
    report(1, kPhaseForgetting + std::to_string(number) + ": " + MsgNoSuchRun(number));
    return 1;
  }
  for (int32_t n : numbers) {
    if (number != 0 && n > number) break;
    const std::string folder = detail::RunFolder(home, n);
    if (!RemoveRecord(folder)) {
      report(1, kPhaseForgetting + std::to_string(n) + ": " + MsgCannotRemoveRecord(folder));
      return 1;
    }
    report(0, kPhaseForgetting + std::to_string(n) + ": " + MsgForgotten(folder));
  }
  TidyUndoFolder(home);
  return 0;
}

}  // namespace undo

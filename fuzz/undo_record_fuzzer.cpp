// The readers of undo records on damaged and hostile text. Whatever they
// accept must hold together (ranges inside the old size, pieces inside the
// data and adding up to the old size) and must read back the same after
// being written again; nothing may crash or allocate what the text merely
// claims.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "undo/pelkUndo_format.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "undo_record_fuzzer: %s\n", what);
  std::abort();
}

void CheckStep(const undo::detail::Step& step) {
  using undo::detail::Kind;
  if (step.kind == Kind::kRanges) {
    int64_t sum = 0;
    for (const auto& r : step.ranges) {
      if (r.first < 0 || r.second < r.first || r.second > step.before.size) Fail("range outside");
      sum += r.second - r.first;
    }
    if (sum != step.dataLength) Fail("ranges do not add up");
  }
  if (step.kind == Kind::kRebuilt) {
    int64_t total = 0;
    for (const auto& p : step.pieces) {
      if (p.offset < 0 || p.length < 0) Fail("negative piece");
      if (p.fromData && p.offset + p.length > step.dataLength) Fail("piece past the data");
      total += p.length;
    }
    if (total != step.before.size) Fail("pieces do not add up");
  }
  undo::detail::Step again;
  std::string why;
  if (!undo::detail::ParseStep(undo::detail::StepText(step), again, why)) Fail("rewrite refused");
  if (again.path != step.path || again.ranges != step.ranges || !(again.before == step.before) ||
      again.pieces.size() != step.pieces.size() || !(again.dataPrint == step.dataPrint) ||
      !(again.was == step.was))
    Fail("rewrite differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A key of its own: the fuzzer never reads or makes one in a profile.
  static const bool keyed = [] {
    undo::detail::UseSealKey(std::vector<uint8_t>(32, 0x5a));
    return true;
  }();
  (void)keyed;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  // As stored, and sealed, so that the seal does not hide the rest.
  for (const std::string& text : {raw, undo::Sealed(raw)}) {
    std::string why;
    undo::detail::Step step;
    if (undo::detail::ParseStep(text, step, why)) CheckStep(step);
    undo::detail::Run run;
    if (undo::detail::ParseRun(text, run, why) && run.number < 1) Fail("run number");
    undo::detail::AfterNote after;
    undo::detail::ParseAfter(text, after, why);
    undo::detail::Undoing undoing;
    undo::detail::ParseUndoing(text, undoing, why);
    undo::detail::Stamp now;
    undo::detail::ParseUndone(text, now, why);
  }
  return 0;
}

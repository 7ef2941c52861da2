// Progress steps: counting only; what is shown is up to the installed sink.
#include <utility>

#include "platform/platform.h"

namespace platform {

namespace {
ProgressSink gSink = nullptr;
}

void SetProgressSink(ProgressSink sink) { gSink = sink; }

ProgressStep::ProgressStep(std::string label, int64_t filesTotal, int64_t bytesTotal)
    : label_(std::move(label)), filesTotal_(filesTotal), bytesTotal_(bytesTotal) {
  if (gSink) gSink(label_, 0, filesTotal_, 0, bytesTotal_, false);
}

ProgressStep::~ProgressStep() {
  if (gSink) gSink(label_, filesDone_, filesTotal_, bytesDone_, bytesTotal_, true);
}

void ProgressStep::Advance(int64_t files, int64_t bytes) {
  filesDone_ += files;
  bytesDone_ += bytes;
  if (gSink) gSink(label_, filesDone_, filesTotal_, bytesDone_, bytesTotal_, false);
}

}  // namespace platform

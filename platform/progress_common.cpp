// Progress steps: counting only; what is shown is up to the installed sink.
#include <mutex>
#include <utility>

#include "platform/platform.h"

namespace platform {

namespace {
ProgressSink gSink = nullptr;
// Files may be packed on several threads; the sink draws one line.
std::mutex gSinkMutex;

void Show(const std::string& label, int64_t filesDone, int64_t filesTotal, int64_t bytesDone,
          int64_t bytesTotal, bool finished) {
  if (!gSink) return;
  std::lock_guard<std::mutex> lock(gSinkMutex);
  gSink(label, filesDone, filesTotal, bytesDone, bytesTotal, finished);
}
}  // namespace

void SetProgressSink(ProgressSink sink) { gSink = sink; }

ProgressStep::ProgressStep(std::string label, int64_t filesTotal, int64_t bytesTotal)
    : label_(std::move(label)), filesTotal_(filesTotal), bytesTotal_(bytesTotal) {
  Show(label_, 0, filesTotal_, 0, bytesTotal_, false);
}

ProgressStep::~ProgressStep() {
  Show(label_, filesDone_, filesTotal_, bytesDone_, bytesTotal_, true);
}

void ProgressStep::Advance(int64_t files, int64_t bytes) {
  filesDone_ += files;
  bytesDone_ += bytes;
  Show(label_, filesDone_, filesTotal_, bytesDone_, bytesTotal_, false);
}

}  // namespace platform

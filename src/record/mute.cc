/*
 * Wraps a source in a filter that replaces each frame's bytes with zeros while the shared flag is
 * set, keeping every frame's size.
 */
#include "record/mute.h"

#include "tapedeck/filter.h"

namespace record {

namespace {

class muter final : public tapedeck::Filter {
 public:
  muter(std::shared_ptr<tapedeck::Source> inner, std::shared_ptr<std::atomic<bool>> muted)
      : Filter(std::move(inner), 32), muted_(std::move(muted)) {}
  // The pump is stopped here because muted_ is destroyed before the base destructor runs.
  ~muter() override { StopPump(); }

 protected:
  bool Transform(tapedeck::Frame& f) override {
    // All-zero bytes are silence both in 16-bit integer and in 32-bit float samples. A relaxed
    // load is enough, since the flag orders no other data, and a null flag never mutes.
    if (muted_ && muted_->load(std::memory_order_relaxed))
      f.Data = std::vector<uint8_t>(f.Data.size(), 0);
    return true;
  }

 private:
  std::shared_ptr<std::atomic<bool>> muted_;
};

}  // namespace

std::shared_ptr<tapedeck::Source> NewMuter(std::shared_ptr<tapedeck::Source> inner,
                                           std::shared_ptr<std::atomic<bool>> muted) {
  return std::make_shared<muter>(std::move(inner), std::move(muted));
}

}  // namespace record

/*
 * Wraps a record::Recorder so that a single object serves the handler's four recorder interfaces.
 * Each call is forwarded to the wrapped recorder with its arguments unchanged. StopAndWait alone
 * maps to a differently named call, Finish.
 */
#include "handler/record_adapter.h"

namespace handler {

namespace {

class Adapter final : public Recorder, public MicRecorder, public TabRecorder, public HumanNameSetter {
 public:
  explicit Adapter(std::shared_ptr<record::Recorder> r) : r_(std::move(r)) {}

  std::string CurrentName() const override { return r_->CurrentName(); }
  record::LevelsSnapshot Levels() const override { return r_->Levels(); }
  bool Recording() const override { return r_->Recording(); }
  base::Result<std::string> Start(std::string_view humanName) override { return r_->Start(humanName); }
  base::Result<record::StopResult> Stop() override { return r_->Stop(); }
  void StopAndWait() override { r_->Finish(); }

  bool MicMuted() const override { return r_->MicMuted(); }
  base::Error SetMicMuted(bool on) override { return r_->SetMicMuted(on); }
  base::Result<std::string> StartWith(std::string_view humanName, record::StartOptions opts) override {
    return r_->StartWith(humanName, opts);
  }

  base::Result<std::string> StartTab(std::string_view humanName, int rate) override {
    return r_->StartTab(humanName, rate);
  }
  base::Error PushTab(std::string_view track, std::vector<uint8_t> pcm) override {
    return r_->PushTab(track, std::move(pcm));
  }

  void SetHumanName(std::string_view folder, std::string_view humanName) override {
    r_->SetHumanName(folder, humanName);
  }
  std::string CurrentHumanName() const override { return r_->CurrentHumanName(); }

 private:
  // The adapter holds a shared reference, so the recorder lives at least as long as the adapter.
  std::shared_ptr<record::Recorder> r_;
};

}  // namespace

std::shared_ptr<Recorder> AdaptRecorder(std::shared_ptr<record::Recorder> rec) {
  // A null recorder stays null instead of becoming an adapter around nothing, so no forwarded call
  // can reach a null pointer.
  if (!rec) return nullptr;
  return std::make_shared<Adapter>(std::move(rec));
}

}  // namespace handler

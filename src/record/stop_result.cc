/*
 * Turns the end of a recording into a StopResult: each failed track gets a reason, a run error is
 * kept only when no track failed, and the outcome is complete, partial or failed. Summary then
 * joins those reasons into one message.
 */
#include <string>

#include "record/recorder.h"
#include "tapedeck/source.h"

namespace record {
namespace {

// Only a device disconnect has its own reason; every other error, wrapped or not, maps to the
// generic reason.
std::string ReasonFor(const base::Error& err) {
  return std::string(base::Is(err, tapedeck::ErrDeviceDisconnected) ? kReasonDisconnected : kReasonUnknown);
}

}  // namespace

StopResult buildStopResult(const base::Error& runErr, TrackStatuser* tracks) {
  StopResult r;
  if (!tracks) {
    r.Outcome = runErr ? StopFailed : StopComplete;
    return r;
  }
  r.Tracks = tracks->TrackStatuses();
  bool failed = false;
  bool recorded = false;
  for (auto& t : r.Tracks) {
    if (t.Err) {
      t.Reason = ReasonFor(t.Err);
      failed = true;
    }
    recorded = recorded || t.Recorded;
  }
  // A run error is reported only when no track already explains the failure, so the same cause is
  // not given twice.
  if (runErr && !failed) {
    r.reason = ReasonFor(runErr);
    failed = true;
  }
  // Partial means something was recorded before a failure. E.g. me recorded without error and them
  // recorded and then disconnected gives StopPartial; if neither recorded, it is StopFailed.
  r.Outcome = !failed ? StopComplete : recorded ? StopPartial : StopFailed;
  return r;
}

std::string StopResult::Summary() const {
  std::string items;
  auto add = [&](std::string_view item) {
    if (!items.empty()) items += "; ";
    items += item;
  };
  for (const auto& t : Tracks) {
    if (!t.Reason.empty()) add(t.Label + ": " + t.Reason);
  }
  // Track reasons come first as "label: reason", then the run reason, all joined by "; ".
  if (!reason.empty()) add(reason);
  if (items.empty()) return "запись не удалась: ни одна дорожка не записала данных";
  return "запись не удалась: " + items;
}

}  // namespace record

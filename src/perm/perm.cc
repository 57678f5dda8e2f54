#include "perm/perm.h"

#include <mutex>

namespace perm {

const base::Error ErrUnknownID = base::Error::Sentinel("неизвестный id");

namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

Platform& Current() {
  static Platform p = DefaultPlatform();
  return p;
}

Platform Get() {
  std::lock_guard lock(Mu());
  return Current();
}

}  // namespace

Platform DefaultPlatform() {
  Platform p;
  p.platformName = [] { return std::string("debian"); };
  p.micGranted = [] { return true; };
  p.screenGranted = [] { return true; };
  p.accessibilityGranted = [] { return true; };
  p.requestMic = [] {};
  p.requestScreen = [] {};
  p.requestAccessibility = [] {};
  return p;
}

Platform SetPlatform(Platform p) {
  std::lock_guard lock(Mu());
  std::swap(Current(), p);
  return p;
}

Snapshot Status() {
  Platform p = Get();
  std::string name = p.platformName ? p.platformName() : "";
  Snapshot s;
  if (name != "mac") {
    // Nothing to ask where the platform has no consents.
    s.platform = name.empty() ? "debian" : name;
    s.mic = s.screen = s.systemAudio = s.accessibility = true;
    return s;
  }
  s.platform = "mac";
  s.screen = p.screenGranted && p.screenGranted();
  s.mic = p.micGranted && p.micGranted();
  s.accessibility = p.accessibilityGranted && p.accessibilityGranted();
  s.systemAudio = s.screen;
  return s;
}

base::Error Request(std::string_view id) {
  Platform p = Get();
  const std::function<void()>* op = nullptr;
  if (id == "mic") {
    op = &p.requestMic;
  } else if (id == "screen") {
    op = &p.requestScreen;
  } else if (id == "accessibility") {
    op = &p.requestAccessibility;
  } else {
    return ErrUnknownID;
  }
  if (*op) (*op)();
  return {};
}

void WriteSnapshot(base::JsonWriter& w, const Snapshot& s) {
  w.BeginObject();
  w.Key("platform").String(s.platform);
  w.Key("mic").Bool(s.mic);
  w.Key("screen").Bool(s.screen);
  w.Key("system_audio").Bool(s.systemAudio);
  w.Key("accessibility").Bool(s.accessibility);
  w.EndObject();
}

}  // namespace perm

// The user's consents for the microphone, system-audio (screen) capture and
// accessibility, as the page shows them.
//
// The platform specifics are seven replaceable operations. Their defaults
// describe a platform without such consents: everything is granted and a
// request has nothing to ask. A platform that has consents replaces all seven
// at start-up, before any request is served.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_writer.h"

namespace perm {

extern const base::Error ErrUnknownID;  // "неизвестный id"

struct Snapshot {
  std::string platform;
  bool mic = false;
  bool screen = false;
  bool systemAudio = false;  // always equal to screen
  bool accessibility = false;
};

struct Platform {
  std::function<std::string()> platformName;  // "mac" where consents exist
  std::function<bool()> micGranted;
  std::function<bool()> screenGranted;
  std::function<bool()> accessibilityGranted;
  // Each asks the platform to prompt the user and returns at once.
  std::function<void()> requestMic;
  std::function<void()> requestScreen;
  std::function<void()> requestAccessibility;
};

// The defaults: "debian", all granted, requests do nothing.
Platform DefaultPlatform();
// Replaces the operations; returns the previous ones.
Platform SetPlatform(Platform p);

Snapshot Status();

// Asks for one of "mic", "screen", "accessibility" (exact, case-sensitive);
// any other id is ErrUnknownID. Never reports what the user decides: the
// page learns it from Status.
base::Error Request(std::string_view id);

// {"platform":…,"mic":…,"screen":…,"system_audio":…,"accessibility":…}
void WriteSnapshot(base::JsonWriter& w, const Snapshot& s);

}  // namespace perm

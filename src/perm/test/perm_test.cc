#include "perm/perm.h"

#include <gtest/gtest.h>

#include <vector>

namespace perm {
namespace {

std::string Json(const Snapshot& s) {
  base::JsonWriter w;
  WriteSnapshot(w, s);
  return *w.Finish();
}

TEST(Perm, WithoutConsentsEverythingIsGrantedAndRequestsDoNothing) {
  EXPECT_EQ(Json(Status()),
            R"({"platform":"debian","mic":true,"screen":true,"system_audio":true,"accessibility":true})");
  for (const char* id : {"mic", "screen", "accessibility"}) EXPECT_FALSE(Request(id)) << id;
  for (const char* id : {"Mic", "", "camera", "mic ", "SCREEN"}) {
    base::Error err = Request(id);
    EXPECT_TRUE(base::Is(err, ErrUnknownID)) << id;
    EXPECT_EQ(err.message(), "неизвестный id");
  }
}

TEST(Perm, ConsentPlatformIsAskedInOrderAndSystemAudioFollowsScreen) {
  std::vector<std::string> calls;
  Platform p;
  p.platformName = [] { return std::string("mac"); };
  p.screenGranted = [&] { calls.push_back("screen?"); return false; };
  p.micGranted = [&] { calls.push_back("mic?"); return true; };
  p.accessibilityGranted = [&] { calls.push_back("ax?"); return false; };
  p.requestMic = [&] { calls.push_back("mic!"); };
  p.requestScreen = [&] { calls.push_back("screen!"); };
  p.requestAccessibility = [&] { calls.push_back("ax!"); };
  Platform old = SetPlatform(p);

  EXPECT_EQ(Json(Status()),
            R"({"platform":"mac","mic":true,"screen":false,"system_audio":false,"accessibility":false})");
  EXPECT_EQ(calls, (std::vector<std::string>{"screen?", "mic?", "ax?"}));
  calls.clear();
  EXPECT_FALSE(Request("accessibility"));
  EXPECT_FALSE(Request("mic"));
  EXPECT_FALSE(Request("screen"));
  EXPECT_EQ(calls, (std::vector<std::string>{"ax!", "mic!", "screen!"}));

  // Another platform name is reported as it is, with nothing asked.
  calls.clear();
  p.platformName = [] { return std::string("freebsd"); };
  SetPlatform(p);
  EXPECT_EQ(Status().platform, "freebsd");
  EXPECT_TRUE(Status().mic);
  p.platformName = [] { return std::string(); };
  SetPlatform(p);
  EXPECT_EQ(Status().platform, "debian");
  EXPECT_TRUE(calls.empty());
  SetPlatform(old);
}

}  // namespace
}  // namespace perm

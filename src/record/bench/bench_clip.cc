// How long a copied image takes to become an attachment: from another X
// client taking the clipboard with a 2 MB PNG to the attachment file being
// complete (XFixes notice, TARGETS, an INCR transfer, the hand-over to the
// grabber, the file write). Reference, measured in the same run: the same
// owner taking the clipboard and the image read back through the server by
// one fresh client asking for image/png directly (the transfer alone),
// measured before the grabber runs so the two do not share the owner.
//
//   bench_clip [rounds]   (default 20; prints medians in milliseconds)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "base/testing/files.h"
#include "platform/testing/xvfb.h"
#include "platform/x11/clipboard.h"
#include "record/clip.h"
#include "tapedeck/testing/fake_source.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string png(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s = "\x89PNG\r\n\x1a\n";
  while (s.size() < size) s.push_back(static_cast<char>(rng()));
  return s;
}

// The single file in dir once it holds `size` bytes.
bool waitComplete(const fs::path& dir, uintmax_t size) {
  auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) {
      if (e.file_size(ec) == size) return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const size_t size = 2 << 20;
  platform::testing::Xvfb x;
  if (x.display().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  auto owner = platform::x11::NewClipboard(x.display());
  if (base::Error err = owner->Init()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }

  // The reference first, with nobody else asking for the clipboard.
  std::vector<double> grab, reference;
  for (int i = 0; i < rounds; ++i) {
    std::string image = png(size, 10000 + i);
    auto t0 = Clock::now();
    auto back = platform::x11::Offer(*owner, {"image/png"}, image)
                    ? base::Result<std::string>(base::Error::New("offer failed"))
                    : platform::x11::ReadOnce(x.display(), "image/png");
    reference.push_back(ms(Clock::now() - t0));
    if (!back || *back != image) {
      std::fprintf(stderr, "round %d: read back failed\n", i);
      return 1;
    }
  }

  base::testing::TempDir meeting;
  const fs::path att = fs::path(meeting.path()) / "attachments";
  record::clip::Grabber g;
  g.Src = record::clip::watchClipboard(platform::x11::NewClipboard(x.display()));
  auto ctx = base::Context::Background().WithCancel();
  std::thread run([&] { g.Run(ctx, meeting.path()); });

  // Until the watch is live, offers go unheard.
  for (int i = 0; i < 1000; ++i) {
    (void)platform::x11::Offer(*owner, {"image/png"}, png(1000, 1000 + i));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fs::exists(att) && !fs::is_empty(att)) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto& e : fs::directory_iterator(att)) fs::remove(e.path());

  for (int i = 0; i < rounds; ++i) {
    std::string image = png(size, i);
    auto t0 = Clock::now();
    if (platform::x11::Offer(*owner, {"image/png"}, image) || !waitComplete(att, size)) {
      std::fprintf(stderr, "round %d: no attachment\n", i);
      return 1;
    }
    grab.push_back(ms(Clock::now() - t0));
    for (auto& e : fs::directory_iterator(att)) fs::remove(e.path());
  }
  ctx.Cancel();
  run.join();

  const double gm = median(grab), rm = median(reference);
  std::printf("2 MB PNG, %d rounds, medians\n", rounds);
  std::printf("  copy -> attachment file complete   %8.2f ms\n", gm);
  std::printf("  copy -> read back by one client     %8.2f ms  (reference)\n", rm);
  std::printf("  ratio                               %8.2f x\n", gm / rm);
  return 0;
}

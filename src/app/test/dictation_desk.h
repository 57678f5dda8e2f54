// A desktop for dictation tests and benchmarks: windows that paste the
// way applications do, and a stand-in sound player that reports each cue.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/queue.h"

// Last: Xlib's macros clash with names in other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace app::testing {

// Windows of the test's own. A window that sees Ctrl+V asks the clipboard's
// owner for text and records what it got, as an application pasting would.
class PasteWindows {
 public:
  struct Paste {
    Window window;
    std::string text;
    std::chrono::steady_clock::time_point at;  // when the text had arrived
  };

  explicit PasteWindows(const std::string& display)
      : d_(XOpenDisplay(display.c_str())), wake_(::eventfd(0, EFD_CLOEXEC)) {
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    prop_ = XInternAtom(d_, "TEST_PASTE", False);
    v_ = XKeysymToKeycode(d_, XK_v);
    for (Window* w : {&a, &b}) {
      *w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 100, 100, 0, 0, 0);
      XSelectInput(d_, *w, KeyPressMask);
      XMapWindow(d_, *w);
    }
    XSync(d_, False);
    thread_ = std::thread([this] { loop(); });
  }
  ~PasteWindows() {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    XCloseDisplay(d_);
    ::close(wake_);
  }

  std::optional<Paste> Next(std::chrono::milliseconds within) {
    Paste p;
    if (pastes_.Take(p, base::Context::Background().WithTimeout(within)) != base::TakeStatus::kOk) return {};
    return p;
  }

  Window a = 0, b = 0;

 private:
  void loop() {
    for (;;) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == KeyPress && ev.xkey.keycode == v_ && (ev.xkey.state & ControlMask)) {
          XConvertSelection(d_, clipboard_, utf8_, prop_, ev.xkey.window, CurrentTime);
          XFlush(d_);
        } else if (ev.type == SelectionNotify && ev.xselection.property != None) {
          Atom type;
          int format;
          unsigned long n, after;
          unsigned char* data = nullptr;
          XGetWindowProperty(d_, ev.xselection.requestor, prop_, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                             &n, &after, &data);
          std::string text(reinterpret_cast<char*>(data), n);
          if (data) XFree(data);
          (void)pastes_.Put({ev.xselection.requestor, text, std::chrono::steady_clock::now()});
        }
      }
      pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) return;
    }
  }

  Display* d_;
  int wake_;
  Atom clipboard_, utf8_, prop_;
  KeyCode v_;
  base::Queue<Paste> pastes_{16};
  std::thread thread_;
};

// A stand-in for the sound player: reports the name of each file it is
// asked to play through a named pipe that the test reads.
class CueLog {
 public:
  explicit CueLog(const std::string& dir) {
    fifo_ = dir + "/cues";
    ::mkfifo(fifo_.c_str(), 0600);
    // Held open for reading and writing: players never block and never see
    // a closed pipe.
    fd_ = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    std::filesystem::create_directories(dir + "/bin");
    const std::string player = dir + "/bin/paplay";
    std::ofstream(player) << "#!/bin/sh\nprintf '%s\\n' \"$(basename \"$1\")\" > " << fifo_ << "\n";
    ::chmod(player.c_str(), 0755);
    ::setenv("PATH", (dir + "/bin:" + std::getenv("PATH")).c_str(), 1);
  }
  ~CueLog() { ::close(fd_); }

  // The next cue within the time, or "".
  std::string Next(std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // No cue within the time.
  bool Quiet(std::chrono::milliseconds within) { return Next(within).empty(); }

 private:
  std::string fifo_;
  int fd_ = -1;
  std::string buf_;
};

}  // namespace app::testing

// Settings chosen on the page while the program runs, kept between runs.
//
// Unlike .env.rechev, which the user writes and the program reads once,
// these are written by the program: one small key = value file in the data
// directory ("settings.rechev"), replaced atomically and durably on every
// change, so a crash leaves the old choice or the new one. A choice takes
// effect at once for whatever starts next (a recording, a dictation).
//
// Keys: "mic" — the sound server's source to record the microphone from
// (empty: the server's default). What .env.rechev sets (RECH_MIC) still
// wins over it; the callers decide that.
//
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace config {

inline constexpr std::string_view kStoredFileName = "settings.rechev";

// A value no setting may take; wrapped by the refusal.
extern const base::Error ErrBadSetting;  // "недопустимое значение"

class Stored {
 public:
  // Reads the file at `path`; a missing file gives the defaults. An
  // unreadable file is an error (the caller may go on with Empty()).
  static base::Result<std::shared_ptr<Stored>> Open(std::string path);
  // No file behind it: choices hold until the program ends, and SetMic
  // reports that they cannot be kept.
  static std::shared_ptr<Stored> Empty();

  std::string Mic() const;
  // Stores the choice, then uses it. A name with a control character or
  // longer than 1024 bytes is refused; so is a failed write, which leaves
  // the old choice in place.
  base::Error SetMic(std::string_view source);

  const std::string& Path() const { return path_; }

 private:
  explicit Stored(std::string path) : path_(std::move(path)) {}
  std::string path_;
  mutable std::mutex mu_;
  std::string mic_;
};

}  // namespace config

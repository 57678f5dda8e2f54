// rechevik-transcribe: recognises one 16 kHz WAV file with the same engine
// as the program and prints the segments as the JSON of a meeting's side
// file; with --mel prints the file's log-mel matrix instead.
//
//   rechevik-transcribe [--models DIR] [--mel] FILE.wav
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "asr/mel.h"
#include "asr/transcribe.h"
#include "asr/wav.h"
#include "base/json_writer.h"

namespace {

constexpr const char* usage = "usage: rechevik-transcribe [--models DIR] [--mel] FILE.wav\n";

// The models folder of the default data directory (RECH_DATA_DIR, else
// ~/.local/share/rechevik).
std::string defaultModelsDir() {
  if (const char* d = std::getenv("RECH_DATA_DIR"); d && *d) return std::string(d) + "/models";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.local/share/rechevik/models";
}

int fail(const base::Error& err) {
  std::fprintf(stderr, "%s\n", err.message().c_str());
  return 1;
}

int printJSON(base::JsonWriter& w) {
  auto text = w.Finish();
  if (!text) return fail(text.error());
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int printMel(const std::string& path) {
  auto pcm = asr::readWAV(path);
  if (!pcm) return fail(pcm.error());
  auto mel = asr::logMelV3(*pcm);
  if (!mel) return fail(mel.error());
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& row : *mel) {
    w.BeginArray();
    // Shortest text that reads back as the same float32.
    for (float v : row) w.Raw(fmt::format("{}", v));
    w.EndArray();
  }
  w.EndArray();
  return printJSON(w);
}

int transcribe(const std::string& path, const std::string& models) {
  auto segs = asr::TranscribeProgress(base::Context::Background(), path, models,
                                      [](int done, int total, const std::string& text) {
                                        std::fprintf(stderr, "%d/%d %s\n", done, total, text.c_str());
                                      });
  if (!segs) return fail(segs.error());
  base::JsonWriter w;
  w.BeginObject().Key("segments").BeginArray();
  for (const auto& s : *segs) {
    w.BeginObject();
    w.Key("start").Double(asr::seconds(s.Start));
    w.Key("end").Double(asr::seconds(s.End));
    w.Key("text").String(s.Text);
    if (s.Speaker) w.Key("speaker").Int(*s.Speaker);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return printJSON(w);
}

}  // namespace

int main(int argc, char** argv) {
  std::string models = defaultModelsDir();
  std::string file;
  bool mel = false;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--models" && i + 1 < argc) {
      models = argv[++i];
    } else if (a == "--mel") {
      mel = true;
    } else if (a == "-h" || a == "--help") {
      std::fputs(usage, stdout);
      return 0;
    } else if (!a.starts_with("-") && file.empty()) {
      file = a;
    } else {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  if (file.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }
  return mel ? printMel(file) : transcribe(file, models);
}

// The sidecar files under out/: what diarization and recognition found, for
// other tools to read.
#include "asr/wav.h"
#include "base/json_writer.h"
#include "transcript/process.h"

namespace transcript {

// Turn times are written as the diarizer's seconds, unconverted, and every turn carries its
// speaker number.
base::Result<std::string> encodeTurns(const std::vector<diarize::Turn>& turns) {
  base::JsonWriter w;
  w.BeginObject().Key("turns").BeginArray();
  for (const auto& t : turns) {
    w.BeginObject();
    w.Key("start").Double(t.Start);
    w.Key("end").Double(t.End);
    w.Key("speaker").Int(t.Speaker);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Finish();
}

base::Result<std::string> encodeSegments(const std::vector<asr::Segment>& segs) {
  base::JsonWriter w;
  w.BeginObject().Key("segments").BeginArray();
  for (const auto& s : segs) {
    w.BeginObject();
    // Segment times are converted from nanoseconds to seconds.
    w.Key("start").Double(asr::seconds(s.Start));
    w.Key("end").Double(asr::seconds(s.End));
    w.Key("text").String(s.Text);
    // A segment without a speaker, as every microphone segment is after recognizeMe, leaves the
    // key out.
    if (s.Speaker) w.Key("speaker").Int(*s.Speaker);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Finish();
}

}  // namespace transcript

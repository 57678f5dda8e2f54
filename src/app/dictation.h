// Dictation as the program runs it: the service over the PulseAudio
// microphone, the shared recogniser, the X11 key tap, clipboard and paste,
// and the configured cue sounds.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "dictation/desktop.h"
#include "dictation/key_feed.h"
#include "dictation/service.h"
#include "handler/collaborators.h"

namespace app {

// Builds dictation from the whole configuration and starts it in the
// background: the key tap, the service and a warm-up of the recogniser.
// Without a recognition model folder it logs why, starts nothing and
// returns null. Otherwise returns the feed through which the desktop's own
// key bindings (rechevik-key) hand in the key; it works beside the X11 key
// tap, and alone when the key cannot be listened to (no X display, a
// Wayland session, another program holding the key), which is logged once.
// Sets dictationCancel when the service started. micChoice, asked at every
// capture unless RECH_MIC is set, names the microphone chosen on the page
// (empty: the default source).
std::shared_ptr<dictation::KeyFeed> startDictation(const config::Config& cfg,
                                                   std::function<std::string()> micChoice = nullptr);

// The latest dictated texts and what became of them (the latest first, at
// most 20), kept in memory for the page: where the text cannot be pasted,
// this is where the user finds it. Any thread.
std::vector<handler::DictatedText> recentDictations();

// True while dictation records the microphone (a held key, or hands-free
// dictation between its start and its end). Any thread.
bool dictationListening();

// How dictated text reaches a window in this session.
enum class InsertPath {
  kX11,      // the X server's clipboard and XTest
  kWlroots,  // a Wayland compositor's data-control and virtual keyboard
  kGnome,    // mutter's RemoteDesktop session on the session bus
  kNone,     // no desktop, or a Wayland compositor with neither: the text
             // is only kept
};
// The session's path, found once per process: X11 outside Wayland when
// $DISPLAY is set; in a Wayland session wlroots when the compositor lets
// programs write the clipboard, else GNOME when the session bus has
// mutter's RemoteDesktop; else none.
InsertPath sessionInsertPath();
// "x11", "wlroots", "gnome", "none".
const char* insertPathName(InsertPath path);

// Where dictated text goes: the X11 desktop of $DISPLAY, or, in a Wayland
// session ($WAYLAND_DISPLAY set, XWayland's $DISPLAY or not), the
// compositor's virtual keyboard — its clipboard only when it lacks the
// protocols for writing the clipboard or typing the paste chord. Logs the
// Wayland choice once.
std::shared_ptr<dictation::Desktop> sessionDesktop(const config::Config& cfg);

// Recognition through the shared engine of modelDir: the segments' texts
// joined by single spaces.
dictation::Transcriber newTranscriber(std::string modelDir);

// The phrase-cutting recorder over the voice detector in the models folder
// (silero_vad.onnx); when the detector cannot be opened, the fallback that
// recognises the whole run at the stop.
dictation::ChunkRecorder newAutoDictationChunkRecorder(const config::Config& cfg);

// The push-to-talk recorder over the PulseAudio microphone.
dictation::pcmResult recordMic(const base::Context& ctx, const std::string& micOverride);

}  // namespace app

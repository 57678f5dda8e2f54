// A file made elsewhere turned into the tracks and manifest of a meeting.
//
// The tracks are written as the file decodes (media/decode.h), with the
// formats a recorded meeting has: them.wav 16 kHz 32-bit float mono,
// me.wav 16 kHz 16-bit mono. The manifest is the one a capture session
// writes, its times taken from the decoded audio, plus human_name.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "journal/manifest.h"
#include "media/decode.h"

namespace media {

// kMixed: every channel into them.wav, no me.wav (every voice of the file
// is a remote speaker). kSplit: a stereo file's left channel is me.wav, its
// right them.wav, as call recorders write the two sides.
enum class Layout { kMixed, kSplit };

// kSplit of a file with one channel.
extern const base::Error ErrNotStereo;  // "раздельные стороны (layout=split) нужны из стереофайла"

// Refuses a layout the file cannot give (ErrNotStereo).
base::Error CheckLayout(const Info& info, Layout layout);

// The meeting's human name from the file's name: its last path element
// without the extension, cleaned as every human name is (control
// characters and path separators gone, at most the longest name).
std::string HumanNameFromFile(std::string_view fileName);

// When the recording was made: the file's creation-time tag, else
// `modified` (the file's modification time as its owner knows it).
base::SysTime RecordingTime(const Info& info, base::SysTime modified);

// Decodes the whole file into `dir` (an existing, empty folder) and writes
// its manifest: session_id `name`, started_at `start`, ended_at and
// duration_seconds from the decoded length, tracks in the order me, them,
// human_name `humanName`. A file cut off is kept as far as it decodes and
// its tracks' error says so. On an error the folder holds whatever was
// written so far: the caller removes it.
base::Result<journal::Manifest> WriteMeeting(const base::Context& ctx, Decoder& dec, const std::string& dir,
                                             const std::string& name, base::SysTime start, Layout layout,
                                             std::string_view humanName, const Progress& progress = {});

}  // namespace media

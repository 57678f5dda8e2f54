// Merging the two sides of a call into one conversation.
//
// A two-track recording hears most speech twice: remote voices come back
// through the microphone (echo), diarization may split one remote utterance
// over two speakers (crosstalk duplicates), and the recogniser invents stock
// phrases on silence or music (hallucinations). stitch removes all three,
// labels the speakers, interleaves both sides in time, joins consecutive
// lines of one speaker and renders the Markdown transcript. Nothing here
// fails: unreadable tracks only disable the level test.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asr/segment.h"
#include "asr/wav.h"
#include "asr/wav_reader.h"
#include "transcript/markdown.h"

namespace transcript {

inline constexpr char meLabel[] = "Я";
inline constexpr char themAllLabel[] = "Собеседники";

// Thresholds of the cleaning steps.
inline constexpr double echoDiff = -18;            // dB, microphone against the remote track
inline constexpr double echoCover = 0.5;           // share of local words heard remotely
inline constexpr double crosstalkCover = 0.6;      // share of words one remote line repeats
inline constexpr double overlapShare = 0.5;        // of the shorter (or local) segment
inline constexpr double minOverlapDuration = 0.01;  // s, floor of ratio denominators
inline constexpr int levelWindowDivisor = 20;      // at least rate/20 samples (50 ms) per level

// The merged conversation of a meeting folder for the recognised segments
// of both sides (them possibly with speakers, me without): cleaned, in time
// order, consecutive lines of one speaker joined unless a pause parts them.
std::vector<replica> mergeSides(const std::string& folder, const std::vector<asr::Segment>& them,
                                const std::vector<asr::Segment>& me);

// The Markdown transcript of those rows, titled with the folder's name and
// with the folder's notes woven in.
std::string stitch(const std::string& folder, const std::vector<asr::Segment>& them,
                   const std::vector<asr::Segment>& me);

// The last element of a slash-separated path, trailing slashes ignored.
std::string baseName(std::string_view path);

// Remote segments that repeat an overlapping segment of another speaker
// are dropped, keeping the longer text; returned sorted by start.
std::vector<asr::Segment> dropCrosstalk(const std::vector<asr::Segment>& segs);
bool sameSpeaker(const asr::Segment& a, const asr::Segment& b);
// Seconds of the intersection of the two time ranges, 0 when disjoint.
double overlapSeg(const asr::Segment& a, const asr::Segment& b);

// Labels remote segments: "Собеседник N" (N the 1-based rank of the speaker
// number) when there are several speakers, "Собеседники" otherwise.
class themLabeler {
 public:
  explicit themLabeler(const std::vector<asr::Segment>& them);
  std::string operator()(const asr::Segment& seg) const;
  // The number the label shows, when it shows one.
  std::optional<int> number(const asr::Segment& seg) const;

 private:
  std::vector<int> speakers_;  // distinct, ascending
};

// A track for the level test: samples in memory (borrowed from the
// caller), or a file read a window at a time. An unreadable track has no
// samples.
class levelTrack {
 public:
  levelTrack() = default;
  levelTrack(const asr::WavData& inMemory);  // NOLINT: tests pass WavData
  explicit levelTrack(asr::WavReader file);
  // rmsDB over the range.
  double level(std::chrono::nanoseconds start, std::chrono::nanoseconds end) const;

 private:
  std::span<const float> pcm_;
  std::optional<asr::WavReader> file_;
  int rate_ = 1;
};

// The track at path for the level test; only its header is read now.
levelTrack openTrack(const std::string& path);

// The text to show for a recognised segment: trimmed, hallucinations
// removed; "" when nothing with a letter or digit remains.
std::string prepare(std::string_view raw);
std::string dropHallucinations(std::string_view text);

// Whether a local segment (with its prepared text) is the remote side heard
// through the microphone: it overlaps remote speech for more than half its
// length and either repeats its words or is far quieter than the remote
// track over the same range.
bool isEcho(const asr::Segment& seg, const std::string& text, const std::vector<asr::Segment>& them,
            const levelTrack& me, const levelTrack& themTrack);

// Share of text's words longer than three letters whose first five letters
// occur in joint (case folded); 0 without such words.
double wordCover(std::string_view text, std::string_view joint);
std::string prefix5(std::string_view word);
// Level of the range in dB; 0 without samples, -99 for less than 50 ms of
// audio or pure silence.
double rmsDB(const asr::PCM& pcm, int rate, std::chrono::nanoseconds start, std::chrono::nanoseconds end);

// Joins consecutive replicas of one speaker that follow each other with
// less than asr::rowPause between them.
std::vector<replica> mergeReplicas(const std::vector<replica>& rows);

// Lower case for the letters the word patterns look at (Latin and Cyrillic);
// every other character is kept as it is.
std::string foldCase(std::string_view s);
// Number of code points; an invalid byte counts as one.
size_t runeCount(std::string_view s);

}  // namespace transcript

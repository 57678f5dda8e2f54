/*
 * Gives each turn of a speaker with under five seconds of speech in total to the nearest major
 * speaker, and renumbers speakers by first appearance.
 */
#include <cmath>
#include <map>
#include <unordered_map>

#include "diarize/diarize.h"

namespace diarize {
namespace {

// Speech a speaker needs in total to keep their own label.
constexpr double majorSeconds = 5.0;

}  // namespace

std::vector<Turn> MergeMinor(const std::vector<Turn>& turns) {
  if (turns.size() < 2) return turns;

  std::map<int, double> spoken;
  for (const Turn& t : turns) spoken[t.Speaker] += t.End - t.Start;
  size_t majors = 0;
  for (const auto& [speaker, secs] : spoken) {
    if (secs >= majorSeconds) majors++;
  }
  // With no major speaker there is no one to merge into; with every speaker major nothing changes.
  if (majors == 0 || majors == spoken.size()) return turns;

  std::vector<const Turn*> majorTurns;
  for (const Turn& t : turns) {
    if (spoken[t.Speaker] >= majorSeconds) majorTurns.push_back(&t);
  }

  std::vector<Turn> out;
  out.reserve(turns.size());
  for (const Turn& t : turns) {
    Turn u = t;
    if (spoken[t.Speaker] < majorSeconds) {
      const Turn* best = nullptr;
      double bestDist = 0;
      for (const Turn* o : majorTurns) {
        // The gap between the two turns, measured at either end; ties go to the lower speaker. For
        // example, minor 10–11 s and major 12–14 s give min(4, 1) = 1.
        double d = std::min(std::fabs(t.Start - o->End), std::fabs(t.End - o->Start));
        if (!best || d < bestDist || (d == bestDist && o->Speaker < best->Speaker)) {
          best = o;
          bestDist = d;
        }
      }
      u.Speaker = best->Speaker;
    }
    out.push_back(u);
  }
  return out;
}

std::vector<Turn> Renumber(const std::vector<Turn>& turns) {
  std::unordered_map<int, int> numbers;
  std::vector<Turn> out = turns;
  for (Turn& t : out) {
    // An existing speaker keeps its number; a new one gets the current map size, so 7, 3, 7 become
    // 0, 1, 0.
    auto [it, added] = numbers.try_emplace(t.Speaker, static_cast<int>(numbers.size()));
    t.Speaker = it->second;
  }
  return out;
}

}  // namespace diarize

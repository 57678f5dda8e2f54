/*
 * Keeps each window's result as one JSON file named by its index: Store writes it with the models
 * key, window place, sample count and sample digest, and Find returns it only when all of these
 * match the request, treating any read, parse or type failure as a miss.
 */
#include "diarize/window_cache.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "asr/chunk_cache.h"
#include "base/files.h"

namespace diarize {

// Six zero-padded digits: index 42 gives "000042.json".
std::string WindowCache::entryName(int index) { return fmt::format("{:06}.json", index); }

std::optional<WindowResult> WindowCache::Find(const WindowSpan& w, std::span<const float> samples,
                                              bool embeddings) const {
  auto body = base::ReadFileBelow(top_, rel_ + "/" + entryName(w.index), {.limit = 1 << 22});
  if (!body) return std::nullopt;
  // Parsed without exceptions; bad JSON yields a discarded value, which fails the object check.
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    // An entry stored with embeddings also serves a request without them; the sample digest is
    // compared last.
    if (j.at("model").get<std::string>() != key_ || j.at("index").get<int>() != w.index ||
        j.at("start").get<uint64_t>() != w.start || j.at("size").get<uint64_t>() != samples.size() ||
        (embeddings && !j.at("embeddings").get<bool>()) || j.at("sum").get<std::string>() != asr::SampleSum(samples)) {
      return std::nullopt;
    }
    WindowResult r;
    r.frames = j.at("frames").get<int>();
    const std::string active = j.at("active").get<std::string>();
    // Flags must fill whole frames: with 100 frames, 300 flags pass and 250 miss; max(frames, 1)
    // avoids dividing by zero.
    if (r.frames < 0 || active.size() % size_t(std::max(r.frames, 1)) != 0) return std::nullopt;
    for (char c : active) {
      if (c != '0' && c != '1') return std::nullopt;
      r.active.push_back(c == '1');
    }
    if (embeddings) {
      // Stored vectors are read only when requested.
      for (const auto& e : j.at("vectors")) {
        LocalEmbedding le;
        le.speaker = e.at("speaker").get<int>();
        le.vector = e.at("vector").get<std::vector<float>>();
        r.embeddings.push_back(std::move(le));
      }
    }
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

base::Error WindowCache::Store(const WindowSpan& w, std::span<const float> samples, bool embeddings,
                               const WindowResult& r) const {
  std::string active;
  active.reserve(r.active.size());
  // Each per-frame flag is kept as one '0' or '1' character.
  for (uint8_t a : r.active) active += a ? '1' : '0';
  nlohmann::json vectors = nlohmann::json::array();
  for (const LocalEmbedding& e : r.embeddings) vectors.push_back({{"speaker", e.speaker}, {"vector", e.vector}});
  nlohmann::json j = {{"model", key_},        {"index", w.index},       {"start", w.start},
                      {"size", samples.size()}, {"sum", asr::SampleSum(samples)}, {"embeddings", embeddings},
                      {"frames", r.frames},   {"active", active},       {"vectors", vectors}};
  auto dir = base::MakeDirBelow(top_, rel_, 0755);
  if (!dir) return dir.error();
  return base::ReplaceFileAt(dir->get(), base::JoinPath({top_, rel_}), entryName(w.index), j.dump());
}

}  // namespace diarize

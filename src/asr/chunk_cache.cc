/*
 * Computes identity digests and keeps per-chunk recognition results as JSON files. ModelKey hashes
 * the name, size and modification time of the four model files. SampleSum hashes the raw bytes of
 * the float samples. Store writes the segments together with the model key, start, sample count
 * and sample digest. Find accepts an entry only when all four of those fields match the caller's.
 */
#include "asr/chunk_cache.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "asr/engine.h"
#include "base/files.h"

namespace asr {

namespace {

std::string hex(const unsigned char* d, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; i++) out += fmt::format("{:02x}", d[i]);
  return out;
}

std::string sha256(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return hex(d, sizeof d);
}

}  // namespace

base::Result<std::string> ModelKey(const std::string& dir) {
  std::string id;
  for (const char* f : {encoderFile, decoderFile, jointFile, vocabFile}) {
    std::string p = dir + "/" + f;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return base::Errorf("модель {}: {}", f, base::PathError("stat", p, errno));
    // The nanoseconds are zero-padded to nine digits, so 5 ns prints as ".000000005" and stays
    // distinct from 50 ns. A file missing or failing stat makes the whole key fail.
    id += fmt::format("{}\n{}\n{}.{:09}\n", f, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  return sha256(id);
}

std::string Digest(std::string_view bytes) { return sha256(bytes); }

std::string SampleSum(std::span<const float> pcm) {
  return sha256(std::string_view(reinterpret_cast<const char*>(pcm.data()), pcm.size_bytes()));
}

// Names are zero-padded to five digits: index 7 gives "00007.json". Larger indices simply give
// longer names.
std::string ChunkCache::entryName(size_t index) { return fmt::format("{:05}.json", index); }

std::optional<std::vector<Segment>> ChunkCache::Find(size_t index, size_t start, std::span<const float> pcm) const {
  // Reads at most 1 MiB. A missing, unreadable or oversized file counts as a miss.
  auto body = base::ReadFile(base::JoinPath({dir_, entryName(index)}), {.limit = 1 << 20});
  if (!body) return std::nullopt;
  // Parsing does not throw: invalid JSON yields a discarded value, which fails is_object and
  // becomes a miss.
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    // Because of short-circuiting, the sample digest is computed only after the model key, start
    // and size have matched.
    if (j.at("model").get<std::string>() != key_ || j.at("start").get<uint64_t>() != start ||
        j.at("size").get<uint64_t>() != pcm.size() || j.at("sum").get<std::string>() != SampleSum(pcm)) {
      return std::nullopt;
    }
    std::vector<Segment> segs;
    for (const auto& s : j.at("segments")) {
      Segment seg;
      // Each segment is stored as [start_ns, end_ns, text], with times relative to the chunk.
      seg.Start = std::chrono::nanoseconds(s.at(0).get<int64_t>());
      seg.End = std::chrono::nanoseconds(s.at(1).get<int64_t>());
      seg.Text = s.at(2).get<std::string>();
      segs.push_back(std::move(seg));
    }
    return segs;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

base::Error ChunkCache::Store(size_t index, size_t start, std::span<const float> pcm,
                              const std::vector<Segment>& segs) const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : segs) list.push_back({int64_t(s.Start.count()), int64_t(s.End.count()), s.Text});
  nlohmann::json j = {
      {"model", key_}, {"start", start}, {"size", pcm.size()}, {"sum", SampleSum(pcm)}, {"segments", list}};
  std::string body;
  try {
    // dump throws on text that is not valid UTF-8, which is caught here.
    body = j.dump();
  } catch (const nlohmann::json::exception& e) {
    // Text that is not UTF-8 is not kept: the chunk is recognised again.
    return base::Errorf("кэш распознавания: {}", e.what());
  }
  // The folder is created on each store, so the cache directory need not exist beforehand.
  if (auto e = base::MkdirAll(dir_, 0755)) return e;
  return base::ReplaceFile(base::JoinPath({dir_, entryName(index)}), body);
}

}  // namespace asr

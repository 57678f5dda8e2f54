/*
 * Keeps a catalog of model files as a JSON document built into the program and turns such a
 * document into a Catalog. ParseCatalog is where every check happens: it refuses any entry whose
 * path could leave the models folder or whose digest is not 64 hex digits. ReadCatalogFile only
 * runs that check on text from disk and returns the text itself, so the document is parsed again
 * wherever it is used.
 */
#include "models/catalog.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/files.h"

namespace models {

namespace {

// Every entry needs all six keys, a path that SafeRelativePath accepts and a 64-digit digest, or
// the whole built-in catalog fails to parse.
constexpr std::string_view kCatalog = R"json({
  "prefer": "url",
  "models": [
    {"id": "gigaam_encoder", "name": "GigaAM encoder", "file": "v3_e2e_rnnt_encoder.onnx", "size_mb": 844,
     "sha256": "cd60b3764a832e8560ae6d3ad0b10adc1a42ffae412b9476f25620aae4f4a508",
     "url": "https://huggingface.co/istupakov/gigaam-v3-onnx/resolve/main/v3_e2e_rnnt_encoder.onnx"},
    {"id": "gigaam_decoder", "name": "GigaAM decoder", "file": "v3_e2e_rnnt_decoder.onnx", "size_mb": 4,
     "sha256": "7b0a16d67fd2cb37061decc93c69e364a9ab27afee3c57495d55b1c974cf7231",
     "url": "https://huggingface.co/istupakov/gigaam-v3-onnx/resolve/main/v3_e2e_rnnt_decoder.onnx"},
    {"id": "gigaam_joint", "name": "GigaAM joint", "file": "v3_e2e_rnnt_joint.onnx", "size_mb": 3,
     "sha256": "602ff7017a93311aad34df1437c8d7f49911353c13d6eae7a6ee7b041339465c",
     "url": "https://huggingface.co/istupakov/gigaam-v3-onnx/resolve/main/v3_e2e_rnnt_joint.onnx"},
    {"id": "gigaam_vocab", "name": "GigaAM vocab", "file": "v3_e2e_rnnt_vocab.txt", "size_mb": 0,
     "sha256": "39abae20e692998290c574e606f11a9edef2902a1995463fcff63d1490cf22b7",
     "url": "https://huggingface.co/istupakov/gigaam-v3-onnx/resolve/main/v3_e2e_rnnt_vocab.txt"},
    {"id": "silero", "name": "Silero", "file": "silero_vad.onnx", "size_mb": 1,
     "sha256": "9e2449e1087496d8d4caba907f23e0bd3f78d91fa552479bb9c23ac09cbb1fd6",
     "url": "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx"},
    {"id": "campplus", "name": "CAM++", "file": "3dspeaker_campplus.onnx", "size_mb": 27,
     "sha256": "aa3cfc16963a10586a9393f5035d6d6b57e98d358b347f80c2a30bf4f00ceba2",
     "url": "https://github.com/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx"},
    {"id": "pyannote", "name": "pyannote", "file": "sherpa-onnx-pyannote-segmentation-3-0/model.onnx", "size_mb": 6,
     "sha256": "220ad67ca923bef2fa91f2390c786097bf305bceb5e261d4af67b38e938e1079",
     "url": "https://huggingface.co/csukuangfj/sherpa-onnx-pyannote-segmentation-3-0/resolve/main/model.onnx"}
  ]
})json";

// A leading '/' fails at once; then every '/'-separated element must be non-empty, not "." or
// "..", and free of NUL. "a/b.onnx" passes, while "a//b", "a/" and "../x" fail.
bool SafeRelativePath(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  size_t start = 0;
  // The <= lets the last element, after the final slash or the whole string when there is none, be
  // checked too; start then becomes size()+1 and the loop ends.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (part.find('\0') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

bool HexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string_view BuiltinCatalogJSON() { return kCatalog; }

// The first bad entry fails the whole document, so a catalog is used entirely or not at all. A
// missing key or a value of the wrong type throws inside nlohmann::json and comes back through the
// catch; only "prefer" is optional.
base::Result<Catalog> ParseCatalog(std::string_view json) {
  Catalog cat;
  try {
    auto doc = nlohmann::json::parse(json);
    if (doc.contains("prefer")) cat.prefer = doc.at("prefer").get<std::string>();
    for (const auto& m : doc.at("models")) {
      Entry e;
      e.id = m.at("id").get<std::string>();
      e.name = m.at("name").get<std::string>();
      e.file = m.at("file").get<std::string>();
      e.sizeMB = m.at("size_mb").get<int64_t>();
      e.sha256 = m.at("sha256").get<std::string>();
      e.url = m.at("url").get<std::string>();
      if (!SafeRelativePath(e.file)) {
        return base::Errorf("каталог: недопустимый путь файла {}", e.file);
      }
      if (!HexDigest(e.sha256)) {
        return base::Errorf("каталог: неверный sha256 у {}", e.id);
      }
      cat.models.push_back(std::move(e));
    }
  } catch (const nlohmann::json::exception& ex) {
    return base::Errorf("каталог: {}", ex.what());
  }
  return cat;
}

base::Result<std::string> ReadCatalogFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Errorf("каталог: не читается {}", path);
  TRY(ParseCatalog(*text));
  return std::move(*text);
}

std::string MirrorURL(std::string_view mirrorBase, const Entry& e) {
  while (!mirrorBase.empty() && mirrorBase.back() == '/') mirrorBase.remove_suffix(1);
  if (mirrorBase.empty()) return "";
  return std::string(mirrorBase) + "/models/" + e.file;
}

}  // namespace models

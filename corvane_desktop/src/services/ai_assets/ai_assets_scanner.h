#pragma once
// AiAssetsScanner: finds the folders where AI tools on this machine keep what
// is worth protecting (agent transcripts, model caches, experiment runs),
// measures each, and reports one candidate per known kind of folder, found
// or not, always ten, in a fixed order. Nothing is opened or stored: the
// scan only lists folders. The user's folders come from the folder module
// (platform/paths.h: profile, roaming and local application data).
//
// Bounded: a folder's size counts at most its first 1,000 regular files (in
// listing order, links not followed), its item count one level only.
// Problems with folders end in smaller numbers, never errors; their causes
// go to standard error as "AiAssetsScanner: ..." lines.
//
// Stateless; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json_reading.h"

namespace corvane {

struct AiAssetCandidate {
  std::string id;         // 16 hexadecimal characters, stable
  std::string assetType;  // "ai_agent_transcript", "ai_model", "ai_experiment"
  std::string provider;
  std::string name;
  std::optional<std::string> sourcePath;
  std::int64_t sizeBytes = 0;
  std::int64_t itemCount = 0;
  bool detected = false;

  // {"id", "asset_type", "provider", "name", "source_path", "size_bytes",
  // "item_count"} and "detected" when asked.
  Json toJson(bool withDetected) const;
};

class AiAssetsScanner {
 public:
  static std::vector<AiAssetCandidate> scanAll();

  // Exposed for tests: the bounded size and the one-level count.
  static constexpr int kMaxSizedFiles = 1000;
  static std::int64_t computeFolderSize(const std::string& path);
  static std::int64_t countItems(const std::string& path);
  // The first 16 hexadecimal characters of SHA-256("<type>|<provider>|<third>").
  static std::string stableId(const std::string& assetType, const std::string& provider, const std::string& third);
};

}  // namespace corvane

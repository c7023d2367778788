/*
 * Looks for a fixed set of tool folders and reports each as a candidate with an id, a size and an
 * item count. scanAll sends eight fixed paths through probe and two folder names through
 * probeExperiments, which searches the projects under four roots in the profile. Both take id,
 * size and count from the public static functions, so the tests exercise the same code as the
 * scan. File system calls report through error codes: a missing folder leaves detected false, and
 * a listing that breaks off keeps the total reached so far.
 */
#include "services/ai_assets/ai_assets_scanner.h"

#include <filesystem>
#include <iostream>

#include "common/visible_text.h"
#include "hashing/content_hasher.h"
#include "platform/paths.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

using OptPath = std::optional<fs::path>;

// A missing base passes through as nullopt, so scanAll can build its paths without first testing
// whether the profile was found.
OptPath join(const OptPath& base, std::initializer_list<const char*> parts) {
  if (!base) return std::nullopt;
  fs::path p = *base;
  for (const char* part : parts) p /= part;
  return p;
}

// The second test follows links, so a link to a folder is accepted too. A missing path gives
// false.
bool isDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec)) || (fs::is_directory(p, ec) && !ec);
}

AiAssetCandidate probe(const char* assetType, const char* name, const OptPath& folder, const char* provider) {
  AiAssetCandidate c;
  c.assetType = assetType;
  c.provider = provider;
  c.name = name;
  // Made before the folder is looked at, so the id does not change when the folder appears later.
  // Without a base folder the third part is empty, as in "ai_model|ollama|".
  c.id = AiAssetsScanner::stableId(assetType, provider, folder ? folder->string() : "");
  if (!folder || folder->empty()) return c;
  // Set before the existence check, so an undetected candidate still tells where its folder would
  // be.
  c.sourcePath = folder->string();
  if (!isDirectory(*folder)) return c;
  c.sizeBytes = AiAssetsScanner::computeFolderSize(folder->string());
  c.itemCount = AiAssetsScanner::countItems(folder->string());
  c.detected = true;
  return c;
}

// The order matters: the first root with a match supplies sourcePath in probeExperiments.
std::vector<fs::path> projectRoots() {
  auto home = paths::userProfileDir();
  if (!home) return {};
  return {*home / "Documents", *home / "Projects", *home / "Code", *home / "dev"};
}

AiAssetCandidate probeExperiments(const char* folderName, const char* name, const char* provider) {
  AiAssetCandidate c;
  c.assetType = "ai_experiment";
  c.provider = provider;
  c.name = name;
  // Uses the folder name instead of a path, because one candidate may cover several projects.
  c.id = AiAssetsScanner::stableId(c.assetType, provider, folderName);
  for (const fs::path& root : projectRoots()) {
    if (!isDirectory(root)) continue;
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code typeEc;
      // is_directory follows links, so linked projects need the second test to be left out.
      if (!it->is_directory(typeEc) || it->is_symlink(typeEc)) continue;
      // For the root Code and its entry proj2 this is Code/proj2/mlruns; nothing deeper is tried.
      const fs::path candidate = it->path() / folderName;
      if (!isDirectory(candidate)) continue;
      // Only the first match is kept as the path, while size and count below add up all matches.
      if (!c.sourcePath) c.sourcePath = candidate.string();
      // The file limit applies to each matching folder, so two matches can cover up to 2,000
      // files.
      c.sizeBytes += AiAssetsScanner::computeFolderSize(candidate.string());
      c.itemCount += AiAssetsScanner::countItems(candidate.string());
      c.detected = true;
    }
    if (ec)
      std::cerr << "AiAssetsScanner: experiment scan failed for " << oneLineText(root.string()) << ": "
                << oneLineText(ec.message()) << std::endl;
  }
  return c;
}

}  // namespace

// An unset path is written as null, so the key is present either way.
Json AiAssetCandidate::toJson(bool withDetected) const {
  Json out = {{"id", id},          {"asset_type", assetType},
              {"provider", provider}, {"name", name},
              {"source_path", sourcePath ? Json(*sourcePath) : Json(nullptr)},
              {"size_bytes", sizeBytes}, {"item_count", itemCount}};
  if (withDetected) out["detected"] = detected;
  return out;
}

std::string AiAssetsScanner::stableId(const std::string& assetType, const std::string& provider, const std::string& third) {
  // The separators keep the parts distinct: "ab" with "c" and "a" with "bc" give different texts.
  const std::string text = assetType + "|" + provider + "|" + third;
  return hashChunk(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())).substr(0, 16);
}

std::int64_t AiAssetsScanner::computeFolderSize(const std::string& path) {
  std::int64_t total = 0;
  std::error_code ec;
  if (!fs::exists(path, ec)) return 0;
  int counted = 0;
  // With these options a subfolder that cannot be opened sets ec and ends the walk, leaving a
  // partial total.
  fs::recursive_directory_iterator it(path, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Separate from ec, which the loop tests, so one bad entry does not end the walk.
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc) || it->is_symlink(fileEc)) continue;
    const auto size = it->file_size(fileEc);
    if (fileEc) continue;  // unreadable length: skipped, not counted
    total += static_cast<std::int64_t>(size);
    // Counted after adding, so the 1,000th file is included; skipped entries do not use up the
    // limit.
    if (++counted >= kMaxSizedFiles) break;
  }
  if (ec)
    std::cerr << "AiAssetsScanner: size scan failed for " << oneLineText(path) << ": " << oneLineText(ec.message())
              << std::endl;
  return total;
}

// Files, folders and links each count as one, and no upper limit applies here.
std::int64_t AiAssetsScanner::countItems(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return 0;
  std::int64_t count = 0;
  fs::directory_iterator it(path, ec), end;
  for (; !ec && it != end; it.increment(ec)) ++count;
  if (ec)
    std::cerr << "AiAssetsScanner: count failed for " << oneLineText(path) << ": " << oneLineText(ec.message())
              << std::endl;
  return count;
}

std::vector<AiAssetCandidate> AiAssetsScanner::scanAll() {
  const OptPath home = paths::userProfileDir();
  const OptPath appData = paths::roamingAppDataDir();
  const OptPath localAppData = paths::localAppDataDir();
  // Each probe adds one entry, found or not, so positions are fixed; the tests read entries by
  // index.
  std::vector<AiAssetCandidate> out;
  out.push_back(probe("ai_agent_transcript", "Claude Code transcripts", join(home, {".claude", "projects"}), "claude_code"));
  out.push_back(probe("ai_agent_transcript", "Cursor history", join(home, {".cursor"}), "cursor"));
  out.push_back(probe("ai_agent_transcript", "Codeium / Windsurf history", join(localAppData, {"codeium", "windsurf"}), "codeium"));
  out.push_back(probe("ai_agent_transcript", "Codex CLI history", join(home, {".codex"}), "codex"));
  out.push_back(probe("ai_agent_transcript", "VS Code globalStorage", join(appData, {"Code", "User", "globalStorage"}), "vscode"));
  out.push_back(probe("ai_model", "HuggingFace model cache", join(home, {".cache", "huggingface", "hub"}), "huggingface"));
  out.push_back(probe("ai_model", "Ollama models", join(home, {".ollama", "models"}), "ollama"));
  out.push_back(probe("ai_model", "LM Studio models", join(home, {".cache", "lm-studio", "models"}), "lm_studio"));
  out.push_back(probeExperiments("mlruns", "MLflow experiment runs", "mlflow"));
  out.push_back(probeExperiments("wandb", "Weights & Biases runs", "wandb"));
  return out;
}

}  // namespace corvane

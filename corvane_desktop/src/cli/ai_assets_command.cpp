// `corvane ai-assets` (alias `ai`): the dispatch and the local sub-commands
// scan, list and status, which only look at this machine's folders.

#include <iostream>

#include "cli/ai_assets_cli.h"
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "common/visible_text.h"
#include "services/ai_assets/ai_assets_scanner.h"
#include "services/ai_assets/ai_connection_service.h"

namespace corvane {

namespace {

// Runs the scan once and uses the result for both output forms. Each true `detected` flag adds 1
// to the count. Finding nothing is a normal result, so every path returns 0.
int scan(CliContext& ctx) {
  const auto candidates = AiAssetsScanner::scanAll();
  std::int64_t detected = 0;
  for (const auto& c : candidates) detected += c.detected;
  if (ctx.json()) {
    Json list = Json::array();
    // Undetected sources stay in this list, so `true` keeps the `detected` field that tells them
    // apart. `list` passes `false`, as its entries are all detected.
    for (const auto& c : candidates) list.push_back(c.toJson(true));
    output(ctx, Json{{"scanned", candidates.size()}, {"detected", detected}, {"candidates", list}});
    return 0;
  }
  auto& out = ctx.out();
  out << "Scanned " << candidates.size() << " known AI sources — " << detected << " detected on this machine.\n\n";
  if (detected == 0) {
    out << "No local AI assets found. (You can still connect cloud vector DBs and AI workspace accounts via the "
           "customer portal.)\n";
    return 0;
  }
  out << padRight("Provider", 15) << " " << padRight("Type", 20) << " " << padRight("Items", 8) << " "
      << padRight("Size", 12) << " Path\n";
  std::string rule;
  // Appended piece by piece because "─" takes several bytes in UTF-8, so the fill constructor of
  // std::string, which repeats a single char, cannot build it.
  for (int i = 0; i < 100; ++i) rule += "─";
  out << rule << "\n";
  for (const auto& c : candidates) {
    if (!c.detected) continue;
    // The widths 15, 20, 8 and 12 must match the header above or the columns drift apart. The path
    // goes last, unpadded, since its length varies.
    out << padRight(c.provider, 15) << " " << padRight(c.assetType, 20) << " "
        << padRight(std::to_string(c.itemCount), 8) << " " << padRight(formatBytes(c.sizeBytes), 12) << " "
        << oneLineText(c.sourcePath.value_or("")) << "\n";
  }
  return 0;
}

// Keeps the detected candidates that pass both filters; an absent option filters nothing. Matching
// is exact and case-sensitive, so a mistyped provider yields an empty list and exit status 0, not
// an error.
int list(CliContext& ctx, const CliArgs& args) {
  // `args` still has the sub-command word at index 0, so the search starts at 1.
  const auto type = aiOption(args, "--type", 1);
  const auto provider = aiOption(args, "--provider", 1);
  std::vector<AiAssetCandidate> kept;
  for (const auto& c : AiAssetsScanner::scanAll()) {
    if (!c.detected) continue;
    if (type && c.assetType != *type) continue;
    if (provider && c.provider != *provider) continue;
    kept.push_back(c);
  }
  if (ctx.json()) {
    Json items = Json::array();
    for (const auto& c : kept) items.push_back(c.toJson(false));
    output(ctx, Json{{"count", kept.size()}, {"items", items}});
    return 0;
  }
  auto& out = ctx.out();
  if (kept.empty()) {
    out << "No matching AI assets found.\n";
    return 0;
  }
  for (const auto& c : kept) {
    out << oneLineText(c.name) << "\n"
        << "  Type:     " << oneLineText(c.assetType) << "\n"
        << "  Provider: " << oneLineText(c.provider) << "\n"
        << "  Path:     " << oneLineText(c.sourcePath.value_or("(remote)")) << "\n"
        << "  Size:     " << formatBytes(c.sizeBytes) << "  ·  " << c.itemCount << " items\n\n";
  }
  return 0;
}

// Totals the detected candidates only; with none it reports zeros and still returns 0.
int status(CliContext& ctx) {
  std::int64_t count = 0, total = 0;
  for (const auto& c : AiAssetsScanner::scanAll()) {
    if (!c.detected) continue;
    ++count;
    total += c.sizeBytes;
  }
  if (ctx.json()) {
    output(ctx, Json{{"detected_assets", count}, {"total_size_bytes", total}});
  } else {
    ctx.out() << "Detected:       " << count << " assets, " << formatBytes(total) << "\n";
  }
  return 0;
}

}  // namespace

// The value is taken as it stands, even if it looks like an option: for `--type --provider x`,
// `--type` yields "--provider" and `--provider` yields "x". Writing the bound as `i + 1 < size`
// keeps empty `args` safe, where `size - 1` would wrap around.
std::optional<std::string> aiOption(const CliArgs& args, const std::string& name, std::size_t from) {
  std::optional<std::string> value;
  for (std::size_t i = from; i + 1 < args.size(); ++i)
    if (args[i] == name) value = args[i + 1];
  return value;
}

// Checks presence only: a malformed key is returned unchanged, so callers must still handle a
// parse failure.
std::optional<std::string> storedDeviceKey(CliContext& ctx) {
  const auto& key = ctx.settings().deviceKey;
  if (!key || key->empty()) return std::nullopt;
  return key;
}

// A missing or non-boolean `incomplete` counts as complete. The type test must precede
// `get<bool>()`, which throws on other types.
bool isIncompleteSnapshot(const Json& metadata) {
  if (!metadata.is_object()) return false;
  auto it = metadata.find("incomplete");
  return it != metadata.end() && it->is_boolean() && it->get<bool>();
}

std::string heldVectorsText(const Json& metadata) {
  // Yields nothing for a missing key, a non-integer such as 128.0 or "128", or metadata that is
  // not an object.
  auto count = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = metadata.is_object() ? metadata.find(key) : metadata.end();
    if (it == metadata.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  const auto held = count("vector_count");
  const auto had = count("index_vector_count");
  const std::string heldText = held ? std::to_string(*held) : "an unknown number of";
  if (had) return heldText + " of the " + std::to_string(*had) + " vectors the index had";
  return heldText + " vectors";
}

// Without a token, `cancel` is set to empty, so a command that must stop on a signal has to pass
// its own.
PineconeAdapterOptions aiAdapterOptions(CliContext& ctx, std::optional<CancellationToken> cancel) {
  PineconeAdapterOptions options = pineconeAdapterOptions(ctx.db());
  options.cancel = std::move(cancel);
  return options;
}

// Returns the chosen sub-command's result as its own. The clean-up runs before dispatch, so even
// an unknown sub-command triggers it, but a bare `ai-assets` returns before it.
int aiAssetsCommand(CliContext& ctx, const CliArgs& args) {
  if (args.empty()) {
    errorOut(ctx, "Usage: corvane ai-assets <scan|list|status|connect|backup|snapshots|restore>");
    return 1;
  }
  const std::string& sub = args[0];
  // Drops the sub-command word, so handlers given `rest` can search from `aiOption`'s default
  // index 0.
  const CliArgs rest(args.begin() + 1, args.end());
  // Snapshot files in clear that a killed run of this machine left behind.
  if (const int removed = removeDeadPrivateTempFolders(); removed > 0) {
    // Goes to stderr so that the JSON document on stdout stays parseable.
    std::cerr << "ai-assets: removed " << removed << " temporary snapshot folder" << (removed == 1 ? "" : "s")
              << " left by a run that did not finish" << std::endl;
  }
  if (sub == "scan") return scan(ctx);
  if (sub == "list") return list(ctx, args);
  if (sub == "status") return status(ctx);
  if (sub == "connect") return aiAssetsConnect(ctx, rest);
  if (sub == "connections") return aiAssetsConnections(ctx, rest);
  if (sub == "backup") return aiAssetsBackup(ctx, rest);
  if (sub == "snapshots") return aiAssetsSnapshots(ctx, rest);
  if (sub == "restore") return aiAssetsRestore(ctx, rest);
  errorOut(ctx, "Unknown ai-assets subcommand: " + sub);
  return 1;
}

}  // namespace corvane

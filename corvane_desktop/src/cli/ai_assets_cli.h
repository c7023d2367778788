#pragma once
// What the `ai-assets` sub-commands share: option lookup (pairs of an option
// word and the value after it, at every position but the last, the later
// occurrence winning, a missing value ignored), the stored device key, and
// the Pinecone adapter's settings (control-plane address), and the private
// folder of a command's snapshot file.
//
// Snapshot files hold vectors in clear. The backup and restore commands stop
// on Ctrl+C or SIGTERM between requests (exit status 130), removing their
// folder on the way out; a second signal removes it and exits at once; and
// every ai-assets command first removes the folders that processes of this
// machine which are gone (killed, crashed) left.
// One command per process; one thread.

#include <optional>
#include <string>

#include "ai_adapters/pinecone_adapter.h"
#include "ai_adapters/vector_db_adapter.h"
#include "cli/cli_context.h"
#include "common/bytes.h"

namespace corvane {

std::optional<std::string> aiOption(const CliArgs& args, const std::string& name, std::size_t from = 0);

// The raw setting `device_key` (absent or empty: nothing) and its parsed bytes.
std::optional<std::string> storedDeviceKey(CliContext& ctx);

PineconeAdapterOptions aiAdapterOptions(CliContext& ctx, std::optional<CancellationToken> cancel = std::nullopt);

// A snapshot record's metadata marks it incomplete (the backup wrote fewer
// vectors than the index counted).
bool isIncompleteSnapshot(const Json& metadata);
// What an incomplete snapshot holds: "128 of the 130 vectors the index had",
// or "128 vectors" when the index's count was not recorded.
std::string heldVectorsText(const Json& metadata);

// The exit status of an ai-assets command stopped by Ctrl+C or SIGTERM.
inline constexpr int kAiInterruptedExit = 130;

// A private temporary folder (makePrivateTempFolder) removed on every way out.
class PrivateFolderGuard {
 public:
  PrivateFolderGuard() = default;
  PrivateFolderGuard(const PrivateFolderGuard&) = delete;
  PrivateFolderGuard& operator=(const PrivateFolderGuard&) = delete;
  ~PrivateFolderGuard() { removeNow(); }
  void hold(std::string folder) { folder_ = std::move(folder); }
  const std::string& folder() const { return folder_; }
  void removeNow() {
    removePrivateTempFolder(folder_);
    folder_.clear();
  }

 private:
  std::string folder_;
};

// A failure whose text is "Exception: <message>" (as a plain error prints).
class PlainException : public CorvaneError {
 public:
  explicit PlainException(const std::string& message) : CorvaneError("Exception: " + message, message) {}
};

int aiAssetsConnect(CliContext& ctx, const CliArgs& args);
int aiAssetsConnections(CliContext& ctx, const CliArgs& args);
int aiAssetsBackup(CliContext& ctx, const CliArgs& args);
int aiAssetsSnapshots(CliContext& ctx, const CliArgs& args);
int aiAssetsRestore(CliContext& ctx, const CliArgs& args);

}  // namespace corvane

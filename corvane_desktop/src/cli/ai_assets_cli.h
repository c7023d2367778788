#pragma once
// What the `ai-assets` sub-commands share: option lookup (pairs of an option
// word and the value after it, at every position but the last, the later
// occurrence winning, a missing value ignored), the stored device key, and
// the Pinecone adapter's settings (control-plane address).
// One command per process; one thread.

#include <optional>
#include <string>

#include "ai_adapters/pinecone_adapter.h"
#include "cli/cli_context.h"
#include "common/bytes.h"

namespace corvane {

std::optional<std::string> aiOption(const CliArgs& args, const std::string& name, std::size_t from = 0);

// The raw setting `device_key` (absent or empty: nothing) and its parsed bytes.
std::optional<std::string> storedDeviceKey(CliContext& ctx);

PineconeAdapterOptions aiAdapterOptions(CliContext& ctx);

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

// `config get <key>` shows one of six display keys; `config set <key>
// <value>` stores a settings row as given ("backup-parallelism" is stored
// as backup_parallelism).
#include "cli/cli_output.h"
#include "cli/commands.h"

namespace corvane {

namespace {

std::vector<std::pair<std::string, std::string>> displayKeys(const AppSettings& s) {
  return {{"language", s.language},
          {"encryption_mode", s.encryptionMode},
          {"cdp_enabled", s.cdpEnabled ? "true" : "false"},
          {"cdp_interval", std::to_string(s.cdpIntervalMinutes)},
          {"bandwidth_limit", std::to_string(s.bandwidthLimitMbps)},
          {"theme", s.theme}};
}

}  // namespace

int configCommand(CliContext& ctx, const CliArgs& args) {
  std::ostream& out = ctx.out();
  if (args.size() < 2) {
    out << "Usage: corvane config <get|set> <key> [value]\n";
    return 1;
  }
  if (args[0] == "get") {
    const auto keys = displayKeys(ctx.settings());
    for (const auto& [key, value] : keys) {
      if (key != args[1]) continue;
      if (ctx.json()) {
        output(ctx, Json{{key, value}});
      } else {
        out << key << " = " << value << '\n';
      }
      return 0;
    }
    std::string names;
    for (const auto& [key, value] : keys) names += (names.empty() ? "" : ", ") + key;
    out << "Unknown config key: " << args[1] << '\n' << "Available keys: " << names << '\n';
    return 0;
  }
  if (args[0] == "set" && args.size() >= 3) {
    const std::string key = args[1] == "backup-parallelism" ? "backup_parallelism" : args[1];
    ctx.db().saveSetting(key, args[2]);
    out << "✓ " << key << " = " << args[2] << '\n';
    return 0;
  }
  return 1;
}

}  // namespace corvane

// `config get <key>` shows one setting and `config set <key> <value>` stores
// one, both by the one list of keys in models/config_keys.h: an unknown key,
// a missing value or a value the settings would not read back as given is
// refused, naming what is accepted, with exit code 1; nothing is confirmed
// that is not kept.
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "common/visible_text.h"
#include "models/config_keys.h"

namespace corvane {

namespace {

int unknownKey(CliContext& ctx, const std::string& name) {
  if (ctx.json()) {
    output(ctx, Json{{"error", "Unknown config key: " + name}, {"available_keys", configKeyNames()}});
  } else {
    ctx.out() << "Unknown config key: " << oneLineText(name) << '\n' << "Available keys: " << configKeyNames() << '\n';
  }
  return 1;
}

int refuseValue(CliContext& ctx, const ConfigKey& key, const std::string& message) {
  if (ctx.json()) {
    output(ctx, Json{{"error", message}, {"accepted", key.accepted}});
  } else {
    ctx.out() << "error: " << oneLineText(message) << '\n'
              << "Accepted for " << key.name << ": " << key.accepted << '\n';
  }
  return 1;
}

}  // namespace

int configCommand(CliContext& ctx, const CliArgs& args) {
  std::ostream& out = ctx.out();
  if (args.size() < 2 || (args[0] != "get" && args[0] != "set")) {
    out << "Usage: corvane config <get|set> <key> [value]\n";
    return 1;
  }
  const ConfigKey* key = findConfigKey(args[1]);
  if (!key) return unknownKey(ctx, args[1]);
  if (args[0] == "get") {
    const std::string value = key->shown(ctx.settings(), ctx.db().getSetting(key->settingKey));
    if (ctx.json()) {
      output(ctx, Json{{key->name, value}});
    } else {
      out << key->name << " = " << oneLineText(value) << '\n';
    }
    return 0;
  }
  if (args.size() < 3) return refuseValue(ctx, *key, "No value given for " + std::string(key->name));
  const std::optional<std::string> stored = key->stored(args[2]);
  if (!stored) {
    return refuseValue(ctx, *key, "Invalid value for " + std::string(key->name) + ": " + oneLineText(args[2]));
  }
  ctx.db().saveSetting(key->settingKey, *stored);
  out << "✓ " << key->settingKey << " = " << oneLineText(*stored) << '\n';
  return 0;
}

}  // namespace corvane

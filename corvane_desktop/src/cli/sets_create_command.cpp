// `sets create file <name> --source <p>[,<p>...] [--dest <kind>] ...`:
// a new file backup set with one destination, checked before anything is
// written. Secrets can come from standard input or the environment
// (secret_option.h).
#include <cctype>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>

#include "cli/cli_lookup.h"
#include "cli/cli_options.h"
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "cli/secret_option.h"
#include "common/time_format.h"
#include "common/visible_text.h"
#include "models/store_overlap.h"
#include "services/backup/utf8_text.h"
#include "services/jobs/job_backends.h"

namespace corvane {

namespace {

const std::map<std::string, BackupDestination>& destKinds() {
  static const std::map<std::string, BackupDestination> kinds = {
      {"local", BackupDestination::localPc},         {"local_pc", BackupDestination::localPc},
      {"network", BackupDestination::networkPc},     {"network_pc", BackupDestination::networkPc},
      {"cloud", BackupDestination::cloud},           {"s3", BackupDestination::s3Compatible},
      {"s3-compat", BackupDestination::s3Compatible}, {"s3_compat", BackupDestination::s3Compatible},
      {"s3-compatible", BackupDestination::s3Compatible}, {"azure", BackupDestination::azureBlob},
      {"azure-blob", BackupDestination::azureBlob},  {"azure_blob", BackupDestination::azureBlob}};
  return kinds;
}

// Options that fill the cloud settings, and the key each fills.
const std::map<std::string, std::string>& cloudOptions() {
  static const std::map<std::string, std::string> options = {
      {"--s3-endpoint", "endpoint"},     {"--s3-region", "region"},         {"--s3-bucket", "bucket"},
      {"--s3-access-key", "access_key"}, {"--s3-secret-key", "secret_key"}, {"--s3-prefix", "prefix"},
      {"--azure-account", "account"},    {"--azure-container", "container"}, {"--azure-key", "access_key"},
      {"--azure-prefix", "prefix"},      {"--azure-endpoint", kAzureBlobEndpointKey}};
  return options;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> splitSources(const std::string& value) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (true) {
    const auto comma = value.find(',', start);
    const std::string part = trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!part.empty()) paths.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return paths;
}

struct CreateOptions {
  std::optional<std::string> source;
  std::string dest = "local";
  std::optional<std::string> localPath;
  std::map<std::string, std::string> cloud;  // key -> value, in key order
  std::vector<std::string> cloudOrder;        // keys in the order first given
  std::map<std::string, std::string> setBy;   // key -> the option that set it last
};

constexpr const char* kCreateUsage = "corvane sets create file <name> --source <p>[,<p>...] --dest local --local-path <p>";

// Every option is checked before anything is stored: a value left off or a
// misspelt option is a usage error (cli_options.h), not skipped.
CreateOptions parseOptions(const CliArgs& args, std::size_t from) {
  std::vector<OptionSpec> spec{{"--source"}, {"--dest"}, {"--local-path"}};
  for (const auto& [option, key] : cloudOptions()) spec.push_back({option});
  // The values are read in the order given, so a later occurrence replaces
  // an earlier one and the cloud keys keep the order they were first given.
  ParsedOptions parsed = parseCommandOptions(args, from, spec, kCreateUsage);
  parsed.requireNoPositional();
  CreateOptions o;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::string value = args[++i];
    if (a == "--source") {
      o.source = value;
    } else if (a == "--dest") {
      o.dest = value;
    } else if (a == "--local-path") {
      o.localPath = value;
    } else if (auto it = cloudOptions().find(a); it != cloudOptions().end()) {
      if (!o.cloud.count(it->second)) o.cloudOrder.push_back(it->second);
      o.cloud[it->second] = value;
      o.setBy[it->second] = a;
    }
  }
  return o;
}

bool missing(const CreateOptions& o, const std::string& key) {
  auto it = o.cloud.find(key);
  return it == o.cloud.end() || it->second.empty();
}

// Replaces a secret given as "-" or taken literally, or fills it from the
// environment when no option gave it.
void resolveSecretKey(CreateOptions& o, const std::string& key, const std::string& option, const char* environment) {
  std::optional<std::string> given;
  auto by = o.setBy.find(key);
  if (by != o.setBy.end()) {
    // Only the secret option itself is a secret; an S3 access key id given
    // for the same key is not.
    if (by->second != option) return;
    given = o.cloud[key];
  }
  auto value = resolveSecret({option, environment}, given, std::cin, std::cerr);
  if (!value) return;
  if (!o.cloud.count(key)) o.cloudOrder.push_back(key);
  o.cloud[key] = *value;
}

// A folder given relative to the working folder, made absolute; paths
// already absolute here or in Windows' forms ("\\server\share", "D:\x")
// stay as given.
std::string absoluteLocalPath(const std::string& path) {
  const bool windowsAbsolute = path.rfind("\\\\", 0) == 0 ||
                               (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])));
  if (windowsAbsolute || std::filesystem::path(path).is_absolute()) return path;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return absolute.lexically_normal().string();
}

// Why the set's paths cannot work: a source that does not exist, a folder
// destination that is a file, or one inside a source (or holding one). None
// when they can.
std::optional<std::string> pathProblem(const std::vector<std::string>& sources, BackupDestination kind,
                                       const std::optional<std::string>& localPath) {
  namespace fs = std::filesystem;
  for (const std::string& source : sources) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(source, ec))) return "--source " + source + " does not exist";
  }
  const bool folderKind = kind == BackupDestination::localPc || kind == BackupDestination::networkPc;
  if (folderKind && localPath && !localPath->empty()) {
    std::error_code ec;
    const fs::file_status status = fs::status(*localPath, ec);
    if (fs::exists(status) && !fs::is_directory(status)) return "--local-path " + *localPath + " is a file, not a folder";
    if (std::optional<std::string> overlap = storeOverlapProblem(sources, *localPath)) {
      return "--local-path cannot be used: " + *overlap;
    }
  }
  return std::nullopt;
}

}  // namespace

int setsCreateCli(CliContext& ctx, const CliArgs& args) {
  if (args.empty()) {
    errorOut(ctx, std::string("Usage: ") + kCreateUsage);
    return 1;
  }
  if (args[0] != "file") {
    errorOut(ctx,
             "CLI create currently supports type=file only. Server types (hyperv/sql/sysstate/bmr) need the GUI.");
    return 1;
  }
  if (args.size() < 2) {
    errorOut(ctx, "Set name is required after \"file\"");
    return 1;
  }
  const std::string name = args[1];
  // Everything given is stored as JSON text: a name that is not UTF-8 would
  // be accepted here and then fail every later use of the set.
  if (trim(name).empty()) {
    errorOut(ctx, "Set name cannot be empty");
    return 1;
  }
  if (!isValidUtf8(name)) {
    errorOut(ctx, "Set name \"" + displayName(name) + "\" is not valid UTF-8");
    return 1;
  }
  CreateOptions o = parseOptions(args, 2);
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (!isValidUtf8(args[i])) {
      errorOut(ctx, "Argument \"" + displayName(args[i]) + "\" is not valid UTF-8");
      return 1;
    }
  }

  if (!o.source || o.source->empty()) {
    errorOut(ctx, "--source <path>[,<path>...] is required");
    return 1;
  }
  std::vector<std::string> sources = splitSources(*o.source);
  if (sources.empty()) {
    errorOut(ctx, "--source list cannot be empty");
    return 1;
  }
  auto kindIt = destKinds().find(o.dest);
  if (kindIt == destKinds().end()) {
    errorOut(ctx, "Unknown --dest \"" + o.dest + "\" (expected: local, network, cloud, s3-compat, azure-blob)");
    return 1;
  }
  const BackupDestination kind = kindIt->second;
  if ((kind == BackupDestination::localPc || kind == BackupDestination::networkPc) &&
      (!o.localPath || o.localPath->empty())) {
    errorOut(ctx, "--local-path is required for --dest " + o.dest);
    return 1;
  }
  if (kind == BackupDestination::s3Compatible) {
    resolveSecretKey(o, "secret_key", "--s3-secret-key", "CORVANE_S3_SECRET_KEY");
    std::vector<std::string> absent;
    for (const char* key : {"endpoint", "bucket", "access_key", "secret_key"})
      if (missing(o, key)) absent.push_back(key);
    if (!absent.empty()) {
      std::string first = absent.front();
      for (char& c : first)
        if (c == '_') c = '-';
      std::string others;
      for (std::size_t i = 1; i < absent.size(); ++i) others += (i > 1 ? ", " : "") + absent[i];
      errorOut(ctx, "--dest s3-compat requires --s3-" + first + " (and: " + others + ")");
      return 1;
    }
  }
  // An address the backup could not reach is refused now, with the form
  // expected, instead of failing the set's first run.
  for (const auto& [option, key] : {std::pair<const char*, std::string>{"--s3-endpoint", "endpoint"},
                                    {"--azure-endpoint", kAzureBlobEndpointKey}}) {
    const bool ofKind = (key == "endpoint") == (kind == BackupDestination::s3Compatible);
    if (!ofKind || !o.cloud.count(key)) continue;
    if (std::optional<std::string> problem = cloudEndpointProblem(o.cloud[key])) {
      errorOut(ctx, std::string(option) + " " + *problem);
      return 1;
    }
  }
  if (kind == BackupDestination::azureBlob) {
    resolveSecretKey(o, "access_key", "--azure-key", "CORVANE_AZURE_KEY");
    if (missing(o, "account") || missing(o, "container") || missing(o, "access_key")) {
      errorOut(ctx, "--dest azure-blob requires --azure-account, --azure-container, --azure-key");
      return 1;
    }
  }
  if (!findSetsByName(ctx, name).empty()) {
    errorOut(ctx, "A backup set named \"" + name + "\" already exists");
    return 1;
  }

  std::optional<Json> cloudConfig;
  if (kind == BackupDestination::s3Compatible || kind == BackupDestination::azureBlob) {
    Json config = Json::object();
    for (const std::string& key : o.cloudOrder) config[key] = o.cloud[key];
    cloudConfig = std::move(config);
  }
  // Relative folders (destination and sources) are made absolute once, here:
  // stored as given they would name other folders for every process that
  // runs the set.
  if (o.localPath && !o.localPath->empty()) o.localPath = absoluteLocalPath(*o.localPath);
  for (std::string& source : sources) source = absoluteLocalPath(source);
  // Paths that could never work are refused now, with the reason, instead
  // of failing the set's first run.
  if (std::optional<std::string> problem = pathProblem(sources, kind, o.localPath)) {
    errorOut(ctx, *problem);
    return 1;
  }
  DestinationConfig destination(kind, o.localPath, cloudConfig);
  BackupSet set({.id = std::to_string(epochMillis(std::chrono::system_clock::now())),
                 .name = name,
                 .backupType = "file",
                 .includePaths = sources,
                 .enabled = true,
                 .scheduleType = "manual",
                 .destinations = {destination},
                 .emailNotification = false,
                 .emailOnlyOnFailure = false,
                 // Made on this machine: its owner as soon as the device is
                 // registered (the window records it otherwise, before any push).
                 .owningDeviceId = ctx.reloadSettings().deviceId});
  // The name is checked again in the database's own transaction: two
  // creates of one name at once must not both pass the check above.
  std::optional<BackupSet> stored = ctx.db().insertNewBackupSet(set);
  if (!stored) {
    errorOut(ctx, "A backup set named \"" + name + "\" already exists");
    return 1;
  }
  const std::string& id = stored->id();

  std::string joined;
  for (const auto& p : sources) joined += (joined.empty() ? "" : ", ") + oneLineText(p);
  ctx.out() << "✓ Created backup set \"" << oneLineText(name) << "\"\n"
            << "  ID:          " << oneLineText(id) << '\n'
            << "  Type:        file\n"
            << "  Source(s):   " << joined << '\n'
            << "  Destination: " << destinationLabel(kind) << pathSuffix(destination) << '\n';
  return 0;
}

}  // namespace corvane

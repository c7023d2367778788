/*
 * Turns a backup destination into JSON and back, judges whether its kind has the values it needs,
 * and compares two destinations. fromJson reads leniently through readOptionalText and hands the
 * parts to the constructor, which stores them unchecked, so isValid is a separate step for the
 * caller. Two free functions stand beside the class: one names the secret settings by kind, the
 * other says in words why an endpoint address is refused.
 */
#include "models/destination_config.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace corvane {

namespace {
// The type test comes before get, which throws on a value that is not text; a number under the key
// therefore counts as not filled in.
bool nonEmptyText(const Json& config, const char* key) {
  auto it = config.find(key);
  return it != config.end() && it->is_string() && !it->get<std::string>().empty();
}
}  // namespace

DestinationConfig::DestinationConfig(BackupDestination destination, std::optional<std::string> localPath,
                                     std::optional<Json> cloudConfig)
    : destination_(destination), localPath_(std::move(localPath)), cloudConfig_(std::move(cloudConfig)) {}

Json DestinationConfig::toJson() const {
  Json out = Json::object();
  out["destination_id"] = destinationStoredId(destination_);
  out["local_path"] = localPath_ ? Json(*localPath_) : Json(nullptr);
  if (cloudConfig_) out["cloud_config"] = *cloudConfig_;
  return out;
}

DestinationConfig DestinationConfig::fromJson(const Json& map) {
  auto id = readOptionalText(map, "destination_id");
  auto path = readOptionalText(map, "local_path");
  // An empty path becomes no path, so "" and null read as equal destinations. The constructor does
  // no such folding, which is why isValid tests for empty again.
  if (path && path->empty()) path.reset();
  std::optional<Json> config;
  auto it = map.find("cloud_config");
  if (it != map.end() && it->is_object()) config = *it;
  return DestinationConfig(destinationFromId(id.value_or("cloud")), std::move(path), std::move(config));
}

bool DestinationConfig::isValid() const {
  switch (destination_) {
    case BackupDestination::localPc:
    case BackupDestination::networkPc:
      return localPath_ && !localPath_->empty();
    case BackupDestination::s3Compatible:
      return cloudConfig_ && nonEmptyText(*cloudConfig_, "endpoint") && nonEmptyText(*cloudConfig_, "bucket") &&
             nonEmptyText(*cloudConfig_, "access_key") && nonEmptyText(*cloudConfig_, "secret_key");
    case BackupDestination::azureBlob:
      return cloudConfig_ && nonEmptyText(*cloudConfig_, "account") && nonEmptyText(*cloudConfig_, "container") &&
             nonEmptyText(*cloudConfig_, "access_key");
    // Kinds without a case above need nothing; a new kind that requires settings passes as valid
    // until it gets its own case.
    default:
      return true;
  }
}

std::string DestinationConfig::toString() const {
  return "DestinationConfig(" + destinationStoredId(destination_) + ", " + localPath_.value_or("<no path>") + ")";
}

bool operator==(const DestinationConfig& a, const DestinationConfig& b) {
  if (a.destination_ != b.destination_ || a.localPath_ != b.localPath_) return false;
  // Past this test and the next both sides hold settings, so neither dereference meets an empty
  // optional. The detour through text into nlohmann::json is needed because Json keeps insertion
  // order and compares by it.
  if (a.cloudConfig_.has_value() != b.cloudConfig_.has_value()) return false;
  if (!a.cloudConfig_) return true;
  // Settings are compared as maps: the order their keys were written in does not matter.
  return nlohmann::json::parse(a.cloudConfig_->dump()) == nlohmann::json::parse(b.cloudConfig_->dump());
}

const std::vector<std::string>& secretCloudConfigKeys(BackupDestination kind) {
  static const std::vector<std::string> s3{"secret_key"};
  static const std::vector<std::string> azure{"access_key"};
  static const std::vector<std::string> none;
  if (kind == BackupDestination::s3Compatible) return s3;
  if (kind == BackupDestination::azureBlob) return azure;
  return none;
}

std::optional<std::string> cloudEndpointProblem(const std::string& endpoint) {
  const std::string expected = " (expected the form https://host[:port] or http://host[:port], such as "
                               "http://127.0.0.1:9000)";
  std::string rest;
  for (const char* scheme : {"https://", "http://"}) {
    if (endpoint.size() >= std::string_view(scheme).size() &&
        std::equal(scheme, scheme + std::string_view(scheme).size(), endpoint.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      rest = endpoint.substr(std::string_view(scheme).size());
      const std::size_t hostEnd = rest.find_first_of("/?#");
      const std::string host = rest.substr(0, hostEnd);
      if (host.empty() || host.front() == ':' || host.find_first_of(" \t@") != std::string::npos) {
        return "\"" + endpoint + "\" names no host" + expected;
      }
      return std::nullopt;
    }
  }
  return "\"" + endpoint + "\" is not an http:// or https:// address" + expected;
}

}  // namespace corvane

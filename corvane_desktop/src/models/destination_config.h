#pragma once
// One storage destination of a backup set: its kind, the root folder of a
// folder-like kind and the connection settings (a JSON object of texts) of
// the S3-compatible and Azure kinds. Immutable value; any thread.
//
// The settings may hold secrets ("secret_key" of S3, "access_key" of Azure):
// toString never shows the settings, and whoever logs a configuration logs
// toString only. The JSON form carries the secrets in the clear; the local
// database protects them before a row is written.

#include <optional>
#include <string>

#include "models/backup_destination.h"
#include "models/json_reading.h"

namespace corvane {

class DestinationConfig {
 public:
  explicit DestinationConfig(BackupDestination destination, std::optional<std::string> localPath = std::nullopt,
                             std::optional<Json> cloudConfig = std::nullopt);

  BackupDestination destination() const { return destination_; }
  const std::optional<std::string>& localPath() const { return localPath_; }
  const std::optional<Json>& cloudConfig() const { return cloudConfig_; }

  // {"destination_id", "local_path" (null when absent), "cloud_config" (only
  // when present)}, in this order.
  Json toJson() const;
  // Reads the JSON form: a missing or null "destination_id" is cloud, an
  // unknown id is cloud, a non-text id or path is a type error; an empty
  // path is no path; a "cloud_config" that is not an object is ignored.
  static DestinationConfig fromJson(const Json& map);

  // Whether the kind's required values are present: a path for the local and
  // network kinds; non-empty texts "endpoint", "bucket", "access_key",
  // "secret_key" for S3; "account", "container", "access_key" for Azure.
  bool isValid() const;

  // "DestinationConfig(<destination_id>, <local path or <no path>>)".
  std::string toString() const;

  // Kind, path and settings all count: two destinations that differ only in
  // their bucket or key are different destinations.
  friend bool operator==(const DestinationConfig& a, const DestinationConfig& b);

 private:
  BackupDestination destination_;
  std::optional<std::string> localPath_;
  std::optional<Json> cloudConfig_;
};

// Why a service address given for an S3-compatible or Azure destination
// cannot work, in words for the user: it must be an absolute http:// or
// https:// address with a host ("127.0.0.1:9000" alone would be read as a
// scheme named 127.0.0.1). None when it can.
std::optional<std::string> cloudEndpointProblem(const std::string& endpoint);

// The keys of cloud settings that hold secrets, by kind (empty for kinds
// without secrets).
const std::vector<std::string>& secretCloudConfigKeys(BackupDestination kind);

}  // namespace corvane

/*
 * Maps each storage destination kind to its texts and a stored id back to its kind, all through
 * one constant table that info() indexes by the enum's integer value.
 */
#include "models/backup_destination.h"

namespace corvane {

namespace {
struct KindInfo {
  const char* storedId;
  const char* label;
  const char* valueName;
};
// Row order must match the enum, because info() indexes without a bounds check: s3Compatible has
// value 5 and so reads the sixth row, "s3_compat".
constexpr KindInfo kKinds[] = {
    {"cloud", "Corvane Cloud", "cloud"},
    {"local_pc", "Local PC", "localPc"},
    {"network_pc", "Network PC", "networkPc"},
    {"google_drive", "Google Drive", "googleDrive"},
    {"one_drive", "OneDrive", "oneDrive"},
    {"s3_compat", "S3-Compatible Storage", "s3Compatible"},
    {"azure_blob", "Azure Blob Storage", "azureBlob"},
};
const KindInfo& info(BackupDestination kind) { return kKinds[static_cast<int>(kind)]; }
}  // namespace

std::string destinationStoredId(BackupDestination kind) { return info(kind).storedId; }
std::string destinationLabel(BackupDestination kind) { return info(kind).label; }
std::string toString(BackupDestination kind) { return std::string("BackupDestination.") + info(kind).valueName; }

BackupDestination destinationFromId(std::string_view id) {
  for (BackupDestination kind : kAllBackupDestinations)
    if (id == info(kind).storedId) return kind;
  return BackupDestination::cloud;
}

}  // namespace corvane

#pragma once
// The kinds of storage destination, in their fixed order (the order is their
// index). Each kind has a stored id, used in rows and JSON, and a label shown
// to the user. Stateless; any thread.

#include <string>
#include <string_view>

namespace corvane {

enum class BackupDestination { cloud, localPc, networkPc, googleDrive, oneDrive, s3Compatible, azureBlob };

inline constexpr BackupDestination kAllBackupDestinations[] = {
    BackupDestination::cloud,       BackupDestination::localPc,  BackupDestination::networkPc,
    BackupDestination::googleDrive, BackupDestination::oneDrive, BackupDestination::s3Compatible,
    BackupDestination::azureBlob};

// "cloud", "local_pc", "network_pc", "google_drive", "one_drive", "s3_compat", "azure_blob".
std::string destinationStoredId(BackupDestination kind);
// "Corvane Cloud", "Local PC", ... "Azure Blob Storage".
std::string destinationLabel(BackupDestination kind);
// The kind whose stored id equals the text exactly; cloud when none does.
BackupDestination destinationFromId(std::string_view id);
// "BackupDestination.<value name>", e.g. "BackupDestination.s3Compatible".
std::string toString(BackupDestination kind);
inline int destinationIndex(BackupDestination kind) { return static_cast<int>(kind); }

}  // namespace corvane

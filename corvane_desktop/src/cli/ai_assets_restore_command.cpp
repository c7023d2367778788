// `ai-assets restore`: a snapshot, from a local file or from the vault, into
// a new index of a stored connection (an existing index is refused before
// anything is written to it). A snapshot pulled from the vault lands in a
// private temporary folder that is removed on every way out, also when
// Ctrl+C or SIGTERM stops the restore (exit status 130); an index the
// restore created is deleted again when it fails or is stopped.

#include <filesystem>
#include <iostream>

#include "cli/ai_assets_cli.h"
#include "cli/cli_output.h"
#include "cli/interrupt_watcher.h"
#include "common/time_format.h"
#include "common/visible_text.h"
#include "services/ai_assets/ai_asset_vault_restorer.h"
#include "services/ai_assets/ai_connection_service.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

VectorDbSnapshot localSnapshotFromFile(const std::string& path, std::int64_t size) {
  VectorDbSnapshot s;
  s.versionLabel = "local-" + utcIsoString(std::chrono::system_clock::now());
  s.bytesTransferred = size;
  s.localPath = path;
  s.metadata = {{"source", "local-file"}};
  return s;
}

}  // namespace

int aiAssetsRestore(CliContext& ctx, const CliArgs& args) {
  const auto connectionId = aiOption(args, "--connection");
  const auto snapshotFile = aiOption(args, "--snapshot-file");
  const auto target = aiOption(args, "--to");
  const auto fromSnapshot = aiOption(args, "--from-snapshot");
  const auto assetId = aiOption(args, "--asset");
  const bool fromVault = fromSnapshot && assetId;
  if (!connectionId || !target || (!snapshotFile && !fromVault)) {
    errorOut(ctx, "Usage: corvane ai-assets restore --connection <id> --to <new-index-name> [--snapshot-file <local-path>] "
                  "[--from-snapshot <snapshot-id> --asset <asset-id>]");
    return 1;
  }
  const auto keyText = storedDeviceKey(ctx);
  if (!keyText) {
    errorOut(ctx, "Device key not available. Re-login through the GUI.");
    return 1;
  }
  const auto key = parseDeviceKey(keyText);
  if (!key) {
    errorOut(ctx, "Could not parse device key.");
    return 1;
  }

  // Snapshots and connections stored before a new sign-in are under an
  // earlier key this machine kept.
  const DeviceKeyRing keys = DeviceKeyRing::load(ctx.db(), *key);
  auto& out = ctx.out();
  PrivateFolderGuard guard;
  CancellationToken token;
  InterruptWatcher interrupts(token, "after the current request", [] { removeEveryPrivateTempFolder(); });
  try {
    std::string path;
    std::int64_t size = 0;
    Json metadata;  // the vault record's, when restoring from the vault
    if (fromVault) {
      out << "Pulling snapshot " << oneLineText(*fromSnapshot) << " from vault..." << std::endl;
      guard.hold(makePrivateTempFolder("cv_ai_restore_"));
      VaultSealBook seals(ctx.db());
      AiAssetVaultRestorer restorer(ctx.api(), keys, nullptr, &seals);
      restorer.setCancel(token);
      auto restored = restorer.restore(*assetId, (fs::path(guard.folder()) / "snapshot.jsonl").string(), *fromSnapshot);
      out << "  ✓ Vault restore: " << restored.chunkCount << " chunks, " << formatBytes(restored.bytesTransferred) << std::endl;
      path = restored.outputPath;
      size = restored.bytesTransferred;
      metadata = restored.metadata;
    } else {
      std::error_code ec;
      if (!fs::is_regular_file(*snapshotFile, ec)) {
        errorOut(ctx, "Snapshot file not found: " + *snapshotFile);
        return 1;
      }
      path = *snapshotFile;
      size = static_cast<std::int64_t>(fs::file_size(path));
    }

    out << "Loading connection " << oneLineText(*connectionId) << "..." << std::endl;
    Json reply = ctx.api().aiConnectionGet(*connectionId);
    auto it = reply.find("connection");
    if (it == reply.end() || !it->is_object()) throw FormatError("reply has no \"connection\" object");
    auto cred = it->find("encrypted_credential");
    if (cred == it->end() || !cred->is_string()) throw FormatError("reply has no text \"encrypted_credential\"");
    const StoredAiConnection connection = StoredAiConnection::fromJson(*it);

    out << "Restoring → \"" << oneLineText(*target) << "\"..." << std::endl;
    token.throwIfCancelled();
    AiConnectionService service(ctx.api(), keys, aiAdapterOptions(ctx, token));
    service.restoreSnapshot(connection, *target, cred->get<std::string>(), localSnapshotFromFile(path, size));
    if (isIncompleteSnapshot(metadata)) {
      // Whole as a restore, but of a snapshot the backup found short: said so, never as a plain success.
      out << "⚠ Restore complete, but the snapshot is INCOMPLETE: it holds " << heldVectorsText(metadata) << ".\n";
      if (auto reasons = metadata.find("incomplete_reasons"); reasons != metadata.end() && reasons->is_array()) {
        for (const Json& r : *reasons) {
          out << "  Missing: " << oneLineText(r.is_string() ? r.get<std::string>() : r.dump()) << "\n";
        }
      }
      return 0;
    }
    out << "✓ Restore complete. Verify in your provider dashboard.\n";
    return 0;
  } catch (const BackupCancelledException&) {
    guard.removeNow();
    errorOut(ctx, "Restore interrupted: \"" + *target + "\" was not restored (an index it created, if any, was deleted)" +
                      (fromVault ? ", and the snapshot pulled from the vault was removed." : "."));
    return kAiInterruptedExit;
  } catch (const std::exception& e) {
    errorOut(ctx, "Restore failed: " + exceptionText(e));
    return 1;
  }
}

}  // namespace corvane

// `ai-assets backup` and `ai-assets snapshots`: one index of a stored
// connection snapshotted, registered as an asset, uploaded chunked,
// deduplicated and encrypted into the account's vault and recorded as a
// snapshot; and the snapshots of an asset listed. The snapshot file holds
// the vectors in clear: its private folder is removed on every way out, also
// when Ctrl+C or SIGTERM stops the backup (exit status 130).

#include <iostream>

#include "cli/ai_assets_cli.h"
#include "cli/cli_output.h"
#include "cli/interrupt_watcher.h"
#include "cli/visible_output.h"
#include "common/visible_text.h"
#include "services/ai_assets/ai_asset_uploader.h"
#include "services/ai_assets/ai_connection_service.h"
#include "services/ai_assets/vault_record_answers.h"
#include "services/ai_assets/vault_seal_book.h"
#include "services/ai_assets/vault_snapshot_seal.h"

namespace corvane {

int aiAssetsBackup(CliContext& ctx, const CliArgs& args) {
  const auto connectionId = aiOption(args, "--connection");
  const auto indexName = aiOption(args, "--index");
  if (!connectionId || !indexName) {
    errorOut(ctx, "Usage: corvane ai-assets backup --connection <id> --index <name>");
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
  // Checked before anything is registered, so a refusal leaves nothing behind.
  const auto& deviceId = ctx.settings().deviceId;
  if (!deviceId || deviceId->empty()) {
    errorOut(ctx, "Device not registered. Run the GUI to register first.");
    return 1;
  }

  auto& out = ctx.out();
  PrivateFolderGuard guard;
  CancellationToken token;
  InterruptWatcher interrupts(token, "after the current request", [] { removeEveryPrivateTempFolder(); });
  try {
    out << "Loading connection " << oneLineText(*connectionId) << "..." << std::endl;
    const Json record = answerObject(ctx.api().aiConnectionGet(*connectionId), "connection");
    const std::string credential = answerText(record, "encrypted_credential");
    const StoredAiConnection connection = StoredAiConnection::fromJson(record);
    // A connection stored before a new sign-in is under an earlier key this machine kept.
    AiConnectionService service(ctx.api(), DeviceKeyRing::load(ctx.db(), *key), aiAdapterOptions(ctx, token));

    out << "Listing indexes..." << std::endl;
    std::optional<VectorDbIndex> index;
    for (auto& i : service.listIndexes(connection, credential))
      if (i.name == *indexName) index = i;
    if (!index) throw PlainException("Index \"" + *indexName + "\" not found.");

    out << "Snapshotting \"" << oneLineText(index->name) << "\" — this may take a while..." << std::endl;
    VectorDbSnapshot snapshot = service.snapshotIndex(connection, credential, *index);
    guard.hold(std::filesystem::path(snapshot.localPath).parent_path().string());
    token.throwIfCancelled();

    const std::string assetName = connection.displayName + " / " + index->name;
    const std::string assetId = registeredAssetId(
        ctx.api().aiAssetRegister(Json(snapshot.metadata), assetName, connection.provider, snapshot.bytesTransferred),
        assetName, connection.provider);

    out << "Uploading snapshot through FastCDC pipeline (" << formatBytes(snapshot.bytesTransferred) << ")..." << std::endl;
    const std::string vaultPath =
        "ai/vector_db/" + connection.provider + "/" + index->name + "/" + snapshot.versionLabel + ".jsonl";
    auto uploader = AiAssetUploader::withKey(ctx.api(), *deviceId, *key);
    uploader->setCancel(token);
    const bool text = !ctx.json();
    AiAssetUploadResult up = uploader->uploadFile(
        snapshot.localPath,
        [&](std::int64_t done, std::int64_t total) {
          if (text && total > 0) {
            writeTerminalControl(out, "\r");
            out << "  Chunked: " << done << "/" << total << " (" << (done * 100 / total) << "%)   " << std::flush;
          }
        },
        vaultPath);
    if (text) out << "\n";

    Json metadata = Json(snapshot.metadata);
    metadata["virtual_path"] = vaultPath;
    metadata["chunk_count"] = up.chunkCount;
    metadata["new_chunk_count"] = up.newChunkCount;
    metadata["dedup_savings_bytes"] = up.dedupSavingsBytes;
    // The size again beside the record's own field: a record that carries it
    // here is one whose size is known, so a size of 0 is not taken as "not said".
    metadata["size_bytes"] = up.sizeBytes;
    // Seals under the device key: a restore refuses a chunk list or a file
    // that is not the one stored here for this snapshot (vault_snapshot_seal.h).
    const VaultSnapshotSealer sealer(*key);
    KeptVaultSeals seals;
    seals.assetId = assetId;
    seals.chunkListSeal = sealer.chunkListSeal(assetId, snapshot.versionLabel, up.chunkHashes);
    seals.contentSeal = sealer.contentSeal(assetId, snapshot.versionLabel, index->name, up.fileSha256);
    // The counts, and the mark of a snapshot found short, are sealed too: a
    // record served without the mark is refused, never restored as whole.
    seals.countSeal = sealer.countSeal(assetId, snapshot.versionLabel, SealedCounts::of(metadata));
    seals.sealVersion = kCountSealVersion;
    metadata[kChunkListSealKey] = seals.chunkListSeal;
    metadata[kContentSealKey] = seals.contentSeal;
    metadata[kCountSealKey] = seals.countSeal;
    metadata[kSealVersionKey] = seals.sealVersion;
    Json hashes = Json::array();
    for (const auto& h : up.chunkHashes) hashes.push_back(h);
    const std::string snapshotId = recordedSnapshotId(
        ctx.api().aiAssetSnapshot(assetId, hashes, up.uploadSizeBytes, up.jobId, metadata, up.sizeBytes,
                                  snapshot.versionLabel),
        assetId, snapshot.versionLabel, up.chunkHashes);
    // This machine keeps the seals too: a restore here refuses the record
    // should the account ever serve it without them (vault_seal_book.h).
    try {
      VaultSealBook(ctx.db()).keep(snapshotId, seals);
    } catch (const std::exception& e) {
      errorOut(ctx, "Snapshot " + snapshotId + " was uploaded and recorded, but this machine could not keep its seals (" +
                        exceptionText(e) + "): a restore here could not tell its record stripped of them.");
      return 1;
    }

    // A snapshot that holds fewer vectors than the index counts is kept (it
    // is recorded as incomplete, with the reasons) but is no success.
    const Json meta = Json(snapshot.metadata);
    const bool incomplete = meta.value("incomplete", false) == true;
    const Json reasons = incomplete && meta.contains("incomplete_reasons") ? meta["incomplete_reasons"] : Json::array();
    if (ctx.json()) {
      Json doc{{"asset_id", assetId},
               {"snapshot_id", snapshotId},
               {"version_label", snapshot.versionLabel},
               {"size_bytes", up.sizeBytes},
               {"upload_size_bytes", up.uploadSizeBytes},
               {"dedup_savings_bytes", up.dedupSavingsBytes},
               {"chunk_count", up.chunkCount},
               {"new_chunk_count", up.newChunkCount},
               {"job_id", up.jobId}};
      if (incomplete) {
        doc["incomplete"] = true;
        doc["incomplete_reasons"] = reasons;
      }
      output(ctx, doc);
    } else {
      const std::string dedup =
          up.sizeBytes > 0 ? fixed(static_cast<double>(up.dedupSavingsBytes) * 100.0 / static_cast<double>(up.sizeBytes), 1)
                           : "0.0";
      out << (incomplete ? "⚠ Snapshot uploaded but INCOMPLETE: it holds fewer vectors than the index.\n"
                         : "✓ Snapshot uploaded and protected.\n")
          << "  Asset ID:        " << oneLineText(assetId) << "\n"
          << "  Snapshot ID:     " << oneLineText(snapshotId) << "\n"
          << "  Version label:   " << oneLineText(snapshot.versionLabel) << "\n"
          << "  Original size:   " << formatBytes(up.sizeBytes) << "\n"
          << "  Uploaded:        " << formatBytes(up.uploadSizeBytes) << " (" << dedup << "% deduped)\n"
          << "  Chunks:          " << up.chunkCount << " (" << up.newChunkCount << " new)\n";
      if (incomplete) {
        out << "  Vectors:         " << meta.value("vector_count", Json(0)).dump() << " written\n";
        for (const Json& r : reasons) {
          out << "  Missing:         " << oneLineText(r.is_string() ? r.get<std::string>() : r.dump()) << "\n";
        }
      }
    }
    return incomplete ? 1 : 0;
  } catch (const BackupCancelledException&) {
    guard.removeNow();
    if (!ctx.json()) out << "\n" << std::flush;
    errorOut(ctx, "Backup interrupted: no snapshot was recorded, and the local snapshot file was removed.");
    return kAiInterruptedExit;
  } catch (const std::exception& e) {
    if (!ctx.json()) out << std::flush;
    errorOut(ctx, "Backup failed: " + exceptionText(e));
    return 1;
  }
}

int aiAssetsSnapshots(CliContext& ctx, const CliArgs& args) {
  const auto assetId = aiOption(args, "--asset");
  if (!assetId) {
    errorOut(ctx, "Usage: corvane ai-assets snapshots --asset <asset-id>");
    return 1;
  }
  Json list;
  try {
    list = ctx.api().aiAssetSnapshots(*assetId);
  } catch (const std::exception& e) {
    errorOut(ctx, "Failed to list snapshots: " + exceptionText(e));
    return 1;
  }
  if (ctx.json()) {
    output(ctx, Json{{"snapshots", list}});
    return 0;
  }
  auto& out = ctx.out();
  if (list.empty()) {
    out << "No snapshots found for asset " << oneLineText(*assetId) << ".\n";
    return 0;
  }
  out << padRight("ID", 38) << " " << padRight("Version", 28) << " " << padRight("Size", 12) << " Created\n";
  std::string rule;
  for (int i = 0; i < 100; ++i) rule += "─";
  out << rule << "\n";
  for (const Json& s : list) {
    auto text = [&](const char* key) {
      auto it = s.find(key);
      return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto size = s.find("size_bytes");
    const std::int64_t bytes = size != s.end() && size->is_number() ? size->get<std::int64_t>() : 0;
    auto created = s.find("created_at");
    out << padRight(text("id"), 38) << " " << padRight(text("version_label"), 28) << " "
        << padRight(formatBytes(bytes), 12) << " " << (created != s.end() ? oneLineText(plainText(*created)) : "null");
    const auto metadata = s.find("metadata");
    if (metadata != s.end() && isIncompleteSnapshot(*metadata)) out << "  ⚠ INCOMPLETE: " << heldVectorsText(*metadata);
    out << "\n";
  }
  return 0;
}

}  // namespace corvane

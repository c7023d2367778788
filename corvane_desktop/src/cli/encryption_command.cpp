// `encryption status`: a snapshot of the encryption configuration (set up,
// unlocked, verifier version, key-derivation parameters, the active data
// key's fingerprint, an open rotation), never any key material.
#include <iostream>

#include "cli/cli_output.h"
#include "cli/commands.h"
#include "common/base64.h"
#include "common/visible_text.h"
#include "services/keys/encryption_key_service.h"
#include "services/rotation/dek_rotation_service.h"
#include "services/rotation/rotation_sets.h"

namespace corvane {

namespace {

// Builds one report on the state of encryption and prints it as JSON or as text. The dispatcher at
// the end picks the subcommand; the status code then reads the key service and the rotation
// service into local values before it prints anything, so both forms describe the same readings.
// What cannot be known while the key is locked stays an empty optional, which becomes null in JSON
// and an "unknown" line, a hint or no line in text. Of the salt, only a short prefix is shown.
std::string saltPrefix(const KdfParams& params) {
  std::string b64 = base64Encode(params.salt);
  // Six base64 characters carry 36 bits, so four and a half bytes of the salt show; a shorter text
  // is returned whole.
  return b64.size() > 6 ? b64.substr(0, 6) : b64;
}

// Returns 0 in every state it can report, also when encryption is locked or not configured, so a
// script must read the fields and not the exit code.
int encryptionStatus(CliContext& ctx) {
  EncryptionKeyService& keys = ctx.keys();
  const bool configured = keys.isConfigured();
  const bool unlocked = keys.isUnlocked();
  const std::optional<KdfParams> kdf = keys.kdfParams();
  const bool wrapped = keys.masterKeyEnvelope().has_value();
  const std::optional<std::string> fingerprint = keys.activeDekFingerprint();
  std::optional<int> verifier;
  // The version is inferred from the master key envelope: 2 with one, 1 without. It is left empty
  // unless configured and unlocked, so a locked installation is not reported as version 1.
  if (configured && unlocked) verifier = wrapped ? 2 : 1;

  DekRotationStatus rotation;
  // A failure to read the rotation does not fail the command: the cause goes to stderr, apart from
  // the report, and the rest is printed as if no rotation were open.
  try {
    rotation = DekRotationService::instance().status();
  } catch (const std::exception& e) {
    std::cerr << "EncryptionStatus: rotation status unavailable: " << oneLineText(e.what()) << '\n';
    rotation = DekRotationStatus::inactive();
  }
  // The recorded start (the rotation record of the key files) when this
  // process does not hold the rotation's keys.
  const std::optional<std::string> startedAt =
      rotation.active ? (keys.rotationStartedAt() ? keys.rotationStartedAt() : rotation.startedAt) : std::nullopt;

  if (ctx.json()) {
    Json snapshot = Json::object();
    snapshot["configured"] = configured;
    snapshot["unlocked"] = unlocked;
    // This key is left out, not set to null, unless the key is locked and a problem is known. The
    // other keys are present in every state.
    if (const std::optional<std::string> problem = keys.keystoreProblem(); problem && !unlocked) {
      snapshot["keystore_problem"] = *problem;
    }
    snapshot["verifier_version"] = verifier ? Json(*verifier) : Json(nullptr);
    // Depends on configured alone, so it still reads "v1" while locked.
    snapshot["manifest_body_encryption"] = configured ? Json("v1") : Json(nullptr);
    snapshot["kdf"] = kdf ? Json{{"algorithm", kdf->algorithm},
                                 {"memory_kib", kdf->memoryKib},
                                 {"iterations", kdf->iterations},
                                 {"parallelism", kdf->parallelism},
                                 {"salt_b64_prefix", saltPrefix(*kdf)}}
                          : Json(nullptr);
    snapshot["active_dek_fingerprint"] = fingerprint ? Json(*fingerprint) : Json(nullptr);
    // Null means no open rotation. Inside an open one, a missing id becomes an empty string while
    // a missing start becomes null.
    snapshot["active_rotation"] = rotation.active ? Json{{"rotation_id", rotation.rotationId.value_or("")},
                                                         {"manifests_done", rotation.manifestsDone},
                                                         {"manifests_total", rotation.manifestsTotal},
                                                         {"started_at", startedAt ? Json(*startedAt) : Json(nullptr)},
                                                         {"other_device_sets_left_out",
                                                          rotation.otherDeviceSetsLeftOut},
                                                         {"abort_begun", rotation.abortBegun}}
                                                  : Json(nullptr);
    output(ctx, snapshot);
    return 0;
  }
  std::ostream& out = ctx.out();
  out << "Encryption: " << (configured ? "configured" : "not configured") << '\n';
  out << "State: " << (unlocked ? "unlocked" : "locked") << '\n';
  if (!unlocked) {
    if (const std::optional<std::string> problem = keys.keystoreProblem()) out << oneLineText(*problem) << '\n';
  }
  // Three outcomes: a known version, "unknown" when configured but locked, and no line at all when
  // encryption is not configured.
  if (verifier) {
    out << "Verifier version: " << *verifier
        << (*verifier == 2 ? " (master-key indirection)" : " (legacy direct derivation)") << '\n';
  } else if (configured) {
    out << "Verifier version: unknown (locked — unlock to inspect)\n";
  }
  if (configured) out << "Manifest body encryption: enabled (every new manifest is body-encrypted)\n";
  if (kdf) {
    out << "KDF: " << kdf->algorithm << " (m=" << kdf->memoryKib << "KiB, t=" << kdf->iterations
        << ", p=" << kdf->parallelism << ", salt=" << saltPrefix(*kdf) << "...)\n";
  } else if (configured) {
    out << "KDF: (locked — unlock to inspect parameters)\n";
  }
  if (fingerprint) {
    std::string pairs;
    // Splits the hex digits into colon-separated bytes, so "a1b2c3" prints as a1:b2:c3. Testing i
    // + 1 < size() drops an odd last digit and also copes with an empty string, where size() - 1
    // would wrap around.
    for (std::size_t i = 0; i + 1 < fingerprint->size(); i += 2) {
      pairs += (pairs.empty() ? "" : ":") + fingerprint->substr(i, 2);
    }
    out << "Active DEK fingerprint: SHA-256(key) first 8 bytes = " << pairs << '\n';
  }
  if (rotation.active) {
    out << "Active rotation: " << oneLineText(rotation.rotationId.value_or("")) << " (" << rotation.manifestsDone << '/'
        << rotation.manifestsTotal << " manifests done, started " << startedAt.value_or("unknown") << ")\n";
    // An empty text means there is nothing to say about other devices' sets, so no blank indented
    // line appears.
    const std::string leftOut = otherDeviceSetsText(rotation.otherDeviceSetsLeftOut);
    if (!leftOut.empty()) out << "  " << oneLineText(leftOut) << '\n';
    if (rotation.abortBegun) {
      out << "  Abort & Revert stopped before it finished: abort again to finish it, or resume to move every point "
             "to the new key\n";
    }
  } else {
    out << "Active rotation: none\n";
  }
  out << "\nNote: the DEK fingerprint is a one-way SHA-256 digest of the active\n"
      << "key, truncated to 8 bytes. Use it as a \"did the DEK actually change\n"
      << "after rotation?\" check — it never exposes the key itself.\n";
  return 0;
}

}  // namespace

// The empty check must come before args[0] is read. Words after "status" are ignored, and both
// error paths return 1.
int encryptionCommand(CliContext& ctx, const CliArgs& args) {
  if (args.empty()) {
    errorOut(ctx, "Usage: corvane encryption <status>");
    return 1;
  }
  if (args[0] == "status") return encryptionStatus(ctx);
  errorOut(ctx, "Unknown encryption subcommand: " + args[0]);
  return 1;
}

}  // namespace corvane

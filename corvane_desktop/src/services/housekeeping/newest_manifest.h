#pragma once
// The newest manifest of a set on one destination, and whether it is
// encrypted: what a runner needs for the refusal to add plaintext to an
// encrypted set (plaintextRefusal) when it has no use for what the manifest
// lists. Any kind of manifest is read alike (a Hyper-V one as well as a
// file backup's): only its top-level keys are looked at, and it counts as
// encrypted when "manifest_body_encryption" or "encryption_version" is
// there and not null.
//
// The newest is the newest restore point's key under "users/<userId>/sets/
// <setId>/manifests/" (restore_point_order.h); ".json" names that are no
// run numbers are passed over. The listing
// and the fetch are logged as BACKEND lines; a listing or fetch that fails
// raises, as the run cannot tell what the set holds; a newest manifest that
// vanished meanwhile or is not JSON counts as not encrypted (logged, not an
// error: the run then writes a manifest of its own after it).
//
// Blocking; the run's thread. Reads the manifest's stored bytes once as a
// stream of JSON events (no document tree).

#include <optional>
#include <string>

#include "services/keys/manifest_key_names.h"

namespace corvane {

class BackupBackend;
class RunLogger;

struct NewestManifest {
  std::optional<std::string> key;  // absent when the set has none here
  bool encrypted = false;
  ManifestKeyNames keyNames;       // the key names beside an encrypted body
};

NewestManifest newestManifestState(BackupBackend& backend, const std::string& userId, const std::string& setId,
                                   RunLogger& log);

}  // namespace corvane

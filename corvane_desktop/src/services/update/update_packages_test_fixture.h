#pragma once
// Test helpers for the update pipeline: a signing key pair of the tests, and
// release files (archives, packages, installers) signed with it, served by
// the update-server stand-in with their ".sig" beside them.

#include <string>
#include <utility>
#include <vector>

#include "services/update/code_signature_verifier.h"
#include "services/update/zip_reader.h"
#include "update_server/update_server.h"

namespace corvane::testing {

inline const std::string kTestSigningSeed = std::string(64, '7');
inline const std::string kOtherSigningSeed = std::string(64, '3');

inline std::shared_ptr<CodeSignatureVerifier> testVerifier() {
  return std::make_shared<Ed25519SignatureVerifier>(ed25519PublicKeyHex(kTestSigningSeed));
}

// An executable-looking body of `size` bytes.
inline std::string fakeBinary(const std::string& tag, std::size_t size = 4096) {
  std::string body = "MZ" + tag;
  body.resize(size, 'x');
  return body;
}

// The archive's files, each ".exe" and ".dll" followed by its signature
// entry made with `seed` (an empty seed: unsigned).
inline std::string signedZip(const std::vector<std::pair<std::string, std::string>>& files,
                             const std::string& seed = kTestSigningSeed) {
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& [name, body] : files) {
    all.emplace_back(name, body);
    const std::string lower = name.size() >= 4 ? name.substr(name.size() - 4) : name;
    if (!seed.empty() && (lower == ".exe" || lower == ".dll" || lower == ".EXE" || lower == ".DLL")) {
      all.emplace_back(name + ".sig", ed25519Sign(seed, body));
    }
  }
  return buildStoredZip(all);
}

// Serves `body` at `path` and its signature at "<path>.sig" (none with an empty seed).
inline void serveSigned(standin::UpdateServer& server, const std::string& path, const std::string& body,
                        const std::string& seed = kTestSigningSeed) {
  server.setDownload(path, {body});
  if (!seed.empty()) server.setDownload(path + ".sig", {ed25519Sign(seed, body)});
}

}  // namespace corvane::testing

#pragma once
// CodeSignatureVerifier: whether a downloaded file carries a valid signature
// of the expected publisher before anything runs it. verify() raises
// IntegrityError naming the file when it does not; every doubt (no
// signature, a signature of another key, a changed byte, an unreadable file)
// is a failure: the check fails closed.
//
// On Windows the check is Authenticode against the publisher named by the
// build (CORVANE_UPDATE_PUBLISHER). On this platform it is an Ed25519
// detached signature "<file>.sig" (the 64 raw signature bytes) checked with
// OpenSSL against the public key named by the build
// (CORVANE_UPDATE_PUBLIC_KEY, 64 hex digits). Any thread; reads the file.

#include <filesystem>
#include <memory>
#include <string>

namespace corvane {

class CodeSignatureVerifier {
 public:
  virtual ~CodeSignatureVerifier() = default;
  virtual void verify(const std::filesystem::path& file) const = 0;
  // True when the signature travels beside the file as "<file>.sig", which
  // a download must then fetch too.
  virtual bool detachedSignature() const = 0;
};

class Ed25519SignatureVerifier : public CodeSignatureVerifier {
 public:
  // `publicKeyHex`: the 32-byte raw public key as 64 hex digits; anything
  // else makes every verify() fail.
  explicit Ed25519SignatureVerifier(std::string publicKeyHex);
  void verify(const std::filesystem::path& file) const override;
  bool detachedSignature() const override { return true; }

 private:
  std::string key_;  // raw bytes, empty when the setting was unusable
};

// The publisher named by the build ("Pellwick Software Ltd." unless set).
std::string expectedUpdatePublisher();
// The verifier of this build: the platform's check with the build's key.
std::shared_ptr<CodeSignatureVerifier> defaultCodeSignatureVerifier();

// For tests and stand-ins that must sign what they serve: the raw public key
// (hex) and the detached signature of `bytes` for a 32-byte seed (hex).
std::string ed25519PublicKeyHex(const std::string& seedHex);
std::string ed25519Sign(const std::string& seedHex, const std::string& bytes);

}  // namespace corvane

#pragma once
// The key step every restore page runs after its own checks and before the
// run is registered: it looks at the encryption fields of the restore
// point's resolved manifest (the manifest map with a body-encrypted
// manifest's fields copied back) and decides whether the restore may go on.
//
//  - planning raises: failed, "Failed to read manifest: <error>";
//  - the plan asks for no import (plaintext; a key unlocked here that opens
//    it; a plan that refuses, such as a version-1 manifest while locked or a
//    malformed one, whose refusal the runner reports): proceed;
//  - the plan asks for an import and this machine has its own encryption:
//      locked: this machine's pass phrase is asked for (unlock mode), the key
//      unlocked and the plan made again; cancelled or empty: aborted; a
//      refused unlock: failed with the key service's reason;
//      still asking for an import (the backup was made under another key
//      setup): failed, kForeignKeySetupMessage, without a dialog;
//  - the plan asks for an import and this machine has no encryption: the
//    source machine's pass phrase is asked for ("Import Encryption from
//    Source Machine"); cancelled or empty: aborted; then
//    EncryptionKeyService::importFromManifest with the plan's parameters,
//    the pass phrase as typed and the wrapped key: proceed, or failed with
//    the wrong-pass-phrase text, the key service's own message, or
//    "Import failed: <error>".
// Nothing is raised to the caller. Planning, unlocking and the import run on
// the bridge's workers, never on the GUI thread. A dialog opens only while
// `owner` lives (when it is gone first, the outcome is aborted); `done`
// always hears the outcome once, on the GUI thread, even when `owner` is
// gone by then (a run the user confirmed still starts). The key service is
// the context's (encryptionSeamsOf). Keeps nothing between calls.
#include <QtCore/QObject>

#include <functional>
#include <optional>
#include <string>

#include "models/json_reading.h"

namespace corvane::ui {

struct PageContext;

inline constexpr const char* kForeignKeySetupMessage =
    "This backup was made under another encryption setup; this machine has its own, so it cannot be decrypted here.";
inline constexpr const char* kImportWrongPassphraseMessage =
    "The passphrase did not unlock this backup. Try again, or check whether the source machine used a different "
    "passphrase.";

// The outcome of the key step: proceed (go on), aborted (the user declined:
// stop silently) or failed (stop and show the message). Immutable.
class InlineImportOutcome {
 public:
  enum class Kind { proceed, aborted, failed };

  static const InlineImportOutcome proceed;
  static const InlineImportOutcome aborted;
  static InlineImportOutcome failed(std::string message);

  Kind kind() const { return kind_; }
  bool isProceed() const { return kind_ == Kind::proceed; }
  bool isAborted() const { return kind_ == Kind::aborted; }
  bool isFailed() const { return kind_ == Kind::failed; }
  // Set only for a failed outcome.
  const std::optional<std::string>& message() const { return message_; }
  // "_Outcome.proceed", "_Outcome.aborted", "_Outcome.failed".
  std::string toString() const;

  bool operator==(const InlineImportOutcome&) const = default;

 private:
  InlineImportOutcome(Kind kind, std::optional<std::string> message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::optional<std::string> message_;
};

void ensureManifestIsImportableOrLocallyKeyed(PageContext& context, QObject* owner, const Json& manifest,
                                              std::function<void(InlineImportOutcome)> done);

}  // namespace corvane::ui

#pragma once
// Protection of destination secrets at rest. The "destinations" column of a
// backup set row holds the list of destination JSON forms; before the row is
// written, the secret value of each S3 ("secret_key") and Azure
// ("access_key") destination is replaced by its machine-protected form
//   "cvprotected:v1:" + base64(MachineProtector::protect(secret))
// and the reader turns it back. A value without that marker is a plain value
// from an older version: it is read as it is and protected at the next write.
// Stateless apart from the protector; any thread.

#include <string>

#include "services/protect/machine_protector.h"

namespace corvane {

inline constexpr const char* kProtectedSecretMarker = "cvprotected:v1:";

// The destinations text with every plain secret protected. Raises StateError
// when protection fails: a secret is never written in the clear instead.
// Text that is not a JSON list is returned unchanged (it holds no secret the
// model could have put there).
std::string protectDestinationSecrets(const std::string& destinationsText, MachineProtector& protector);

// The destinations text with every protected secret unprotected. A value that
// cannot be unprotected (a secret from another machine, a lost machine
// secret) is left in its protected form, with a diagnostic line naming the
// set and the destination but never a secret, so that writing the set back
// does not destroy it; the destination then fails to authenticate until its
// secret is entered again.
std::string unprotectDestinationSecrets(const std::string& destinationsText, MachineProtector& protector,
                                        const std::string& setIdForLog);

}  // namespace corvane

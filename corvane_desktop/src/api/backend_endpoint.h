#pragma once
// Where the account backend lives: one project root serves authentication
// ("/auth/v1"), the REST view of tables ("/rest/v1") and the server functions
// ("/functions/v1"). Nothing is built in: the root and the public API key come
// from the settings (`supabase_url`, which holds the functions endpoint, and
// the public key) or from the caller. Plain value; any thread.

#include <chrono>
#include <optional>
#include <string>

namespace corvane {

struct BackendEndpoint {
  std::string projectUrl;  // "https://<project>" without a trailing slash
  std::string apiKey;      // the project's public (anonymous) key; never a secret key
  // The customer portal whose "/en/auth/reset-password" page finishes a
  // password reset; empty leaves "redirect_to" out of the reset request.
  std::string portalUrl;
  std::chrono::milliseconds timeout{60000};
  std::chrono::milliseconds connectTimeout{15000};

  std::string functionsUrl() const { return projectUrl + "/functions/v1"; }
  std::string passwordResetPage() const { return portalUrl.empty() ? "" : portalUrl + "/en/auth/reset-password"; }

  // From the settings: `supabase_url` is the functions endpoint; the project
  // root is that text with every "/functions/v1" removed (and trailing
  // slashes dropped). Raises StateError "Account backend address is not
  // configured" when the address is absent or empty.
  static BackendEndpoint fromSettings(const std::optional<std::string>& supabaseUrl,
                                      const std::optional<std::string>& apiKey,
                                      const std::string& portalUrl = "");
  // The project root of a functions endpoint, as above.
  static std::string projectRootOf(const std::string& functionsUrl);
};

}  // namespace corvane

/*
 * Turns the settings text into a BackendEndpoint: fromSettings refuses an absent or empty address,
 * then has projectRootOf reduce it to the root.
 */
#include "api/backend_endpoint.h"

#include "common/errors.h"

namespace corvane {

std::string BackendEndpoint::projectRootOf(const std::string& functionsUrl) {
  static const std::string kSuffix = "/functions/v1";
  std::string root = functionsUrl;
  for (auto pos = root.find(kSuffix); pos != std::string::npos; pos = root.find(kSuffix)) root.erase(pos, kSuffix.size());
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

BackendEndpoint BackendEndpoint::fromSettings(const std::optional<std::string>& supabaseUrl,
                                              const std::optional<std::string>& apiKey,
                                              const std::string& portalUrl) {
  if (!supabaseUrl || supabaseUrl->empty()) throw StateError("Account backend address is not configured");
  BackendEndpoint e;
  e.projectUrl = projectRootOf(*supabaseUrl);
  // A missing key is no error here; it becomes empty text.
  e.apiKey = apiKey.value_or("");
  e.portalUrl = portalUrl;
  return e;
}

}  // namespace corvane

#pragma once
// The brand logo's image, downloaded from the address the account's profile
// gives. Only http and https addresses are fetched; the body is capped at
// 1 MiB (the transfer stops there) and the request at 15 s, so a hostile or
// broken address cannot fill memory or hold a worker. Raises StateError
// ("LogoFetch: ...") on a refused address, a failed or oversized reply.
// Blocking; any thread.
#include <QtCore/QByteArray>

#include <cstddef>
#include <string>

#include "net/http_transport.h"

namespace corvane::ui {

inline constexpr std::size_t kLogoMaxBytes = 1024 * 1024;

QByteArray fetchLogoImage(HttpTransport& transport, const std::string& url, std::size_t maxBytes = kLogoMaxBytes);

}  // namespace corvane::ui

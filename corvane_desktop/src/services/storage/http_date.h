#pragma once
// Request dates of the storage protocols, formatted from the UTC calendar
// with fixed English names: never from the process locale. Pure; thread-safe.

#include <string>

#include "common/time_format.h"

namespace corvane {

// "20130524T000000Z" (Signature Version 4 request date).
std::string amzDate(SystemTime t);
// "Mon, 02 Mar 2026 04:05:06 GMT" (RFC 1123, the Azure x-ms-date form).
std::string rfc1123Date(SystemTime t);

}  // namespace corvane

/*
 * Builds the Azure Shared Key string to sign for one request and signs it with HMAC-SHA256. Header
 * and query names are first lower-cased into ordered maps, so the caller's spelling and order of
 * names do not matter. The service rebuilds the same string from the request it receives, so one
 * changed separator or line makes it refuse the signature.
 */
#include "services/storage/shared_key_signer.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "common/base64.h"
#include "services/storage/hmac.h"

namespace corvane {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

SharedKeyResult signSharedKey(const SharedKeyInput& input, ByteSpan key) {
  std::map<std::string, std::string> headers;
  // Names that differ only in case share one entry, and the later value wins.
  for (const auto& [name, value] : input.headers) headers[lower(name)] = value;
  auto value = [&](const char* name) -> std::string {
    auto it = headers.find(name);
    if (it == headers.end()) return {};
    if (it->first == "content-length" && it->second == "0") return {};
    return it->second;
  };

  std::string s = input.method + "\n";
  for (const char* name : {"content-encoding", "content-language", "content-length", "content-md5", "content-type",
                           "date", "if-modified-since", "if-match", "if-none-match", "if-unmodified-since", "range"}) {
    // An absent header still adds its newline, which keeps the eleven positions fixed.
    s += value(name) + "\n";
  }
  // std::map keeps the x-ms-* names in byte order already.
  for (const auto& [name, v] : headers) {
    if (name.rfind("x-ms-", 0) == 0) s += name + ":" + v + "\n";
  }
  s += "/" + input.account + (input.path.empty() ? std::string("/") : input.path);
  std::map<std::string, std::vector<std::string>> query;
  for (const auto& [name, v] : input.query) query[lower(name)].push_back(v);
  for (auto& [name, values] : query) {
    std::sort(values.begin(), values.end());
    s += "\n" + name + ":";
    for (std::size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + values[i];
  }

  SharedKeyResult result;
  result.stringToSign = s;
  HmacDigest mac = hmacSha256(key, s);
  result.signature = base64Encode(ByteSpan(mac.data(), mac.size()));
  result.authorization = "SharedKey " + input.account + ":" + result.signature;
  return result;
}

}  // namespace corvane

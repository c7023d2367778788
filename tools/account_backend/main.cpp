// corvane_account_backend: runs the account-backend stand-in until SIGINT or
// SIGTERM. The first line on standard output is "listening on
// 127.0.0.1:<port>", so a parent that asked for port 0 learns the port.

#include <iostream>
#include <string>

#include "account_backend/account_backend_server.h"
#include "standin_main/standin_main.h"

namespace {
constexpr const char* kUsage =
    "usage: corvane_account_backend --api-key <key> [--port <n>] [--db <file>] [--jwt-secret <s>]\n"
    "                               [--token-ttl <seconds>] [--autoconfirm] [--google-email <e-mail>]\n";
}  // namespace

int main(int argc, char** argv) {
  using namespace corvane::standin;
  AccountBackendOptions options;
  options.dbPath = "account-backend.db";
  int port = 0;
  const bool parsed = parseStandinFlags(
      argc, argv,
      {{"--port", true, [&](const std::string& v) { port = std::stoi(v); }},
       {"--db", true, [&](const std::string& v) { options.dbPath = v; }},
       {"--api-key", true, [&](const std::string& v) { options.apiKey = v; }},
       {"--jwt-secret", true, [&](const std::string& v) { options.jwtSecret = v; }},
       {"--token-ttl", true, [&](const std::string& v) { options.accessTokenTtlSeconds = std::stoll(v); }},
       {"--autoconfirm", false, [&](const std::string&) { options.autoConfirmSignUps = true; }},
       {"--google-email", true, [&](const std::string& v) { options.googleEmail = v; }}},
      kUsage);
  if (!parsed || options.apiKey.empty()) {
    if (parsed) std::cerr << kUsage;
    return 2;
  }
  return serveUntilStopped<AccountBackendServer>("AccountBackend", options, port);
}

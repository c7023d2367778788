// corvane_account_backend: runs the account-backend stand-in until SIGINT or
// SIGTERM. The first line on standard output is "listening on
// 127.0.0.1:<port>", so a parent that asked for port 0 learns the port.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "account_backend/account_backend_server.h"

namespace {
void usage() {
  std::cerr << "usage: corvane_account_backend --api-key <key> [--port <n>] [--db <file>] [--jwt-secret <s>]\n"
               "                               [--token-ttl <seconds>] [--autoconfirm] [--google-email <e-mail>]\n";
}
}  // namespace

int main(int argc, char** argv) {
  corvane::standin::AccountBackendOptions options;
  options.dbPath = "account-backend.db";
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (a == "--port") port = std::stoi(next());
      else if (a == "--db") options.dbPath = next();
      else if (a == "--api-key") options.apiKey = next();
      else if (a == "--jwt-secret") options.jwtSecret = next();
      else if (a == "--token-ttl") options.accessTokenTtlSeconds = std::stoll(next());
      else if (a == "--autoconfirm") options.autoConfirmSignUps = true;
      else if (a == "--google-email") options.googleEmail = next();
      else {
        usage();
        return 2;
      }
    } catch (const std::exception&) {
      usage();
      return 2;
    }
  }
  if (options.apiKey.empty()) {
    usage();
    return 2;
  }

  // Block the stop signals before any thread starts so only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    corvane::standin::AccountBackendServer server(options);
    int bound = server.start(port);
    std::cout << "listening on 127.0.0.1:" << bound << std::endl;
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "AccountBackend: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

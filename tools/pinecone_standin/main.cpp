// corvane_pinecone_standin: runs the Pinecone stand-in until SIGINT or
// SIGTERM. The first line on standard output is "listening on
// 127.0.0.1:<port>", so a parent that asked for port 0 learns the port.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "pinecone_standin/pinecone_server.h"

namespace {
void usage() {
  std::cerr << "usage: corvane_pinecone_standin --api-key <key> [--port <n>] [--ready-after-describes <n>]\n"
               "                                [--ready-after-ms <ms>]\n";
}
}  // namespace

int main(int argc, char** argv) {
  corvane::standin::PineconeOptions options;
  options.apiKey.clear();
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    std::string value = argv[++i];
    try {
      if (a == "--port") port = std::stoi(value);
      else if (a == "--api-key") options.apiKey = value;
      else if (a == "--ready-after-describes") options.readyAfterDescribes = std::stoi(value);
      else if (a == "--ready-after-ms") options.readyAfterMs = std::stoi(value);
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

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    corvane::standin::PineconeServer server(options);
    int bound = server.start(port);
    std::cout << "listening on 127.0.0.1:" << bound << std::endl;
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "PineconeStandin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

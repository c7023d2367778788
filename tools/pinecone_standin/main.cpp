// corvane_pinecone_standin: runs the Pinecone stand-in until SIGINT or
// SIGTERM. The first line on standard output is "listening on
// 127.0.0.1:<port>", so a parent that asked for port 0 learns the port.

#include <iostream>
#include <string>

#include "pinecone_standin/pinecone_server.h"
#include "standin_main/standin_main.h"

namespace {
constexpr const char* kUsage =
    "usage: corvane_pinecone_standin --api-key <key> [--port <n>] [--ready-after-describes <n>]\n"
    "                                [--ready-after-ms <ms>]\n";
}  // namespace

int main(int argc, char** argv) {
  using namespace corvane::standin;
  PineconeOptions options;
  options.apiKey.clear();
  int port = 0;
  const bool parsed = parseStandinFlags(
      argc, argv,
      {{"--port", true, [&](const std::string& v) { port = std::stoi(v); }},
       {"--api-key", true, [&](const std::string& v) { options.apiKey = v; }},
       {"--ready-after-describes", true, [&](const std::string& v) { options.readyAfterDescribes = std::stoi(v); }},
       {"--ready-after-ms", true, [&](const std::string& v) { options.readyAfterMs = std::stoi(v); }}},
      kUsage);
  if (!parsed || options.apiKey.empty()) {
    if (parsed) std::cerr << kUsage;
    return 2;
  }
  return serveUntilStopped<PineconeServer>("PineconeStandin", options, port);
}

#pragma once
// The start-up every loopback stand-in executable shares: its command-line
// flags, and serving until SIGINT or SIGTERM with the bound port as the first
// line of standard output ("listening on 127.0.0.1:<port>"), so a parent that
// asked for port 0 learns the port.

#include <pthread.h>

#include <csignal>
#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace corvane::standin {

struct StandinFlag {
  std::string name;  // "--port"
  bool takesValue = true;
  // Takes the flag's value (empty for a switch); raises on a value it refuses.
  std::function<void(const std::string& value)> apply;
};

// Applies argv's flags. False, after `usage` on standard error, for an
// unknown flag, a missing value or a refused one.
inline bool parseStandinFlags(int argc, char** argv, const std::vector<StandinFlag>& flags, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    const StandinFlag* flag = nullptr;
    for (const StandinFlag& f : flags) {
      if (f.name == name) flag = &f;
    }
    if (!flag || (flag->takesValue && i + 1 >= argc)) {
      std::cerr << usage;
      return false;
    }
    try {
      flag->apply(flag->takesValue ? std::string(argv[++i]) : std::string());
    } catch (const std::exception&) {
      std::cerr << usage;
      return false;
    }
  }
  return true;
}

// Starts `Server(options)` on `port` (0: a free one) of 127.0.0.1, prints the
// port line, and stops the server at SIGINT or SIGTERM. Returns the exit
// code: 0, or 1 after "<component>: <error>" on standard error.
template <typename Server, typename Options>
int serveUntilStopped(const char* component, const Options& options, int port) {
  // Block the stop signals before any thread starts so only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  try {
    Server server(options);
    const int bound = server.start(port);
    std::cout << "listening on 127.0.0.1:" << bound << std::endl;
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << component << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace corvane::standin

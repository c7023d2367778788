#pragma once
// The command-line flags of a benchmark: "--name value" pairs and bare
// switches, each applied to the benchmark's own settings.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace corvane::bench {

struct BenchFlag {
  std::string name;  // "--files"
  // Takes the value (empty for a switch); raises on a value it cannot use.
  std::function<void(const std::string& value)> apply;
  bool takesValue = true;
};

// Applies argv's flags; ends the process with status 2, after a line on
// standard error, at an unknown flag, a missing value or an unusable one.
inline void parseBenchFlags(int argc, char** argv, const std::vector<BenchFlag>& flags) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    const BenchFlag* flag = nullptr;
    for (const BenchFlag& f : flags) {
      if (f.name == name) flag = &f;
    }
    if (!flag) {
      std::fprintf(stderr, "unknown argument %s\n", name.c_str());
      std::exit(2);
    }
    if (flag->takesValue && i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", name.c_str());
      std::exit(2);
    }
    const std::string value = flag->takesValue ? argv[++i] : "";
    try {
      flag->apply(value);
    } catch (const std::exception&) {
      std::fprintf(stderr, "%s does not take %s\n", name.c_str(), value.c_str());
      std::exit(2);
    }
  }
}

}  // namespace corvane::bench

/*
 * Builds four small drive folders with known contents before each test and deletes them
 * afterwards. The constructor fills in the host description, including the function that turns
 * Windows paths into folders under the root, and the wbadmin helper hands that host to the
 * simulator.
 */
#pragma once
// A scratch host for the stand-in's own tests: volumes as folders under a
// temporary root, a fixed clock, the drive map of the simulated host.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "wbadmin_sim.h"

namespace corvane::wsbsim::testing {

namespace fs = std::filesystem;

inline void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that cannot be opened reads as an empty string.
inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The same seed gives the same bytes on every run, since the standard fixes the mt19937 sequence.
inline std::string seeded(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class ScratchHost : public ::testing::Test {
 protected:
  ScratchHost() {
    // Process id plus counter keeps test processes running side by side, and tests within one
    // process, in separate folders.
    root_ = fs::temp_directory_path() / ("wsbsim-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::remove_all(root_);
    host_.stateDir = root_ / "wsb";
    host_.computerName = "SRV01";
    host_.now = std::chrono::sys_days{std::chrono::year{2024} / 1 / 15} + std::chrono::hours(8) +
                std::chrono::minutes(30) + std::chrono::seconds(12);
    for (const char* l : {"C", "D", "E", "F"}) {
      fs::create_directories(root_ / "drives" / l);
      host_.volumes.push_back({l, root_ / "drives" / l, std::string(l) == "C", std::string(l) == "C"});
    }
    host_.mapPath = [this](const std::string& w) {
      if (w.starts_with("\\\\")) {
        std::string rest = w.substr(2);
        std::replace(rest.begin(), rest.end(), '\\', '/');
        return root_ / "unc" / rest;
      }
      // Drops the drive prefix, so f:\Corvane\bmr becomes drives/F/Corvane/bmr, and a bare F:
      // gives the drive folder itself.
      std::string rest = w.size() > 3 ? w.substr(3) : "";
      std::replace(rest.begin(), rest.end(), '\\', '/');
      return root_ / "drives" / std::string(1, static_cast<char>(std::toupper(w[0]))) / rest;
    };
    for (const char* hive : {"SYSTEM", "SOFTWARE", "SAM", "SECURITY"}) {
      // The second letter is the seed because all four names start with S; Y, O, A and E give each
      // hive different bytes.
      writeFile(drive("C") / "Windows/System32/config" / hive, seeded(20000, hive[1]));
    }
    writeFile(drive("D") / "data/report.txt", "quarterly figures\n");
    writeFile(drive("D") / "data/blob.bin", seeded(50000, 7));
  }
  ~ScratchHost() override { fs::remove_all(root_); }

  fs::path drive(const std::string& l) const { return root_ / "drives" / l; }
  ToolAnswer wbadmin(std::vector<std::string> args) { return runWbadmin(args, host_); }

  static int& counter() {
    static int n = 0;
    return n;
  }

  fs::path root_;
  WbadminHost host_;
};

}  // namespace corvane::wsbsim::testing

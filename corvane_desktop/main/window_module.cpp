#include "window_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <iostream>
#include <system_error>

namespace corvane {

std::string defaultWindowModulePath() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return kWindowModuleName;  // the loader's search path then
  return (self.parent_path() / kWindowModuleName).string();
}

int runWindowFromModule(int argc, char** argv, bool trayOnly, const std::string& modulePath) {
  // Every symbol is bound now, so a module that does not match this
  // executable fails here with the name of what is missing, not mid-run.
  void* module = ::dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    std::cerr << "corvane: the window cannot start: " << (why ? why : modulePath) << std::endl;
    return 1;
  }
  using Entry = int (*)(int, char**, int);
  auto entry = reinterpret_cast<Entry>(::dlsym(module, kWindowModuleEntry));
  if (entry == nullptr) {
    std::cerr << "corvane: the window cannot start: " << modulePath << " has no entry point "
              << kWindowModuleEntry << std::endl;
    return 1;
  }
  // Never unloaded: Qt keeps threads and exit handlers of its own.
  return entry(argc, argv, trayOnly ? 1 : 0);
}

}  // namespace corvane

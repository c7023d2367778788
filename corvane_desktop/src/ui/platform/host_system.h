#pragma once
// HostSystem: the operating system the window runs on, for the texts that
// must be true of it (the form of a folder's path, how the background task
// is registered, facilities only Windows has such as shadow copies). Each
// such text is a pure function of a HostSystem beside its page, called with
// thisHostSystem(), so one test run checks the Windows and the Linux form.
// (The enumerator is not called `linux`: compilers in GNU mode define that
// name as a macro.)

namespace corvane::ui {

enum class HostSystem { windows, linuxOs };

constexpr HostSystem thisHostSystem() {
#ifdef _WIN32
  return HostSystem::windows;
#else
  return HostSystem::linuxOs;
#endif
}

// Shadow copies (VSS), which read files in use, are Windows' own: no other
// system has them, so nothing offers or names them there.
constexpr bool hasShadowCopies(HostSystem system) { return system == HostSystem::windows; }

}  // namespace corvane::ui

/*
 * Judges the owner and mode bits of the executable first and of its folder second, and answers
 * with the first objection found.
 */
#include "services/service_control/install_safety.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace corvane {

namespace {

std::optional<std::string> refusalFor(const std::string& what, const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the target's owner and mode are judged. A path that cannot be
  // examined is refused too.
  if (::stat(path.c_str(), &st) != 0) {
    return "Install refused: cannot check who may change " + what + " " + path + ": " + std::strerror(errno);
  }
  const std::string tail =
      ", and the background task would run the program with the highest rights. Move Corvane to a folder that only "
      "administrators can change.";
  if (st.st_uid != 0) return "Install refused: " + what + " " + path + " is not owned by an administrator" + tail;
  // Either write bit is enough: 0775 has the group's and is refused, 0757 has the others' and is
  // refused, 0755 has neither.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "Install refused: " + what + " " + path + " can be changed by users who are not administrators" + tail;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> installRefusal(const std::string& executablePath) {
  if (auto why = refusalFor("the program", executablePath)) return why;
  const std::string folder = std::filesystem::path(executablePath).parent_path().string();
  return refusalFor("the folder", folder.empty() ? "/" : folder);
}

}  // namespace corvane

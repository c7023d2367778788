/*
 * Passes a ServiceResult from one process to another as a small JSON file, and provides the
 * temporary folder that holds it. Reading is tolerant: a file that does not parse or lacks a
 * required field gives none, so the caller can fall back on something else.
 */
#include "services/service_control/service_result_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/errors.h"
#include "platform/atomic_file.h"

namespace corvane {

void writeServiceResultFile(const std::filesystem::path& path, const ServiceResult& result) {
  // Encoded before the file is created, so a failure here leaves no file behind.
  const std::string text = result.toString();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw FileSystemError("create failed", path.string(), errno);
  try {
    writeAllToFd(fd, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), path.string());
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

std::optional<ServiceResult> readServiceResultFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions switched off, broken text gives a discarded value, which the object test below
  // rejects.
  const Json j = Json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("success") || !j["success"].is_boolean() || !j.contains("message") ||
      !j["message"].is_string()) {
    return std::nullopt;
  }
  // Unlike the other two fields, a missing or mistyped "warning" simply counts as false.
  const bool warning = j.contains("warning") && j["warning"].is_boolean() && j["warning"].get<bool>();
  return ServiceResult{j["success"].get<bool>(), warning, j["message"].get<std::string>()};
}

PrivateTempFolder::PrivateTempFolder() {
  const char* t = std::getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/corvane-elevated-XXXXXX";
  // mkdtemp makes the folder with mode 0700.
  if (!::mkdtemp(tmpl.data())) throw FileSystemError("create folder failed", tmpl, errno);
  path_ = tmpl;
}

PrivateTempFolder::~PrivateTempFolder() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace corvane

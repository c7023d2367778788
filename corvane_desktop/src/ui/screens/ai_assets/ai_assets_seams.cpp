#include "ui/screens/ai_assets/ai_assets_seams.h"

#include <QtCore/QDateTime>
#include <QtCore/QSysInfo>

#include <cstdlib>

namespace corvane::ui {

AiAssetsSeams machineAiAssetsSeams() {
  AiAssetsSeams s;
  s.scan = [] { return AiAssetsScanner::scanAll(); };
  s.hostName = []() -> std::optional<std::string> {
    // The computer's name as Windows gives it, else the network host name.
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
      const char* v = std::getenv(name);
      if (v && *v) return std::string(v);
    }
    const std::string host = QSysInfo::machineHostName().toStdString();
    if (!host.empty()) return host;
    return std::nullopt;
  };
  s.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  return s;
}

}  // namespace corvane::ui

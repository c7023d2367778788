/*
 * Builds the request for one PowerShell run and trims text.
 */
#include "services/host/powershell.h"

#include "winhost/windows_tools.h"

namespace corvane {

ProcessRequest powerShellRequest(const std::string& script, OutputEncoding encoding) {
  ProcessRequest req;
  req.program = windows_tools::kPowerShell;
  for (const char* a : windows_tools::kPowerShellArgs) req.args.push_back(a);
  // The script goes last, as one argument, because PowerShell takes what follows "-Command" as the
  // code to run.
  req.args.push_back(script);
  req.encoding = encoding;
  return req;
}

std::string trimmed(const std::string& text) {
  auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

}  // namespace corvane

// The apply scripts as written: each template filled with paths that hold
// every kind of single quote, a token's own name and spaces, compared with
// its golden copy (testdata/*.golden.ps1), and the lines that keep the swap
// safe checked by name.
#include "services/update/apply_scripts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <cstring>
#include <regex>
#include <sstream>

#include "common/errors.h"
#include "winhost/ps_quote.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

const fs::path kTestData = fs::path(__FILE__).parent_path() / "testdata";

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Values of a user whose name and folders hold ', ’, ‛, a token's name and spaces.
std::map<std::string, std::string> hostileValues() {
  const std::string home = "C:\\Users\\O'Neil ’ ‛ZZ_PID_ZZ\\AppData\\Roaming\\Corvane\\updates";
  const std::string install = "C:\\Program Files\\Corvane ZZ_EXE_ZZ";
  return {{"LOG", "C:\\ProgramData\\Corvane\\updates\\apply-update.log"},
          {"STATUS", "C:\\ProgramData\\Corvane\\updates\\apply-update-status.json"},
          {"INSTALL", install},
          {"EXE", install + "\\corvane_desktop.exe"},
          {"EXTRACTED", home + "\\extract-1.30.0"},
          {"ZIP", home + "\\corvane-windows-1.30.0.zip"},
          {"MSIX", home + "\\corvane-windows-1.30.0.msix"},
          {"SETUP", home + "\\corvane-windows-1.30.0.exe"},
          {"EXPECTED", "1.30.0"},
          {"PUBLISHER", "Pellwick Software Ltd."}};
}

struct Golden {
  ApplyScriptKind kind;
  const char* file;
};
const Golden kGoldens[] = {{ApplyScriptKind::zip, "apply-update.golden.ps1"},
                           {ApplyScriptKind::msix, "apply-msix-update.golden.ps1"},
                           {ApplyScriptKind::exe, "apply-exe-update.golden.ps1"}};

TEST(ApplyScriptsTest, FilledTemplatesMatchTheirGoldenCopies) {
  for (const Golden& g : kGoldens) {
    SCOPED_TRACE(g.file);
    const std::string script = fillTemplate(applyScriptTemplate(g.kind), hostileValues(), 4242);
    if (std::getenv("CORVANE_WRITE_GOLDEN")) std::ofstream(kTestData / g.file, std::ios::binary) << script;
    EXPECT_EQ(script, readText(kTestData / g.file));
  }
}

TEST(ApplyScriptsTest, EveryTokenIsFilledOnceAndValuesAreNeverRescanned) {
  const auto values = hostileValues();
  for (const Golden& g : kGoldens) {
    SCOPED_TRACE(g.file);
    const std::string tmpl(applyScriptTemplate(g.kind));
    const std::string script = fillTemplate(tmpl, values, 4242);
    // The process id goes in bare.
    EXPECT_NE(script.find("$ParentPid = 4242\n"), std::string::npos);
    // Every value the template names sits in one literal with each of its
    // quote characters doubled; the token names inside values stay as text.
    std::smatch m;
    std::string rest = tmpl;
    const std::regex token("ZZ_([A-Z]+)_ZZ");
    int tokens = 0;
    while (std::regex_search(rest, m, token)) {
      ++tokens;
      const std::string name = m[1];
      if (name != "PID") {
        std::string quoted = values.at(name);
        for (const char* q : {"'", "’", "‛"}) {
          std::string doubled;
          std::size_t at = 0, found;
          while ((found = quoted.find(q, at)) != std::string::npos) {
            doubled += quoted.substr(at, found - at) + q + q;
            at = found + std::strlen(q);
          }
          quoted = doubled + quoted.substr(at);
        }
        EXPECT_NE(script.find("'" + quoted + "'"), std::string::npos) << name;
      }
      rest = m.suffix();
    }
    EXPECT_GE(tokens, 4);
    // Outside the inserted literals no token is left.
    std::string bare = script;
    for (const auto& [name, value] : values) {
      const std::string literal = psQuote(value);
      for (std::size_t at; (at = bare.find(literal)) != std::string::npos;) bare.erase(at, literal.size());
    }
    EXPECT_FALSE(std::regex_search(bare, token)) << "a token left outside a literal";
  }
}

TEST(ApplyScriptsTest, AMissingValueRaisesInsteadOfLeavingAToken) {
  auto values = hostileValues();
  values.erase("LOG");
  EXPECT_THROW(fillTemplate(applyScriptTemplate(ApplyScriptKind::zip), values, 1), StateError);
}

TEST(ApplyScriptsTest, TheSwapKeepsUserFilesRestartsTheRunnerAndRechecksTheInstaller) {
  const std::string zip = fillTemplate(applyScriptTemplate(ApplyScriptKind::zip), hostileValues(), 1);
  EXPECT_NE(zip.find("robocopy $ExtractDir $InstallDir /E /R:5 /W:1 /NFL /NDL /NJH /NJS"), std::string::npos);
  EXPECT_EQ(zip.find("/MIR"), std::string::npos) << "a purging copy deletes the user's files";
  for (ApplyScriptKind kind : {ApplyScriptKind::zip, ApplyScriptKind::msix, ApplyScriptKind::exe}) {
    const std::string s(applyScriptTemplate(kind));
    SCOPED_TRACE(applyScriptFileName(kind));
    EXPECT_NE(s.find("schtasks /End /TN $TaskName"), std::string::npos);
    EXPECT_NE(s.find("schtasks /Run /TN $TaskName"), std::string::npos);
    // The task is ended before the processes and started after the swap.
    EXPECT_LT(s.find("schtasks /End"), s.find("Get-Process -Name 'corvane_desktop'"));
    EXPECT_GT(s.rfind("schtasks /Run"), s.find("Write-Status 'killing-processes'"));
  }
  const std::string exe(applyScriptTemplate(ApplyScriptKind::exe));
  EXPECT_NE(exe.find("Get-AuthenticodeSignature -LiteralPath $SetupPath"), std::string::npos);
  EXPECT_NE(exe.find("$subject -ne $Publisher"), std::string::npos);
  // Each elevated start of the installer comes right after its check.
  std::size_t at = 0;
  int starts = 0;
  while ((at = exe.find("Start-Process -FilePath $SetupPath", at)) != std::string::npos) {
    ++starts;
    const std::size_t check = exe.rfind("Assert-Signed", at);
    ASSERT_NE(check, std::string::npos);
    EXPECT_LT(at - check, 400u) << "no check right before the start at " << at;
    ++at;
  }
  EXPECT_EQ(starts, 2);
}

}  // namespace
}  // namespace corvane

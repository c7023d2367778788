// `connectivity test`: writes, reads back and deletes a small probe object at
// the built-in cloud destination and prints the outcome; nothing is stored.
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "common/visible_text.h"
#include "services/storage/connectivity_tester.h"

namespace corvane {

int connectivityCommand(CliContext& ctx, const CliArgs& args) {
  if (!args.empty() && args[0] != "test") {
    errorOut(ctx, "Usage: corvane connectivity test");
    return 1;
  }
  const ConnectivityResult result = ConnectivityTester::run(ctx.db());
  if (ctx.json()) {
    output(ctx, result.toJson());
  } else {
    const Json json = result.toJson();
    std::ostream& out = ctx.out();
    out << (result.success ? "SUCCESS" : "FAIL") << '\n'
        << "  latency_ms: " << result.latencyMs << '\n'
        << "  tested_at:  " << json["tested_at"].get<std::string>() << '\n';
    if (result.error) out << "  error:      " << oneLineText(*result.error) << '\n';
    if (result.errorDetail) out << "  detail:     " << oneLineText(*result.errorDetail) << '\n';
  }
  return result.success ? 0 : 1;
}

}  // namespace corvane

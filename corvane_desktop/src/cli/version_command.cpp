/*
 * Prints the agent version, as JSON or as a plain line, and returns 0 in both cases.
 */
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "cli/usage_text.h"

namespace corvane {

int versionCommand(CliContext& ctx, const CliArgs&) {
  if (ctx.json()) {
    output(ctx, Json{{"version", kAgentVersion}});
  } else {
    ctx.out() << "Corvane Desktop Agent " << kAgentVersion << '\n';
  }
  return 0;
}

}  // namespace corvane

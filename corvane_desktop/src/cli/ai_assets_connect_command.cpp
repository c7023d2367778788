// `ai-assets connect` and `ai-assets connections`: a provider key tested and
// stored encrypted under the device key, and the stored connections listed
// or deleted. The key comes from --api-key "-" (standard input), the
// environment (CORVANE_AI_API_KEY) or, with a warning, the command line; it
// is never printed.

#include <iostream>

#include "cli/ai_assets_cli.h"
#include "cli/cli_output.h"
#include "cli/secret_option.h"
#include "common/visible_text.h"
#include "services/ai_assets/ai_connection_service.h"

namespace corvane {

// Tests a provider key against its service and stores it, then lists or deletes what has been
// stored. Connecting runs in a fixed order: the key is resolved, the device key is read and
// parsed, the connection is tested, and a failure at one step returns before the next, so a key
// that fails its test is not saved. The listing and deleting command talks to the account API
// directly and needs no device key. Both commands report failures through errorOut and return 1,
// and return 0 on success.
int aiAssetsConnect(CliContext& ctx, const CliArgs& args) {
  const auto provider = aiOption(args, "--provider");
  const auto endpoint = aiOption(args, "--endpoint");
  const auto name = aiOption(args, "--name");
  std::optional<std::string> apiKey;
  try {
    // Resolving may throw, so the optional is declared outside the try block and its value stays
    // in scope for the checks below.
    apiKey = resolveSecret({"--api-key", "CORVANE_AI_API_KEY"}, aiOption(args, "--api-key"), std::cin, std::cerr);
  } catch (const std::exception& e) {
    errorOut(ctx, exceptionText(e));
    return 1;
  }
  // An empty key counts as a missing one, so an empty line on standard input ends in the usage
  // text and not in a request.
  if (!provider || !apiKey || apiKey->empty()) {
    errorOut(ctx, "Usage: corvane ai-assets connect --provider <p> --api-key <k> [--name <display-name>] [--endpoint <url>]");
    return 1;
  }
  // The argument of value_or is evaluated even when a name was given, so this line must stay below
  // the check of provider. With "pinecone" and no name the result is "pinecone connection".
  const std::string displayName = name.value_or(*provider + " connection");
  const auto keyText = storedDeviceKey(ctx);
  if (!keyText) {
    errorOut(ctx, "Device key not available. Run the GUI to log in and derive your encryption key first.");
    return 1;
  }
  const auto key = parseDeviceKey(keyText);
  if (!key) {
    errorOut(ctx, "Could not parse device key. Re-login through the GUI.");
    return 1;
  }
  AiConnectionService service(ctx.api(), *key, aiAdapterOptions(ctx));
  auto& out = ctx.out();
  // std::endl flushes, so the user sees this line while the request is still under way.
  out << "Testing " << oneLineText(*provider) << " connection..." << std::endl;
  ConnectionTestResult test = service.testConnection(*apiKey, endpoint, *provider);
  if (!test.ok) {
    errorOut(ctx, "Connection test failed: " + test.message.value_or(""));
    return 1;
  }
  out << "✓ Connected. Found " << test.availableIndexes.size() << " indexes:\n";
  for (const auto& index : test.availableIndexes) {
    // Index names come from the server, so they pass through oneLineText before they reach the
    // terminal.
    out << "  - " << oneLineText(index.name);
    if (index.dimension) out << " (dim=" << *index.dimension << ")";
    out << "\n";
  }
  out << "Saving connection..." << std::endl;
  StoredAiConnection saved;
  try {
    saved = service.saveConnection(*apiKey, displayName, endpoint, *provider);
  } catch (const std::exception& e) {
    errorOut(ctx, "Failed to save connection: " + exceptionText(e));
    return 1;
  }
  if (ctx.json()) {
    Json names = Json::array();
    for (const auto& index : test.availableIndexes) names.push_back(index.name);
    output(ctx, Json{{"connection",
                      {{"id", saved.id},
                       {"provider", saved.provider},
                       {"display_name", saved.displayName},
                       {"status", saved.status},
                       {"available_indexes", names}}}});
  } else {
    out << "✓ Connection saved. ID: " << oneLineText(saved.id) << "\n"
        << "  Use: corvane ai-assets backup --connection " << oneLineText(saved.id) << " --index <name>\n";
  }
  return 0;
}

int aiAssetsConnections(CliContext& ctx, const CliArgs& args) {
  const std::string action = args.empty() ? "list" : args[0];
  if (action == "list") {
    Json connections;
    try {
      Json reply = ctx.api().aiConnectionList();
      // A reply without "connections", or with something other than an array there, is treated as
      // an empty list.
      auto it = reply.find("connections");
      connections = it != reply.end() && it->is_array() ? *it : Json::array();
    } catch (const std::exception& e) {
      errorOut(ctx, "Failed to list connections: " + exceptionText(e));
      return 1;
    }
    // The JSON branch comes before the empty check, so a script gets an empty array and not the
    // sentence meant for people.
    if (ctx.json()) {
      output(ctx, Json{{"connections", connections}});
      return 0;
    }
    auto& out = ctx.out();
    if (connections.empty()) {
      out << "No AI connections configured.\n"
          << "Add one: corvane ai-assets connect --provider pinecone --api-key <key>\n";
      return 0;
    }
    // A missing field, or one that is not a string, gives the fallback; get<std::string>() on a
    // number would throw.
    auto text = [](const Json& c, const char* key, const std::string& fallback = "") {
      auto it = c.find(key);
      return it != c.end() && it->is_string() ? it->get<std::string>() : fallback;
    };
    out << padRight("ID", 38) << " " << padRight("Provider", 12) << " " << padRight("Display Name", 28) << " Status\n";
    std::string rule;
    // The rule is built by appending because "─" takes several bytes in UTF-8 and does not fit the
    // fill constructor, which repeats one char.
    for (int i = 0; i < 95; ++i) rule += "─";
    out << rule << "\n";
    for (const Json& c : connections) {
      out << padRight(text(c, "id"), 38) << " " << padRight(text(c, "provider"), 12) << " "
          << padRight(text(c, "display_name"), 28) << " " << oneLineText(text(c, "status", "active")) << "\n";
    }
    return 0;
  }
  // A delete without an id falls through to the usage text, as an unknown action does.
  if (action == "delete" && args.size() >= 2) {
    try {
      ctx.api().aiConnectionDelete(args[1]);
    } catch (const std::exception& e) {
      errorOut(ctx, "Failed to delete connection: " + exceptionText(e));
      return 1;
    }
    ctx.out() << "✓ Connection deleted.\n";
    return 0;
  }
  errorOut(ctx, "Usage: corvane ai-assets connections [list|delete <id>]");
  return 1;
}

}  // namespace corvane

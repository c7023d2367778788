// Two tiny families for the core's own tests (hand-on between programs,
// quoting round trips): built as winsim_stub_a and winsim_stub_b.
#include "core/multi_call.h"
#include "core/ps_output.h"

// One source gives both programs: WINSIM_STUB_B selects the family, and the "A:" or "B:" prefix of
// a reply tells a test which one answered.
int main(int argc, char** argv) {
  winsim::Family family;
#ifdef WINSIM_STUB_B
  family.name = "winsim_stub_b";
  family.scripts.push_back({winsim::PsTemplate("write-host", "Write-Host '<text>'"),
                            [](winsim::Call&, const std::vector<std::string>& slots) {
                              return winsim::Reply{0, winsim::psLine("B:" + slots[0]), ""};
                            }});
#else
  family.name = "winsim_stub_a";
  // Only <text> is a slot. The quoted 'fixed' must match literally and is not captured, so slots
  // holds one value.
  family.scripts.push_back({winsim::PsTemplate("write-output", "Write-Output '<text>' -NoEnumerate:'fixed'"),
                            [](winsim::Call&, const std::vector<std::string>& slots) {
                              return winsim::Reply{0, winsim::psLine("A:" + slots[0]), ""};
                            }});
  family.tools["stubtool"] = [](winsim::Call& call) -> std::optional<winsim::Reply> {
    // nullopt declines the call, so "stubtool ping" is answered here and any other arguments count
    // as not known.
    if (call.args() != std::vector<std::string>{"ping"}) return std::nullopt;
    call.templateName = "stubtool ping";
    return winsim::Reply{0, "pong\r\n", ""};
  };
#endif
  // The control command only checks for arguments: 2 without any, otherwise 0.
  family.control = [](const winsim::SimRoot&, const std::vector<std::string>& args) {
    return args.empty() ? 2 : 0;
  };
  return winsim::runMultiCall(argc, argv, family);
}

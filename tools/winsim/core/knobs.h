#pragma once
// Faults on cue. knobs.json holds {"knobs": [{"name": ..., "times": n, ...}]}:
// a knob applies to every matching call, or, with "times", to the next n
// calls and is then gone. The other members are the knob's parameters.

#include <functional>
#include <optional>
#include <string>

#include "core/sim_root.h"

namespace winsim {

// The first knob of that name (for which `matches` holds, when given),
// counting one use of it. nullopt when none applies.
std::optional<Json> takeKnob(const SimRoot& root, const std::string& name,
                             const std::function<bool(const Json&)>& matches = {});
// The same without using it up.
std::optional<Json> peekKnob(const SimRoot& root, const std::string& name,
                             const std::function<bool(const Json&)>& matches = {});
// Adds a knob (the fixture's setKnob).
void addKnob(const SimRoot& root, const std::string& name, Json params = Json::object(), int times = -1);

}  // namespace winsim

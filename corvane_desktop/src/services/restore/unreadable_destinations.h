#pragma once
// What a restore-point listing could not read, said in one sentence for the
// user: the command line's `restore list` and `restore run` print it, and
// the window's Restore page shows it above its cards, so both say the same.
// Pure; any thread.
#include <string>

#include "services/restore/real_restore_runner.h"

namespace corvane {

// "Could not read destination <label> (<n> of set "<name>"): <why>", one
// clause per destination the listing could not read, joined by "; "; empty
// when none.
std::string unreadableDestinationsMessage(const ManifestListResult& listed);

}  // namespace corvane

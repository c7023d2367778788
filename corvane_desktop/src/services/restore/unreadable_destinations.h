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

// "The destination folder <path> lists <n> of the <m> restore points of
// "<set>" that this machine stored there; missing: …", one sentence per
// destination that lists fewer points than this machine stored there (the
// listing shows what it found), joined by " "; empty when none.
std::string shortDestinationsMessage(const ManifestListResult& listed);

}  // namespace corvane

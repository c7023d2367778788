#pragma once
// The account's answers to an AI-asset backup's two records, checked against
// what was asked before the backup keeps anything of them.
//
// Registering the asset answers the asset record; recording the snapshot
// answers the snapshot record. An answer to another request (a repeated or
// replayed one: an earlier registration of another index, the record of an
// earlier snapshot) would file the snapshot under another asset, or hand the
// backup an earlier snapshot's id, under which it would keep this snapshot's
// seals in place of that snapshot's own. So the asset record must name the
// asset asked for (its name and provider), and the snapshot record the
// snapshot asked for (its asset, version label and chunk list, in order).
// Anything else raises StateError "The account answered <what> with a record
// whose <field> is "<theirs>", where "<ours>" was asked: an answer to another
// request. Nothing of it was kept."
//
// Pure functions; any thread.

#include <string>
#include <vector>

#include "models/json_reading.h"

namespace corvane {

// The object under `key` of a reply; FormatError "reply has no "<key>"
// object" when there is none.
Json answerObject(const Json& reply, const char* key);
// The text under `key` of an object; FormatError "reply has no text
// "<key>"" when there is none.
std::string answerText(const Json& object, const char* key);

// The "id" of the reply's "asset", once it names `name` of `provider`.
std::string registeredAssetId(const Json& reply, const std::string& name, const std::string& provider);

// The "id" of the reply's "snapshot", once it is the record of `versionLabel`
// of asset `assetId` over exactly `chunkHashes`.
std::string recordedSnapshotId(const Json& reply, const std::string& assetId, const std::string& versionLabel,
                               const std::vector<std::string>& chunkHashes);

}  // namespace corvane

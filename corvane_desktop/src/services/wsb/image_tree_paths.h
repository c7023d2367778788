#pragma once
// The one rule for the relative paths of a WindowsImageBackup tree, shared
// by the image and System State backups and both restores: a backup refuses
// to store a tree holding a path that a restore would refuse, so every
// stored restore point can be rebuilt.
//
// A path passes when it is not empty, uses "/" as its only separator, has no
// empty, "." or ".." component and no "..", does not start with "/" or a
// drive ("C:" fails on its colon), and every character is an ASCII letter or
// digit, one of "_", "-", ".", "/", "{", "}", "(", ")" and space, or a
// character beyond ASCII in well-formed UTF-8 (a computer name such as
// "SERVEUR-ÉTÉ" names a folder of the tree). Backslashes, colons, quotes,
// control characters and the other ASCII punctuation fail.
//
// Pure functions; any thread.

#include <string>
#include <string_view>

namespace corvane {

bool isRestorableTreePath(std::string_view relativePath);

// Every character outside A-Z, a-z, 0-9, "_" and "-" replaced by "_" (each
// byte of a character beyond ASCII), as staging folders and run logs name
// themselves after a set id.
std::string sanitizeForFilename(std::string_view text);

}  // namespace corvane

#pragma once
// The self-tests' temporary folders (the Hyper-V self-test's backup store
// and restore folder, each a copy of the VM's disks on a real host; the
// encryption self-test's throw-away key store), named so that those of a
// self-test that was killed are recognised and removed:
// "cv_selftest_<kind>_<owner tag>" in the temporary folder, the owner tag
// of platform/temporary_owner.h (the process and this machine).
//
// The next self-test and `hyperv cleanup-checkpoints` remove the folders of
// self-tests that are no longer running; those of a running self-test,
// another machine's (a shared temporary folder) and folders named before
// the tag was kept stay. Blocking; any thread.

#include <filesystem>
#include <iosfwd>
#include <string>

namespace corvane {

// Makes "cv_selftest_<kind>_<tag>" (mode 0700) in the temporary folder. Raises
// FileSystemError when it cannot.
std::filesystem::path makeSelftestFolder(const std::string& kind);

// Removes the folders of self-tests that are gone; each removal and failure
// goes to `diag`. Returns how many were removed.
int removeDeadSelftestFolders(std::ostream& diag);

}  // namespace corvane

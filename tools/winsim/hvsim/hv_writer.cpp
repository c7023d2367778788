/*
 * Imitates guest disk activity by writing seeded blocks to a VM's current leaf files. writeBlocks
 * makes a fixed number of attempts against one reading of the state, while runWriter loops and
 * rereads it each round. Both pass one random generator through writeOneBlock, which draws the
 * drive first and then the position.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "core/knobs.h"
#include "hvsim/hv_diskshadow.h"
#include "hvsim/hv_disks.h"
#include "hvsim/hv_state.h"

namespace winsim::hv {

namespace {

// One block into the leaf: in place for a base disk, as a record on a
// differencing file. Returns false when the VM has no drive to write.
bool writeOneBlock(const SimRoot& root, const Json& vm, std::mt19937_64& rng, std::uint64_t seed, std::uint64_t n) {
  const Json drives = vm.value("drives", Json::array());
  if (drives.empty()) return false;
  const std::string path = drives[rng() % drives.size()].value("path", "");
  if (path.size() < 2) return false;
  const corvane::HostFs hostFs = root.hostFs();
  const fs::path file = hostFs.map(path);
  // Shared mode lets writers overlap, while an exclusive holder of the same name keeps them out. A
  // path starting with "d:" or "D:" locks "volume-D".
  FileLock lock = root.lock("volume-" + std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])))),
                            LockMode::kShared);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  // Seed 1 starts at 7919 and seed 2 at 15838, so their values don't overlap until n reaches 7919.
  const std::string block = seededBlock(seed * 7919 + n, n);
  if (isDifferencingFile(file)) {
    appendBlock(file, rng() % 16, block);
    return true;
  }
  const std::uint64_t size = fs::file_size(file, ec);
  // A file below one block would make `blocks` zero and the modulo below invalid.
  if (ec || size < kBlockSize) return false;
  const std::uint64_t blocks = size / kBlockSize;
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const off_t at = static_cast<off_t>((rng() % blocks) * kBlockSize);
  const bool ok = ::pwrite(fd, block.data(), block.size(), at) == static_cast<ssize_t>(block.size());
  ::close(fd);
  return ok;
}

}  // namespace

int writeBlocks(const SimRoot& root, const std::string& vmId, int count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const Json doc = root.read(kStateFile);
  const Json* vm = findVm(doc, vmId);
  if (vm == nullptr) throw SimError("no VM with id " + vmId);
  int written = 0;
  // Failed attempts are not retried, so the result can be less than `count`.
  for (int n = 0; n < count; ++n) written += writeOneBlock(root, *vm, rng, seed, static_cast<std::uint64_t>(n)) ? 1 : 0;
  return written;
}

int runWriter(const SimRoot& root, const std::string& vmId, std::uint64_t seed, int intervalMs) {
  std::mt19937_64 rng(seed);
  if (auto k = takeKnob(root, "writer_starts_vm")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(k->value("after_ms", 100)));
    setVmState(root, vmId, 2);
  }
  for (std::uint64_t n = 0;; ++n) {
    // Reloaded each round so that a drive moved by a checkpoint or merge is written at its new
    // path.
    Json doc = root.read(kStateFile);
    const Json* vm = findVm(doc, vmId);
    if (vm == nullptr) return 1;
    // `n` advances even while the VM is not running, so block content depends on the round.
    if (vm->value("state", 3) == 2) writeOneBlock(root, *vm, rng, seed, n);
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }
}

}  // namespace winsim::hv

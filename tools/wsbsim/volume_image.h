#pragma once
// The simulated Windows Server Backup's volume image: a deterministic
// serialization of a folder (the volume behind a drive letter). A 4 KiB
// header block, then every folder and regular file in ordinal order of its
// relative path, each as a 4 KiB record block (kind, size, path) followed by
// the file's bytes padded with zeros to a 4 KiB boundary, then an end block.
// Nothing time-dependent is written, so imaging an unchanged folder gives
// the same bytes and a small change leaves almost every block equal, as a
// real VHDX of a volume mostly does. Links are not followed or imaged.
//
//   header: "CVSIMVOL" | u32 version (1) | u32 length of the volume name |
//           the volume name ("C:"), zero padding to 4096
//   record: "ENTR" | u8 kind (1 folder, 2 file) | u8[3] 0 | u64 size |
//           u32 path length | the path ("/"-separated UTF-8), zero padding
//   end:    "END!" and zero padding
// Integers are little-endian.
//
// Files are copied in 1 MiB blocks; memory stays flat whatever the sizes.
// Free functions; any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvane::wsbsim {

inline constexpr std::uint64_t kImageBlock = 4096;

// Writes the image of `folder` to `out` (replaced). Returns its length.
// Raises std::runtime_error on an I/O failure.
std::uint64_t writeVolumeImage(const std::filesystem::path& folder, const std::string& volumeName,
                               const std::filesystem::path& out);

// One item of an image built from chosen files: its path in the image and
// the file (or folder) it copies.
struct ImageItem {
  std::string path;
  std::filesystem::path source;
  bool folder = false;
};
// The image of exactly these items (sorted by path on the way).
std::uint64_t writeImageOf(std::vector<ImageItem> items, const std::string& volumeName,
                           const std::filesystem::path& out);

// A synthetic image of `sizeBytes` (rounded up to 4 KiB), filled block by
// block from `seed`: a quarter of the 64 KiB regions zeros, a quarter
// repeated text, the rest incompressible. `changeSeed` replaces every
// region whose number hashes below `changePermille`/1000 with other bytes,
// so two images differ in about that share. For benchmarks of large images.
std::uint64_t writeSyntheticImage(const std::filesystem::path& out, std::uint64_t sizeBytes, std::uint64_t seed,
                                  std::uint64_t changeSeed = 0, unsigned changePermille = 0);

// Reads an image back, calling `onFolder` for each folder record and
// `onFile` for each file with a reader of its bytes. Raises
// std::runtime_error for a damaged image.
struct ImageFileReader {
  std::function<std::size_t(char* out, std::size_t capacity)> read;  // 0 at the file's end
};
void readVolumeImage(const std::filesystem::path& image, const std::function<void(const std::string&)>& onFolder,
                     const std::function<void(const std::string&, std::uint64_t size, ImageFileReader&)>& onFile);

// Extracts the image's folders and files below `destination`.
void extractVolumeImage(const std::filesystem::path& image, const std::filesystem::path& destination);

}  // namespace corvane::wsbsim

// EEPROM image files: an EEPROM's whole array, byte for byte, as colorimeter-sim keeps it
// (--eeprom, and the browser panel's upload), and as colorimeter-records reads and writes it.
// The one reader and the one writer of such files, so that every program takes and refuses the
// same files with the same words.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vboard::image_file {

// The bytes of the image at `path`, which must be a regular file (through symbolic links) of
// exactly `size` bytes; otherwise `error` says why ("PATH is a directory", "PATH holds 12 bytes,
// not an EEPROM image of 8192 bytes", "cannot read PATH: No such file or directory").
struct Contents {
  std::vector<std::uint8_t> bytes;
  std::string error;  // empty when `bytes` holds the image
};
// `kind` names what the file should be in that refusal.
[[nodiscard]] Contents read(const std::string& path, std::size_t size,
                            std::string_view kind = "an EEPROM image");

// Why `write` could not replace the file at `path` (or create it, when it is missing), or "".
// Refused by their mode bits, whoever runs the program (root too): a file without a write bit, a
// folder without one. A file with more than one hard link is refused too: the replacing write
// would leave the other names with the old contents.
[[nodiscard]] std::string check_writable(const std::string& path);

// The file a path names through its symbolic links, or the path itself; a dangling link names the
// file it points to, which `write` then creates.
[[nodiscard]] std::string target_of(const std::string& path);

// One program at a time on an image: an advisory lock (flock) on a lock file beside the file the
// path names, `.NAME.lock`, held while the object lives, with the holder's process number and
// name in it; removed when the holder lets go (one that a killed program left is taken over).
// Taking it also removes the temporary files (`.NAME.XXXXXX`) that a write killed half way left
// beside the file: nobody else is writing it.
class Lock {
 public:
  // The lock, or nullopt with `why`: "PATH is in use by colorimeter-sim (process 1234)".
  [[nodiscard]] static std::optional<Lock> take(const std::string& path, std::string_view holder,
                                                std::string& why);
  Lock(Lock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  Lock& operator=(Lock&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(path_, other.path_);
    return *this;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

 private:
  Lock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;  // the lock file
};

// Replaces the file at `path` whole (through a symbolic link, the file it names): the bytes go
// into a new file beside it, which is flushed to the disk and renamed over it, so that `path`
// holds either the old contents or all of the new ones, whatever happens meanwhile. The file
// keeps its permissions; a new one gets those of any new file. Returns "" or why it failed, with
// `path` then as it was and no file left behind.
[[nodiscard]] std::string write(const std::string& path, std::span<const std::uint8_t> bytes);

// A device's image kept in the file at `path`: an existing file's bytes replace `bytes` (which
// must have the image's size); a missing file is created at once with `bytes` (a new, erased
// device). Refused, with `bytes` as they were, when the file cannot be read as `kind` or could
// not be written back later (check_writable). Returns "" or why.
[[nodiscard]] std::string load_or_create(const std::string& path, std::vector<std::uint8_t>& bytes,
                                         std::string_view kind);

}  // namespace vboard::image_file

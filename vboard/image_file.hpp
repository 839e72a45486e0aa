// EEPROM image files: an EEPROM's whole array, byte for byte, as colorimeter-sim keeps it
// (--eeprom, and the browser panel's upload), and as colorimeter-records reads and writes it.
// The one reader and the one writer of such files, so that every program takes and refuses the
// same files with the same words.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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
// A file that its owner made read-only is refused, as is a folder that takes no new file.
[[nodiscard]] std::string check_writable(const std::string& path);

// Replaces the file at `path` whole (through a symbolic link, the file it names): the bytes go
// into a new file beside it, which is flushed to the disk and renamed over it, so that `path`
// holds either the old contents or all of the new ones, whatever happens meanwhile. The file
// keeps its permissions; a new one gets those of any new file. Returns "" or why it failed, with
// `path` then as it was and no file left behind.
[[nodiscard]] std::string write(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace vboard::image_file

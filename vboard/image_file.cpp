#include "image_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace vboard::image_file {

namespace {

namespace fs = std::filesystem;

[[nodiscard]] std::string reason(int error) {
  return std::generic_category().message(error);
}

// The file a path names, through a symbolic link; the path itself when it names nothing yet.
[[nodiscard]] fs::path target_of(const std::string& path, std::string& error) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  std::error_code ec;
  fs::path target = fs::weakly_canonical(path, ec);
  if (ec) error = ec.message();
  return target;
}

[[nodiscard]] fs::path folder_of(const fs::path& file) {
  return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

}  // namespace

Contents read(const std::string& path, std::size_t size, std::string_view kind) {
  Contents c;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    c.error = "cannot read " + path + ": " + reason(errno);
    return c;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    c.error = "cannot read " + path + ": " + reason(errno);
  } else if (S_ISDIR(st.st_mode)) {
    c.error = path + " is a directory";
  } else if (!S_ISREG(st.st_mode)) {
    c.error = path + " is not a regular file";
  } else if (static_cast<std::uintmax_t>(st.st_size) != size) {
    c.error = path + " holds " + std::to_string(st.st_size) + " bytes, not " + std::string(kind) + " of " +
              std::to_string(size) + " bytes";
  } else {
    c.bytes.resize(size);
    std::size_t got = 0;
    while (got < size) {
      const auto n = ::read(fd, c.bytes.data() + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        c.error =
            "cannot read " + path + ": " + (n < 0 ? reason(errno) : std::string("shorter than it said"));
        break;
      }
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (!c.error.empty()) c.bytes.clear();
  return c;
}

std::string check_writable(const std::string& path) {
  std::string error;
  const fs::path target = target_of(path, error);
  if (!error.empty()) return "cannot write " + path + ": " + error;
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return path + " is a directory";
  if (exists && ::access(target.c_str(), W_OK) != 0) return "cannot write " + path + ": " + reason(errno);
  // The new contents go into a new file in the same folder.
  if (::access(folder_of(target).c_str(), W_OK | X_OK) != 0)
    return (exists ? "cannot write " : "cannot create ") + path + ": " + reason(errno);
  return "";
}

std::string write(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::string error;
  const fs::path target = target_of(path, error);
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  const std::string failed = (exists ? "cannot write " : "cannot create ") + path + ": ";
  if (!error.empty()) return failed + error;
  std::string tmp = (folder_of(target) / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return failed + reason(errno);

  mode_t mode = 0;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  std::size_t put = 0;
  while (error.empty() && put < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + put, bytes.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      error = reason(errno);
    else
      put += static_cast<std::size_t>(n);
  }
  if (error.empty() && ::fchmod(fd, mode) != 0) error = reason(errno);
  if (error.empty() && ::fsync(fd) != 0) error = reason(errno);
  if (::close(fd) != 0 && error.empty()) error = reason(errno);
  if (error.empty() && ::rename(tmp.c_str(), target.c_str()) != 0) error = reason(errno);
  if (!error.empty()) {
    ::unlink(tmp.c_str());
    return failed + error;
  }
  // The rename itself reaches the disk with the folder.
  if (const int dir = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return "";
}

}  // namespace vboard::image_file

/*
 * Reads, checks, locks and replaces image files by plain POSIX calls, and reports each failure as
 * a sentence for the user. A path is first followed through its symbolic links by resolve, so that
 * the lock file, the temporary file and the rename all land beside the real file and a link stays
 * a link. check_writable asks beforehand what write will need; Lock::take and load_or_create call
 * it before they change anything. write does not take the lock itself, so a program that wants
 * exclusive use holds a Lock around its calls.
 */
#include "image_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace vboard::image_file {

namespace {

namespace fs = std::filesystem;

[[nodiscard]] std::string reason(int error) {
  return std::generic_category().message(error);
}

// The file a path names through its symbolic links (a dangling one: the file it would name).
[[nodiscard]] fs::path resolve(const std::string& path, std::string& error) {
  fs::path p = path;
  // The limit ends a circle of links, which would otherwise be followed for ever; it is then
  // reported as ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat link {};
    // A name that does not exist also ends the walk without an error, which is how a dangling link
    // yields the file to create.
    if (::lstat(p.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return p;
    std::error_code ec;
    const fs::path to = fs::read_symlink(p, ec);
    if (ec) {
      error = ec.message();
      return p;
    }
    // A relative link counts from the folder that holds it: /a/b pointing to c gives /a/c.
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  error = reason(ELOOP);
  return p;
}

[[nodiscard]] std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A bare name such as x.bin has an empty parent path, which stat and open would refuse, so the
// current folder is named instead.
[[nodiscard]] fs::path folder_of(const fs::path& file) {
  return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

}  // namespace

Contents read(const std::string& path, std::size_t size, std::string_view kind) {
  Contents c;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the file type could be
  // checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    c.error = "cannot read " + path + ": " + reason(errno);
    return c;
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so the type and size belong to the very file
  // that is read below.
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
    // One read may return fewer bytes than asked for, so the loop goes on until all are there. A
    // return of 0 means the file shrank after fstat.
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
  // Bytes read before a failure are dropped, so a caller never gets part of an image.
  if (!c.error.empty()) c.bytes.clear();
  return c;
}

std::string target_of(const std::string& path) {
  std::string error;
  return resolve(path, error).string();
}

std::string check_writable(const std::string& path) {
  std::string error;
  const fs::path target = resolve(path, error);
  if (!error.empty()) return "cannot write " + path + ": " + error;
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  const std::string failed = (exists ? "cannot write " : "cannot create ") + path + ": ";
  if (exists && S_ISDIR(st.st_mode)) return path + " is a directory";
  // By the mode bits, as the owner set them: access() says yes to root whatever they are.
  if (exists && (st.st_mode & 0222) == 0)
    return failed + "it is read-only (mode " + octal_mode(st.st_mode) + ")";
  // Catches what the mode bits do not show, such as a read-only file system or a file of another
  // user.
  if (exists && ::access(target.c_str(), W_OK) != 0) return failed + reason(errno);
  if (exists && st.st_nlink > 1)
    return failed + "it has " + std::to_string(st.st_nlink) +
           " hard links, which replacing it would leave with the old contents";
  // The new contents go into a new file in the same folder.
  struct stat folder {};
  if (::stat(folder_of(target).c_str(), &folder) != 0) return failed + reason(errno);
  if ((folder.st_mode & 0222) == 0)
    return failed + "its folder is read-only (mode " + octal_mode(folder.st_mode) + ")";
  // Making and renaming an entry in a folder needs both write and search permission on it.
  if (::access(folder_of(target).c_str(), W_OK | X_OK) != 0) return failed + reason(errno);
  return "";
}

std::optional<Lock> Lock::take(const std::string& path, std::string_view holder, std::string& why) {
  // A file that cannot be written is refused before a lock file is made beside it.
  if (why = check_writable(path); !why.empty()) return std::nullopt;
  std::string error;
  const fs::path target = resolve(path, error);
  const std::string name = target.filename().string();
  const fs::path folder = folder_of(target);
  // The lock is on a file of its own because write puts a new file in the image's place: a lock on
  // the image would stay with the old one.
  const fs::path lock_path = folder / ("." + name + ".lock");
  int fd = -1;
  // A lock file that its holder removed between our open and our lock is not the lock: again.
  for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
    // Opened without O_TRUNC, since the file may belong to a holder whose name is read from it
    // below.
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      why = "cannot lock " + path + ": " + reason(errno);
      return std::nullopt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Kept at once, because pread and close may change errno.
      const int err = errno;
      char text[128] = {};
      const auto n = ::pread(fd, text, sizeof text - 1, 0);
      std::string who =
          n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string("another program");
      while (!who.empty() && (who.back() == '\n' || who.back() == ' ')) who.pop_back();
      ::close(fd);
      why = err == EWOULDBLOCK ? path : "cannot lock " + path;
      why += err == EWOULDBLOCK ? " is in use by " + who : ": " + reason(err);
      return std::nullopt;
    }
    struct stat held {
    }, named{};
    // Device and inode together tell whether the name still leads to the file that was locked. If
    // not, another program could lock a new file of that name at the same time, so this one is
    // given up.
    if (::fstat(fd, &held) != 0 || ::stat(lock_path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    why = "cannot lock " + path + ": its lock file keeps changing";
    return std::nullopt;
  }
  const std::string me = std::string(holder) + " (process " + std::to_string(::getpid()) + ")\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, me.data(), me.size(), 0) < 0) {
    // The lock holds all the same; only the holder's name is missing for a refusal.
  }
  // Temporary files of an earlier writer that was killed: ".NAME." and six characters.
  std::error_code ec;
  // Done only with the lock held, as a temporary file could otherwise belong to a write still
  // under way.
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string f = e.path().filename().string();
    // Two dots and six characters make 8: for a.bin the match is 13 long, like .a.bin.Ab12Cd.
    if (f.size() == name.size() + 8 && f.starts_with("." + name + ".") &&
        f != lock_path.filename().string() && e.is_regular_file(ec))
      fs::remove(e.path(), ec);
  }
  return Lock(fd, lock_path.string());
}

Lock::~Lock() {
  // A Lock that was moved from has -1 here and must not remove the file its successor holds.
  if (fd_ < 0) return;
  ::unlink(path_.c_str());  // while still held: whoever opens it next makes a new one
  ::close(fd_);             // and closing releases the lock
}

std::string write(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::string error;
  const fs::path target = resolve(path, error);
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  const std::string failed = (exists ? "cannot write " : "cannot create ") + path + ": ";
  if (!error.empty()) return failed + error;
  // mkstemp fills in the six X's in place, so tmp holds the real name afterwards. Being in the
  // target's folder keeps the rename within one file system.
  std::string tmp = (folder_of(target) / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return failed + reason(errno);

  // mkstemp makes the file with mode 0600, so the wanted mode is worked out here and set by
  // fchmod.
  mode_t mode = 0;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives a
    // new file mode 0644.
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
  // The contents and mode must be on the disk before the rename; otherwise a crash could leave the
  // name on an incomplete file.
  if (error.empty() && ::fsync(fd) != 0) error = reason(errno);
  // Closed whatever happened before, but an earlier error is the one reported.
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

std::string load_or_create(const std::string& path, std::vector<std::uint8_t>& bytes, std::string_view kind) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  std::vector<std::uint8_t> data;
  if (exists) {
    // The size of the caller's buffer is the size the file must have.
    auto got = read(path, bytes.size(), kind);
    if (!got.error.empty()) return got.error + "; left as it is";
    data = std::move(got.bytes);
  }
  if (std::string why = check_writable(path); !why.empty()) return why;
  if (!exists) return write(path, bytes);
  // Assigned only after every check has passed, so a refusal leaves the caller's bytes alone.
  bytes = std::move(data);
  return "";
}

}  // namespace vboard::image_file

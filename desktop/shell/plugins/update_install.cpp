#include "desktop/shell/plugins/update_install.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tv::shell::updater {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  int close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Removes the half-written file unless the rename took it.
struct RemoveOnFailure {
  std::filesystem::path path;
  bool keep = false;
  ~RemoveOnFailure() {
    if (!keep) ::unlink(path.c_str());
  }
};

std::string os_error() { return std::strerror(errno); }

}  // namespace

Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  if (target.empty()) return fail("The path of the running executable is unknown, so the update cannot be installed");
  std::filesystem::path temp = target;
  temp += ".new";

  // A leftover from an earlier attempt goes first; O_EXCL then makes sure we
  // write a fresh file of our own and never follow a link someone left there.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
    return fail("Could not remove the old {}: {}", temp.string(), os_error());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755));
  if (!fd.ok()) return fail("Could not write the update to {}: {}", temp.string(), os_error());
  RemoveOnFailure cleanup{temp};

  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Could not write the update to {}: {}", temp.string(), os_error());
    done += static_cast<std::size_t>(n);
  }
  // The creation mode is narrowed by the umask; the executable must end up 0755.
  if (::fchmod(fd.get(), 0755) != 0) return fail("Could not make {} executable: {}", temp.string(), os_error());
  if (::fsync(fd.get()) != 0) return fail("Could not flush {} to disk: {}", temp.string(), os_error());
  if (fd.close() != 0) return fail("Could not write the update to {}: {}", temp.string(), os_error());

  if (::rename(temp.c_str(), target.c_str()) != 0)
    return fail("Could not put the update in place of {}: {}", target.string(), os_error());
  cleanup.keep = true;

  // The rename itself is only durable once the folder is flushed too.
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.ok()) ::fsync(dir_fd.get());
  return {};
}

}  // namespace tv::shell::updater

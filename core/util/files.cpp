#include "core/util/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace tv::files {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Result<void> create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail("{} (os error {})", ec.message(), ec.value());
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    struct stat st {};
    if (err != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(os_error_text(err));
    if ((st.st_mode & 0777) != 0700 && st.st_uid == ::geteuid()) ::chmod(dir.c_str(), 0700);
  }
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::string tmpl = path.native() + ".tmp.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  // Held until the file is in place: a temporary file nobody holds is the
  // leftover of a write cut off (see remove_stale_temporaries).
  ::flock(fd, LOCK_EX);
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(name.data());
    return fail(os_error_text(err));
  };
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<std::size_t>(w);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  if (::rename(name.data(), path.c_str()) != 0) return abandon(errno);
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& path) {
  const std::string prefix = path.filename().native() + ".tmp.";
  constexpr std::size_t kSuffix = 6;  // the XXXXXX of the writer's template
  std::error_code ec;
  std::filesystem::directory_iterator it(path.parent_path(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kSuffix) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // A file just created may not be locked yet by its writer; give it time.
    const bool old = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                     st.st_mtime + 10 < ::time(nullptr);
    if (old && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(it->path().c_str());
    ::close(fd);
  }
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return out;
}

}  // namespace tv::files

#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "platform/os_text.hpp"
#include "platform/paths.hpp"
#include "platform/read_cap.hpp"
#include "platform/shared/file_system.hpp"

namespace tv::platform {
namespace {

// The rename is durable only once the folder holding the name is flushed too.
void sync_folder(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// "Is a directory" in the system's words, anything else that is not a
// regular file in ours.
Error not_regular(mode_t mode) { return S_ISDIR(mode) ? Error(os_error_text(EISDIR)) : Error("Not a regular file"); }

// What stands at a name a held file may have, looked at without following a
// link. A file nobody holds comes back locked by us, so that no other
// process takes it for a leftover of its own meanwhile.
struct Standing {
  Hold hold = Hold::none;
  Fd fd;  // none for a link
  dev_t dev = 0;
  ino_t ino = 0;
};

// A link at the name, looked at as itself: none when the name means
// something else by now (it is looked at anew).
Result<std::optional<Standing>> link_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Standing>(Standing{});
    return fail(os_error_text(errno));
  }
  if (!S_ISLNK(st.st_mode)) return std::optional<Standing>{};
  return std::optional<Standing>(Standing{.hold = Hold::unheld, .dev = st.st_dev, .ino = st.st_ino});
}

Result<Standing> standing_at(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) return Standing{};
      if (errno != ELOOP) return fail(os_error_text(errno));
      auto link = link_at(path);
      if (!link) return fail(std::move(link.error()));
      if (*link) return std::move(**link);
      continue;  // no link there any longer
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EEXIST));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Standing{.hold = Hold::held};
      return fail(os_error_text(errno));
    }
    return Standing{.hold = Hold::unheld, .fd = std::move(fd), .dev = st.st_dev, .ino = st.st_ino};
  }
  return fail(os_error_text(EEXIST));  // the name kept meaning another thing
}

// Removes what standing_at found unheld, only while the name still means
// it, a link as itself: false when it means another file (or link) by now.
Result<bool> remove_standing(const std::filesystem::path& path, const Standing& s) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != s.dev || named.st_ino != s.ino) return false;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  return true;
}

}  // namespace

Result<Hold> shared::hold_at(const std::filesystem::path& path) {
  auto s = standing_at(path);
  if (!s) return fail(std::move(s.error()));
  return s->hold;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Result<void> create_private_dir(const std::filesystem::path& dir) {
  if (holds_nul(dir)) return fail(std::string(kNulPath));
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail(os_error_text(ec.value()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    struct stat st {};
    if (err != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(os_error_text(err));
    if ((st.st_mode & 0777) != 0700 && st.st_uid == ::geteuid()) ::chmod(dir.c_str(), 0700);
  }
  return {};
}

void TempFile::discard() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Result<TempFile> TempFile::opened(Fd fd, std::filesystem::path temp, std::filesystem::path dest, mode_t mode) {
  TempFile file(std::move(fd), std::move(temp), std::move(dest));
  // The creation mode is narrowed by the umask; the file must end up `mode`.
  if (::fchmod(file.fd_.get(), mode) != 0) return fail(os_error_text(errno));
  return file;
}

Result<TempFile> TempFile::create_named(const std::filesystem::path& dest, const TempName& name, mode_t mode) {
  if (dest.empty()) return fail("no file name given");
  if (holds_nul(dest) || holds_nul(name.prefix) || holds_nul(name.suffix)) return fail(std::string(kNulPath));
  const std::string tmpl = (dest.parent_path() / (name.prefix + "XXXXXX" + name.suffix)).native();
  std::vector<char> path(tmpl.begin(), tmpl.end());
  path.push_back('\0');
  // mkostemps creates with O_CREAT | O_EXCL: an existing name, a link
  // included, is never opened.
  Fd fd(::mkostemps(path.data(), static_cast<int>(name.suffix.size()), O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  // Held while the file is written: a temporary file nobody holds is the
  // leftover of a write cut off (see remove_stale_temporaries).
  ::flock(fd.get(), LOCK_EX);
  return opened(std::move(fd), std::filesystem::path(path.data()), dest, mode);
}

Result<TempFile> TempFile::create_as(const std::filesystem::path& temp, const std::filesystem::path& dest,
                                     mode_t mode) {
  if (temp.empty() || dest.empty()) return fail("no file name given");
  if (holds_nul(temp) || holds_nul(dest)) return fail(std::string(kNulPath));
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(os_error_text(errno));
  return opened(std::move(fd), temp, dest, mode);
}

Result<std::optional<TempFile>> TempFile::create_held(const std::filesystem::path& temp,
                                                      const std::filesystem::path& dest, mode_t mode) {
  if (temp.empty() || dest.empty()) return fail("no file name given");
  if (holds_nul(temp) || holds_nul(dest)) return fail(std::string(kNulPath));
  // Written under a fresh name and held before it takes the name `temp`, so
  // a file at `temp` is never seen unheld while its writer lives.
  const TempName fresh_name{"." + temp.filename().native() + ".", ".new"};
  remove_stale_temporaries(temp.parent_path(), fresh_name);
  auto fresh = create_named(temp, fresh_name, mode);
  if (!fresh) return fail(std::move(fresh.error()));
  Fd leftover;  // held until the new file has the name, so no other process takes it for a leftover too
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (::link(fresh->temp_.c_str(), temp.c_str()) == 0) {
      ::unlink(fresh->temp_.c_str());
      fresh->temp_ = temp;
      fresh->dest_ = dest;
      return std::optional<TempFile>(std::move(*fresh));
    }
    if (errno != EEXIST) return fail(os_error_text(errno));
    auto old = standing_at(temp);
    if (!old) return fail(std::move(old.error()));
    if (old->hold == Hold::held) return std::optional<TempFile>{};
    if (old->hold == Hold::none) continue;
    // A leftover no writer holds, or a link, which is removed, never followed.
    if (auto removed = remove_standing(temp, *old); !removed) return fail(std::move(removed.error()));
    leftover = std::move(old->fd);
  }
  return fail(os_error_text(EEXIST));
}

Result<Hold> remove_unheld(const std::filesystem::path& path) {
  if (holds_nul(path)) return fail(std::string(kNulPath));
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto s = standing_at(path);
    if (!s) return fail(std::move(s.error()));
    if (s->hold != Hold::unheld) return s->hold;
    auto removed = remove_standing(path, *s);
    if (!removed) return fail(std::move(removed.error()));
    if (*removed) return Hold::unheld;
  }
  return fail(os_error_text(EEXIST));  // the name kept meaning another file
}

Result<void> shared::put_on_disk(const Fd& fd) {
  if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> shared::close_written(Fd& fd) {
  if (fd.close() != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> TempFile::write(std::string_view bytes) {
  if (!fd_) return fail("the file is already closed");
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t w = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    done += static_cast<std::size_t>(w);
  }
  flushed_ = false;
  return {};
}

Result<void> TempFile::commit() {
  if (temp_.empty()) return fail("the file is already closed");
  // Held until it has its new name: a file nobody holds is taken for the
  // leftover of a write cut off, and another process would remove it.
  if (auto s = sync(); !s) return s;
  if (::rename(temp_.c_str(), dest_.c_str()) != 0) return fail(os_error_text(errno));
  temp_.clear();
  sync_folder(dest_);
  // Its bytes are on disk already: a failing close loses none of them.
  fd_.reset();
  return {};
}

Result<bool> TempFile::publish_new(const std::filesystem::path& path) {
  if (temp_.empty()) return fail("the file is already closed");
  if (holds_nul(path)) return fail(std::string(kNulPath));
  if (auto f = flush(); !f) return fail(std::move(f.error()));
  // link() fails with EEXIST instead of replacing, whatever stands there.
  if (::link(temp_.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return fail(os_error_text(errno));
  }
  sync_folder(path);
  discard();  // the temporary name; the file stays under `path`
  return true;
}

void remove_stale_temporaries(const std::filesystem::path& folder, const TempName& name) {
  if (holds_nul(folder) || holds_nul(name.prefix) || holds_nul(name.suffix)) return;
  constexpr std::size_t kRandom = 6;  // the XXXXXX of TempFile::create_named's name
  std::error_code ec;
  std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().native();
    if (file.size() != name.prefix.size() + kRandom + name.suffix.size() || !file.starts_with(name.prefix) ||
        !file.ends_with(name.suffix))
      continue;
    const Fd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) continue;
    struct stat st {};
    // A file just created may not be locked by its writer yet; give it time.
    const bool old = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                     st.st_mtime + 10 < ::time(nullptr);
    if (old && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(it->path().c_str());
  }
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (holds_nul(path)) return fail(std::string(kNulPath));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  if (holds_nul(path)) return fail(std::string(kNulPath));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  ReadCap cap(max_bytes);
  std::string out;
  // A file's length is known before it is read (the system's own files say
  // 0): one past the bound is refused unread, and one within it is read into
  // a buffer of its size.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) return fail(cap.file_past_text(path_to_utf8(path)));
    out.reserve(size);
  }
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (r == 0) break;
    if (!cap.take(static_cast<std::uint64_t>(r))) return fail(cap.file_past_text(path_to_utf8(path)));
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

Result<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path) {
  if (holds_nul(path)) return fail(std::string(kNulPath));
  // Looked at before it is opened: opening a FIFO waits for a writer, and
  // opening a device can act on it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(not_regular(st.st_mode));
  // Without waiting even when it was swapped for a FIFO in between.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(not_regular(st.st_mode));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return ReadOnlyFile(std::move(fd), static_cast<std::uint64_t>(st.st_size), st.st_mode & 07777);
}

Result<std::size_t> ReadOnlyFile::read_some(std::span<char> out) {
  for (;;) {
    const ssize_t r = ::read(fd_.get(), out.data(), out.size());
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

}  // namespace tv::platform

// The parts of platform/files.hpp that are the same on every system; each
// system's source has the rest.
#include "platform/files.hpp"

#include <vector>

#include "platform/os_text.hpp"
#include "platform/paths.hpp"
#include "platform/shared/file_system.hpp"

namespace tv::platform {

TempFile::TempFile(Fd fd, std::filesystem::path temp, std::filesystem::path dest)
    : fd_(std::move(fd)), temp_(std::move(temp)), dest_(std::move(dest)) {}

TempFile::TempFile(TempFile&& o) noexcept
    : fd_(std::move(o.fd_)),
      temp_(std::exchange(o.temp_, {})),
      dest_(std::move(o.dest_)),
      flushed_(std::exchange(o.flushed_, false)) {}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    discard();
    fd_ = std::move(o.fd_);
    temp_ = std::exchange(o.temp_, {});
    dest_ = std::move(o.dest_);
    flushed_ = std::exchange(o.flushed_, false);
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

TempName TempName::beside(const std::filesystem::path& dest) { return {path_to_utf8(dest.filename()) + ".tmp.", ""}; }

Result<TempFile> TempFile::create(const std::filesystem::path& dest, mode_t mode) {
  return create_named(dest, TempName::beside(dest), mode);
}

void remove_stale_temporaries(const std::filesystem::path& path) {
  remove_stale_temporaries(path.parent_path(), TempName::beside(path));
}

Result<void> ReadOnlyFile::read_exact(std::span<char> out) {
  while (!out.empty()) {
    auto n = read_some(out);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return fail(std::string(kUnexpectedEnd));
    out = out.subspan(*n);
  }
  return {};
}

Result<void> TempFile::sync() {
  if (flushed_) return {};
  if (!fd_) return fail("the file is already closed");
  if (auto s = shared::put_on_disk(fd_); !s) return s;
  flushed_ = true;
  return {};
}

Result<void> TempFile::flush() {
  if (auto s = sync(); !s) return s;
  if (fd_) return shared::close_written(fd_);
  return {};
}

Result<Hold> writer_hold(const std::filesystem::path& path) {
  if (holds_nul(path)) return fail(std::string(kNulPath));
  return shared::hold_at(path);
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  auto file = TempFile::create(path, mode);
  if (!file) return fail(std::move(file.error()));
  if (auto w = file->write(bytes); !w) return w;
  return file->commit();
}

Result<void> copy_file_atomic(const std::filesystem::path& source, const std::filesystem::path& dest,
                              const TempName& temp) {
  auto in = ReadOnlyFile::open(source);
  if (!in) return fail(std::move(in.error()));
  auto out = TempFile::create_named(dest, temp, in->mode_);
  if (!out) return fail(std::move(out.error()));
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = in->read_some(buf);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    if (auto w = out->write(std::string_view(buf.data(), *n)); !w) return w;
  }
  return out->commit();
}

}  // namespace tv::platform

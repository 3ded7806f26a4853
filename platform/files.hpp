#pragma once
// Writing the application's own files safely: private folders, and files
// that only ever appear whole, so that a crash or a full disk never leaves a
// torn file behind. Every path holding a NUL is refused rather than cut.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/fd.hpp"

namespace tv::platform {

// Creates `dir` and any missing ancestors; `dir` itself gets mode 0700 (also
// when it already existed), since it holds secrets and scripts that get run.
[[nodiscard]] Result<void> create_private_dir(const std::filesystem::path& dir);

// A file being written under a temporary name beside its destination,
// created exclusively, so nothing that stood there, link or file, is ever
// followed or reused. flush() puts the bytes on disk and closes the file;
// commit() flushes if that is still to do, renames the file onto DEST and
// flushes the folder, so DEST holds the old bytes or all the new ones.
// Dropped without a commit, the temporary file is removed.
class TempFile {
 public:
  // Under a fresh name, DEST.tmp.XXXXXX.
  [[nodiscard]] static Result<TempFile> create(const std::filesystem::path& dest, mode_t mode = 0600);
  // Under the name `temp`, which must not exist yet.
  [[nodiscard]] static Result<TempFile> create_as(const std::filesystem::path& temp, const std::filesystem::path& dest,
                                                  mode_t mode = 0600);

  TempFile(TempFile&&) noexcept;
  TempFile& operator=(TempFile&&) noexcept;
  ~TempFile();

  [[nodiscard]] Result<void> write(std::string_view bytes);
  [[nodiscard]] Result<void> flush();
  [[nodiscard]] Result<void> commit();

  [[nodiscard]] const std::filesystem::path& path() const { return temp_; }
  [[nodiscard]] const std::filesystem::path& destination() const { return dest_; }

 private:
  TempFile(Fd fd, std::filesystem::path temp, std::filesystem::path dest);
  [[nodiscard]] static Result<TempFile> opened(Fd fd, std::filesystem::path temp, std::filesystem::path dest,
                                               mode_t mode);
  void discard();

  Fd fd_;
  std::filesystem::path temp_, dest_;
  bool flushed_ = false;
};

// The whole of `bytes` put in place of `path` through a TempFile, with `mode`.
// On failure `path` is left untouched. Errors carry the system's text.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                             mode_t mode = 0600);

// `bytes` as a new file at `path` that appears whole and never replaces
// anything: written under a temporary name, then linked to `path`. Answers
// false, writing nothing, when a file, folder or link already stands there.
[[nodiscard]] Result<bool> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                          mode_t mode = 0644);

// Removes the temporary files that a TempFile::create left beside `path` when
// a write was cut off (the process killed): those no writer holds and older
// than a few seconds. They may hold what the file holds, a secret included.
void remove_stale_temporaries(const std::filesystem::path& path);

// Removes the file (not a folder) at `path`; a path with nothing there is no failure.
[[nodiscard]] Result<void> remove_file(const std::filesystem::path& path);

// The whole file as bytes.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace tv::platform

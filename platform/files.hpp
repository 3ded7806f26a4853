#pragma once
// Writing the application's own files safely: private folders, and files
// that only ever appear whole, so that a crash or a full disk never leaves a
// torn file behind. Every path holding a NUL is refused rather than cut.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "platform/fd.hpp"
#include "platform/read_cap.hpp"

namespace tv::platform {

// Creates `dir` and any missing ancestors; `dir` itself gets mode 0700 (also
// when it already existed), since it holds secrets and scripts that get run.
[[nodiscard]] Result<void> create_private_dir(const std::filesystem::path& dir);

// The name of a temporary file beside its destination: `prefix`, six
// random characters, then `suffix`. Writers that share a folder give their
// temporaries names of their own, so each cleans up only its own leftovers.
struct TempName {
  std::string prefix;
  std::string suffix;

  // DEST.tmp.XXXXXX, the name of TempFile::create.
  [[nodiscard]] static TempName beside(const std::filesystem::path& dest);
};

// A file being written under a temporary name beside its destination,
// created exclusively, so nothing that stood there, link or file, is ever
// followed or reused. flush() puts the bytes on disk and closes the file;
// commit() puts them on disk if that is still to do, renames the file onto
// DEST and flushes the folder, so DEST holds the old bytes or all the new
// ones. A file commit() closes stays open, and so held, until it has its
// new name. Dropped without a commit, the temporary file is removed.
class TempFile {
 public:
  // Under a fresh name, DEST.tmp.XXXXXX.
  [[nodiscard]] static Result<TempFile> create(const std::filesystem::path& dest, mode_t mode = 0600);
  // Under a fresh name of the form `name`, in DEST's folder. Like create(),
  // the file is held while it is written (see remove_stale_temporaries).
  [[nodiscard]] static Result<TempFile> create_named(const std::filesystem::path& dest, const TempName& name,
                                                     mode_t mode = 0600);
  // Under the name `temp`, which must not exist yet.
  [[nodiscard]] static Result<TempFile> create_as(const std::filesystem::path& temp, const std::filesystem::path& dest,
                                                  mode_t mode = 0600);
  // Under the name `temp`, held while it is written like create_named's
  // files, so that another process can tell it is in use. A file already at
  // `temp` that another writer holds is left alone: none then. One that no
  // writer holds is the leftover of a write cut off, and is replaced.
  [[nodiscard]] static Result<std::optional<TempFile>> create_held(const std::filesystem::path& temp,
                                                                   const std::filesystem::path& dest,
                                                                   mode_t mode = 0600);

  TempFile(TempFile&&) noexcept;
  TempFile& operator=(TempFile&&) noexcept;
  ~TempFile();

  [[nodiscard]] Result<void> write(std::string_view bytes);
  [[nodiscard]] Result<void> flush();
  [[nodiscard]] Result<void> commit();
  // Flushes if that is still to do and puts the file at `path`, in DEST's
  // folder, only when nothing stands there (a file, a folder or a link): it
  // never replaces anything. False when something does; the file then stays
  // under its temporary name, for another name to be tried.
  [[nodiscard]] Result<bool> publish_new(const std::filesystem::path& path);
#ifdef _WIN32
  // Where a running program's file cannot be replaced but can be renamed:
  // flushes if that is still to do and, in one system call, gives what DEST
  // holds the name `backup` and puts this file at DEST. The only moment with
  // no file at DEST is inside that call. `backup` must name nothing (the
  // caller removes what stood there). On a failure DEST keeps its file and
  // this one stays under its temporary name.
  [[nodiscard]] Result<void> commit_keeping(const std::filesystem::path& backup);
#endif

  [[nodiscard]] const std::filesystem::path& path() const { return temp_; }
  [[nodiscard]] const std::filesystem::path& destination() const { return dest_; }

 private:
  TempFile(Fd fd, std::filesystem::path temp, std::filesystem::path dest);
  [[nodiscard]] static Result<TempFile> opened(Fd fd, std::filesystem::path temp, std::filesystem::path dest,
                                               mode_t mode);
  void discard();
  // Puts the bytes on disk; the file stays open.
  [[nodiscard]] Result<void> sync();

  Fd fd_;
  std::filesystem::path temp_, dest_;
  bool flushed_ = false;
};

// The whole of `bytes` put in place of `path` through a TempFile, with `mode`.
// On failure `path` is left untouched. Errors carry the system's text.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                             mode_t mode = 0600);

// Removes the temporary files that a TempFile::create left beside `path` when
// a write was cut off (the process killed): those no writer holds and older
// than a few seconds. They may hold what the file holds, a secret included.
void remove_stale_temporaries(const std::filesystem::path& path);
// The same for the temporaries named after `name` (TempFile::create_named) in `folder`.
void remove_stale_temporaries(const std::filesystem::path& folder, const TempName& name);

// Whether a writer holds the file at a path, as a TempFile is held while it
// is written (create_named, create_held): a file no living writer holds is
// the leftover of a write cut off (a process killed, a power cut). A link
// counts as a file nobody holds; a folder is refused.
enum class Hold { none, unheld, held };  // nothing there / a file nobody holds / a held file

[[nodiscard]] Result<Hold> writer_hold(const std::filesystem::path& path);
// Removes the file (or link) at `path` when no writer holds it, and only
// that very file; says what stood there.
[[nodiscard]] Result<Hold> remove_unheld(const std::filesystem::path& path);

// Removes the file (not a folder) at `path`; a path with nothing there is no
// failure. On Windows a read-only file is removed too (its attribute is put
// back when it cannot go).
[[nodiscard]] Result<void> remove_file(const std::filesystem::path& path);

// The whole file as bytes, when it holds at most `max_bytes` (kMaxWholeRead
// for the application's records and settings). A larger file is refused
// before it is read, and one that grows past the bound while it is read
// stops there, both with "FILE is larger than 8 MiB, the most that is read
// of a file"; other errors carry the system's text.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// The text of a read that met the end of the file before it had all it wanted.
inline constexpr std::string_view kUnexpectedEnd = "Unexpected end of file";

// A regular file open for reading from its start. Anything else is refused
// at once, before opening it could wait for a writer (a FIFO) or wake a
// device: a folder with the system's text ("Is a directory (os error 21)"),
// anything else with "Not a regular file".
class ReadOnlyFile {
 public:
  [[nodiscard]] static Result<ReadOnlyFile> open(const std::filesystem::path& path);

  // The file's length when it was opened.
  [[nodiscard]] std::uint64_t size() const { return size_; }
  // Up to out.size() bytes from where the last read ended; 0 at the end.
  [[nodiscard]] Result<std::size_t> read_some(std::span<char> out);
  // Exactly out.size() bytes; kUnexpectedEnd when the file ends first.
  [[nodiscard]] Result<void> read_exact(std::span<char> out);

 private:
  friend Result<void> copy_file_atomic(const std::filesystem::path&, const std::filesystem::path&, const TempName&);
  ReadOnlyFile(Fd fd, std::uint64_t size, mode_t mode) : fd_(std::move(fd)), size_(size), mode_(mode) {}

  Fd fd_;
  std::uint64_t size_ = 0;
  // The permission bits a copy takes over (on Windows, where a file gets its
  // folder's access list instead, the default ones).
  mode_t mode_ = 0644;
};

// Copies the regular file `source` onto `dest`, replacing what stands there,
// so that `dest` only ever holds the old file or the whole copy: the bytes go
// to a TempFile named after `temp` beside `dest` and are renamed into place
// at the end. The copy gets the source's permissions. A source that is not a
// regular file is refused as ReadOnlyFile::open refuses it. On a failure (the
// system's text) nothing is left at the temporary name and `dest` is as it was.
[[nodiscard]] Result<void> copy_file_atomic(const std::filesystem::path& source, const std::filesystem::path& dest,
                                            const TempName& temp);

}  // namespace tv::platform

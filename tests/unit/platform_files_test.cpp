// The process layer's file writers: whole files or nothing, never through a
// link, and never under a name other than the one given.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "unit/updater_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using tv::testing::read_text;
using tv::testing::TempDir;
using tv::testing::write_text;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TempFile, CommitPutsTheWholeFileInPlaceAndDroppingItLeavesNothing) {
  TempDir dir;
  const fs::path dest = dir / "model.gguf";
  write_text(dest, "old");
  {
    auto file = tv::platform::TempFile::create(dest, 0640);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->write("part one, "));
    ASSERT_TRUE(file->write("part two"));
    EXPECT_EQ(file->path().parent_path(), dest.parent_path());
    EXPECT_TRUE(file->path().filename().string().starts_with("model.gguf.tmp."));
    // Until the commit the destination keeps its old bytes.
    EXPECT_EQ(read_text(dest), "old");
    ASSERT_TRUE(file->commit());
    EXPECT_FALSE(file->commit());
  }
  EXPECT_EQ(read_text(dest), "part one, part two");
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"model.gguf"});

  {
    auto abandoned = tv::platform::TempFile::create(dir / "other.bin");
    ASSERT_TRUE(abandoned);
    ASSERT_TRUE(abandoned->write("half"));
    ASSERT_TRUE(abandoned->flush());
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"model.gguf"});
}

TEST(TempFile, NamedTemporaryNeverFollowsOrReusesWhatStandsThere) {
  TempDir dir;
  const fs::path elsewhere = dir / "elsewhere";
  write_text(elsewhere, "precious");
  fs::create_symlink(elsewhere, dir / "app.new");
  auto file = tv::platform::TempFile::create_as(dir / "app.new", dir / "app");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "File exists (os error 17)");
  EXPECT_EQ(read_text(elsewhere), "precious");
  EXPECT_FALSE(fs::exists(dir / "app"));
}

TEST(TempFile, PublishedOnlyWhereNothingStandsAndNeverThroughALink) {
  TempDir dir;
  write_text(dir / "taken.png", "first");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "nowhere", dir / "dangling.png");
  auto file = tv::platform::TempFile::create(dir / "out.png", 0644);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("new bytes"));
  for (const char* taken : {"taken.png", "folder", "dangling.png"}) EXPECT_EQ(file->publish_new(dir / taken), false);
  EXPECT_EQ(file->publish_new(dir / "fresh.png"), true);
  EXPECT_FALSE(file->publish_new(dir / "again.png"));  // it is in place already
  EXPECT_EQ(read_text(dir / "fresh.png"), "new bytes");
  EXPECT_EQ(read_text(dir / "taken.png"), "first");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dangling.png", "folder", "fresh.png", "taken.png"}));
}

// A held file under a fixed name: what another writer holds is left alone,
// a leftover nobody holds is replaced, a link there is removed (its target
// untouched), and the new file is held from the moment it has the name.
TEST(TempFile, HeldUnderItsNameAndNeverTakingAnotherWritersFile) {
  TempDir dir;
  const fs::path dest = dir / "m.gguf", part = dir / "m.gguf.part";
  const auto held_by_another = [&] {
    const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    return held;
  };
  write_text(part, "leftover");
  {
    auto file = tv::platform::TempFile::create_held(part, dest, 0644);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(*file);
    EXPECT_EQ((*file)->path(), part);
    EXPECT_EQ(read_text(part), "");
    EXPECT_TRUE(held_by_another());
    auto second = tv::platform::TempFile::create_held(part, dest, 0644);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(*second);
    ASSERT_TRUE((*file)->write("mine"));
    ASSERT_TRUE((*file)->commit());
  }
  EXPECT_EQ(read_text(dest), "mine");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"m.gguf"});

  write_text(dir / "target", "kept");
  fs::create_symlink(dir / "target", part);
  {
    auto file = tv::platform::TempFile::create_held(part, dest, 0644);
    ASSERT_TRUE(file && *file);
    EXPECT_FALSE(fs::is_symlink(part));
  }
  EXPECT_EQ(read_text(dir / "target"), "kept");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"m.gguf", "target"}));
}

// A committed file is held until it has its new name: a look for leftovers
// (remove_unheld, from any process) never finds it unheld on its way and
// takes it for one. A rename that fails shows it: the file is still held,
// whole, under its temporary name, and a later commit puts it in place.
TEST(TempFile, HeldThroughItsRenameUntilItHasItsNewName) {
  using tv::platform::Hold;
  TempDir dir;
  const fs::path dest = dir / "m.gguf", part = dir / "m.gguf.part";
  fs::create_directory(dest);
  write_text(dest / "in the way", "x");
  auto file = tv::platform::TempFile::create_held(part, dest, 0644);
  ASSERT_TRUE(file && *file);
  ASSERT_TRUE((*file)->write("whole"));
  ASSERT_FALSE((*file)->commit());
  EXPECT_EQ(tv::platform::remove_unheld(part), Hold::held);
  EXPECT_EQ(read_text(part), "whole");

  fs::remove_all(dest);
  ASSERT_TRUE((*file)->commit());
  EXPECT_EQ(read_text(dest), "whole");
  EXPECT_EQ(tv::platform::writer_hold(dest), Hold::unheld);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"m.gguf"});
}

// A file its writer holds is told from a leftover nobody holds any longer:
// only the leftover goes, a link goes as itself, and a folder is refused.
TEST(TempFile, AHeldFileIsToldFromALeftoverAndOnlyTheLeftoverIsRemoved) {
  using tv::platform::Hold;
  TempDir dir;
  const fs::path part = dir / "m.gguf.part";
  EXPECT_EQ(tv::platform::writer_hold(part), Hold::none);
  EXPECT_EQ(tv::platform::remove_unheld(part), Hold::none);
  {
    auto file = tv::platform::TempFile::create_held(part, dir / "m.gguf", 0644);
    ASSERT_TRUE(file && *file);
    ASSERT_TRUE((*file)->write("mine"));
    EXPECT_EQ(tv::platform::writer_hold(part), Hold::held);
    EXPECT_EQ(tv::platform::remove_unheld(part), Hold::held);
    EXPECT_TRUE(fs::exists(part));
  }
  write_text(part, "cut off");
  EXPECT_EQ(tv::platform::writer_hold(part), Hold::unheld);
  EXPECT_EQ(read_text(part), "cut off");
  EXPECT_EQ(tv::platform::remove_unheld(part), Hold::unheld);
  EXPECT_FALSE(fs::exists(part));

  write_text(dir / "target", "kept");
  fs::create_symlink(dir / "target", part);
  EXPECT_EQ(tv::platform::remove_unheld(part), Hold::unheld);
  EXPECT_FALSE(fs::is_symlink(part));
  EXPECT_EQ(read_text(dir / "target"), "kept");

  fs::create_directory(part);
  EXPECT_FALSE(tv::platform::remove_unheld(part));
  EXPECT_TRUE(fs::is_directory(part));
}

TEST(WriteFileAtomic, ModeIsKeptWhateverTheUmaskAndAFailedRenameLeavesNoTemporary) {
  TempDir dir;
  const mode_t old_mask = ::umask(077);
  auto ok = tv::platform::write_file_atomic(dir / "launch.sh", "echo hi\n", 0755);
  ::umask(old_mask);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(fs::status(dir / "launch.sh").permissions() & fs::perms::all, fs::perms(0755));

  fs::create_directory(dir / "taken");
  write_text(dir / "taken" / "x", "x");
  auto over_folder = tv::platform::write_file_atomic(dir / "taken", "bytes");
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"launch.sh", "taken"}));
}

TEST(ReadOnlyFile, OnlyARegularFileIsOpenedAndItsEndIsAnError) {
  TempDir dir;
  write_text(dir / "five", "12345");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto file = tv::platform::ReadOnlyFile::open(dir / "five");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->size(), 5u);
  std::string head(3, '\0'), rest(3, '\0');
  ASSERT_TRUE(file->read_exact(head));
  EXPECT_EQ(head, "123");
  auto short_read = file->read_exact(rest);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().message(), "Unexpected end of file");
  for (const auto& [path, error] :
       {std::pair{dir / "folder", "Is a directory (os error 21)"}, std::pair{dir / "fifo", "Not a regular file"},
        std::pair{fs::path("/dev/null"), "Not a regular file"},
        std::pair{dir / "missing", "No such file or directory (os error 2)"}}) {
    auto refused = tv::platform::ReadOnlyFile::open(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().message(), error) << path;
  }
}

TEST(CopyFileAtomic, TheCopyKeepsTheModeAndAFailedOneLeavesNothing) {
  TempDir dir;
  const tv::platform::TempName temp{".copy-", ".part"};
  write_text(dir / "source", "model bytes");
  fs::permissions(dir / "source", fs::perms(0750));
  fs::create_directory(dir / "to");
  write_text(dir / "to" / "dest", "older");
  ASSERT_TRUE(tv::platform::copy_file_atomic(dir / "source", dir / "to" / "dest", temp));
  EXPECT_EQ(read_text(dir / "to" / "dest"), "model bytes");
  EXPECT_EQ(fs::status(dir / "to" / "dest").permissions() & fs::perms::all, fs::perms(0750));

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const auto& source : {dir / "fifo", dir / "to"}) {
    EXPECT_FALSE(tv::platform::copy_file_atomic(source, dir / "to" / "dest", temp)) << source;
    EXPECT_EQ(names_in(dir / "to"), std::vector<std::string>{"dest"});
    EXPECT_EQ(read_text(dir / "to" / "dest"), "model bytes");
  }
}

// A file is read whole only up to the bound it is read with: one at the
// bound is read, one a byte past it is refused unread, and one whose length
// the system does not tell (its own files) is read up to the bound and no
// further, each refusal with a text that names the file and the bound.
TEST(ReadFile, ReadsAFileUpToTheBoundAndRefusesALargerOne) {
  TempDir dir;
  const fs::path at = dir / "at.json", past = dir / "past.json";
  write_text(at, std::string(1000, 'a'));
  write_text(past, "");
  fs::resize_file(past, tv::platform::kMaxWholeRead + 1);
  auto whole = tv::platform::read_file(at, 1000);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, std::string(1000, 'a'));
  auto r = tv::platform::read_file(past, tv::platform::kMaxWholeRead);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), past.string() + " is larger than 8 MiB, the most that is read of a file");
  auto small = tv::platform::read_file(at, 999);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), at.string() + " is larger than 999 bytes, the most that is read of a file");
  // Its length said to be 0, and hundreds of bytes long.
  auto unsized = tv::platform::read_file("/proc/self/maps", 64);
  ASSERT_FALSE(unsized);
  EXPECT_EQ(unsized.error().message(), "/proc/self/maps is larger than 64 bytes, the most that is read of a file");
}

// A NUL would cut the path short and write, read or create another file than
// the one named; every file call refuses such a path.
TEST(PlatformFiles, PathHoldingANulIsRefusedAndNothingIsMade) {
  TempDir dir;
  const fs::path cut = dir / "config.json";
  const fs::path with_nul = fs::path(cut.string() + "\0.evil"s);
  write_text(cut, "kept");
  const std::string expected = "the path holds a NUL character";
  auto w = tv::platform::write_file_atomic(with_nul, "new");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), expected);
  auto r = tv::platform::read_file(with_nul, tv::platform::kMaxWholeRead);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), expected);
  auto d = tv::platform::create_private_dir(fs::path((dir / "made").string() + "\0x"s));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), expected);
  auto rm = tv::platform::remove_file(with_nul);
  ASSERT_FALSE(rm);
  EXPECT_EQ(read_text(cut), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

}  // namespace

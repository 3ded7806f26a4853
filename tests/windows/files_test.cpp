// Files that only ever appear whole, on Windows: replacing a file others
// have open, creating without replacing, long paths, UTF-8 names.
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/windows/wide.hpp"
#include "windows/windows_test.hpp"

namespace {

using tv::testing::read_text;
using tv::testing::TempDir;
using tv::testing::write_text;

// A handle held open on `path` with the given sharing, as another program
// (an editor, a scanner, a reader of ours) would hold it.
struct Holder {
  HANDLE h;
  Holder(const std::filesystem::path& path, DWORD share)
      : h(::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~Holder() { release(); }
  void release() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
  std::string read_all() const {
    std::string out;
    char buf[256];
    DWORD n = 0;
    ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    return out;
  }
};

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// How another program may hold the file being replaced: a C runtime reader,
// and a reader of ours (which allows even deletion).
class WindowsReplace : public ::testing::TestWithParam<DWORD> {};

TEST_P(WindowsReplace, WaitsForAHolderThatLetsGoSoon) {
  TempDir dir;
  const auto file = dir / "state.json";
  write_text(file, "old");
  Holder holder(file, GetParam());
  ASSERT_NE(holder.h, INVALID_HANDLE_VALUE);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(holder.read_all(), "old");  // the old bytes, whole, until it lets go
    holder.release();
  });
  auto w = tv::platform::write_file_atomic(file, "new");
  release.join();
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(read_text(file), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

INSTANTIATE_TEST_SUITE_P(Sharing, WindowsReplace,
                         ::testing::Values(DWORD{FILE_SHARE_READ},
                                           DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}));

TEST(WindowsFiles, AReplaceThatCannotHappenLeavesTheFileAndNoTemporary) {
  TempDir dir;
  const auto file = dir / "state.json";
  write_text(file, "old");
  {
    Holder locker(file, FILE_SHARE_READ);
    auto w = tv::platform::write_file_atomic(file, "new");
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().message().find("(os error"), std::string::npos) << w.error().message();
  }
  EXPECT_EQ(read_text(file), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WindowsFiles, NewFilesNeverReplaceWhatStandsThere) {
  TempDir dir;
  write_text(dir / "taken.txt", "first");
  std::filesystem::create_directory(dir / "folder");
  auto file = tv::platform::TempFile::create(dir / "fresh.txt");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("third"));
  EXPECT_EQ(file->publish_new(dir / "taken.txt"), false);
  EXPECT_EQ(file->publish_new(dir / "folder"), false);
  EXPECT_EQ(file->publish_new(dir / "fresh.txt"), true);
  EXPECT_EQ(read_text(dir / "taken.txt"), "first");
  EXPECT_EQ(read_text(dir / "fresh.txt"), "third");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "fresh.txt", "taken.txt"}));
}

TEST(WindowsFiles, ATemporaryUnderAGivenNameIsCreatedExclusively) {
  TempDir dir;
  write_text(dir / "model.part", "someone's");
  EXPECT_FALSE(tv::platform::TempFile::create_as(dir / "model.part", dir / "model.bin"));
  auto t = tv::platform::TempFile::create_as(dir / "other.part", dir / "model.bin");
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(t->write("weights"));
  ASSERT_TRUE(t->commit());
  EXPECT_EQ(read_text(dir / "model.bin"), "weights");
  EXPECT_EQ(read_text(dir / "model.part"), "someone's");
}

TEST(WindowsFiles, AHeldTemporaryIsLeftToItsWriterAndALeftoverIsReplaced) {
  TempDir dir;
  const auto part = dir / "model.part";
  const auto dest = dir / "model.bin";
  {
    auto first = tv::platform::TempFile::create_held(part, dest);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(*first);
    ASSERT_TRUE((*first)->write("first"));
    auto second = tv::platform::TempFile::create_held(part, dest);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(*second) << "a part file its writer holds was taken over";
    ASSERT_TRUE((*first)->commit());
  }
  EXPECT_EQ(read_text(dest), "first");

  write_text(part, "cut off");  // a leftover no writer holds
  auto again = tv::platform::TempFile::create_held(part, dest);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(*again);
  ASSERT_TRUE((*again)->write("second"));
  ASSERT_TRUE((*again)->commit());
  EXPECT_EQ(read_text(dest), "second");
}

// A committed file is held until it has its new name: a look for leftovers
// (remove_unheld, from any process) never finds it unheld on its way and
// takes it for one. A rename that fails shows it: the file is still held,
// whole, under its temporary name, and a later commit puts it in place.
TEST(WindowsFiles, HeldThroughItsRenameUntilItHasItsNewName) {
  using tv::platform::Hold;
  TempDir dir;
  const auto dest = dir / "model.bin", part = dir / "model.part";
  std::filesystem::create_directory(dest);
  write_text(dest / "in the way", "x");
  auto file = tv::platform::TempFile::create_held(part, dest);
  ASSERT_TRUE(file && *file);
  ASSERT_TRUE((*file)->write("whole"));
  ASSERT_FALSE((*file)->commit());
  EXPECT_EQ(tv::platform::remove_unheld(part), Hold::held);
  // Read sharing its writer's deletion access, as our readers do.
  EXPECT_EQ(tv::platform::read_file(part, tv::platform::kMaxWholeRead), "whole");

  std::filesystem::remove_all(dest);
  auto committed = (*file)->commit();
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(read_text(dest), "whole");
  EXPECT_EQ(tv::platform::writer_hold(dest), Hold::unheld);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"model.bin"});
}

// A file its writer holds is told from a leftover nobody holds any longer,
// and only the leftover goes; a folder is refused.
TEST(WindowsFiles, AHeldFileIsToldFromALeftoverAndOnlyTheLeftoverIsRemoved) {
  using tv::platform::Hold;
  TempDir dir;
  const auto part = dir / "model.part";
  EXPECT_EQ(tv::platform::writer_hold(part), Hold::none);
  EXPECT_EQ(tv::platform::remove_unheld(part), Hold::none);
  {
    auto file = tv::platform::TempFile::create_held(part, dir / "model.bin");
    ASSERT_TRUE(file && *file);
    ASSERT_TRUE((*file)->write("mine"));
    EXPECT_EQ(tv::platform::writer_hold(part), Hold::held);
    EXPECT_EQ(tv::platform::remove_unheld(part), Hold::held);
    EXPECT_TRUE(std::filesystem::exists(part));
  }
  write_text(part, "cut off");
  EXPECT_EQ(tv::platform::writer_hold(part), Hold::unheld);
  EXPECT_EQ(read_text(part), "cut off");
  EXPECT_EQ(tv::platform::remove_unheld(part), Hold::unheld);
  EXPECT_FALSE(std::filesystem::exists(part));

  std::filesystem::create_directory(part);
  EXPECT_FALSE(tv::platform::remove_unheld(part));
  EXPECT_TRUE(std::filesystem::is_directory(part));
}

TEST(WindowsFiles, ADroppedTemporaryLeavesNothing) {
  TempDir dir;
  {
    auto t = tv::platform::TempFile::create(dir / "x.json");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->write("half"));
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WindowsFiles, PathsBeyondMaxPathWork) {
  TempDir dir;
  std::filesystem::path deep = dir.path();
  for (int i = 0; i < 8; ++i) deep /= std::string(40, static_cast<char>('a' + i));
  ASSERT_GT(deep.native().size(), 300u);
  ASSERT_TRUE(tv::platform::create_private_dir(deep));
  const auto file = deep / "config.json";
  ASSERT_TRUE(tv::platform::write_file_atomic(file, "{}"));
  ASSERT_TRUE(tv::platform::write_file_atomic(file, "{\"a\":1}"));
  auto fresh = tv::platform::TempFile::create(deep / "new.txt");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->write("n"));
  EXPECT_EQ(fresh->publish_new(deep / "new.txt"), true);
  EXPECT_EQ(*tv::platform::read_file(file, tv::platform::kMaxWholeRead), "{\"a\":1}");
  ASSERT_TRUE(tv::platform::remove_file(file));
  EXPECT_FALSE(tv::platform::read_file(file, tv::platform::kMaxWholeRead));
  EXPECT_TRUE(tv::platform::remove_file(file));  // nothing there is no failure
  // The C++ library's own removal stops at MAX_PATH: the folders go here.
  ASSERT_TRUE(tv::platform::remove_file(deep / "new.txt"));
  for (auto d = deep; d != dir.path(); d = d.parent_path())
    EXPECT_TRUE(::RemoveDirectoryW((L"\\\\?\\" + d.native()).c_str())) << d.string();
}

// A file is read whole only up to the bound it is read with: one at the
// bound is read, one past it is refused unread, with a text that names the
// file (in UTF-8) and the bound.
TEST(WindowsFiles, AFileIsReadUpToTheBoundAndALargerOneIsRefused) {
  TempDir dir;
  const auto at = dir / "at.json";
  const auto past = dir / tv::platform::path_from_utf8(
                              "gr\xC3\xB6\xC3\x9F"
                              "er.json");
  write_text(at, std::string(1000, 'a'));
  write_text(past, "");
  std::filesystem::resize_file(past, tv::platform::kMaxWholeRead + 1);
  auto whole = tv::platform::read_file(at, 1000);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->size(), 1000u);
  auto r = tv::platform::read_file(past, tv::platform::kMaxWholeRead);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            tv::platform::path_to_utf8(past) + " is larger than 8 MiB, the most that is read of a file");
  auto small = tv::platform::read_file(at, 999);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(),
            tv::platform::path_to_utf8(at) + " is larger than 999 bytes, the most that is read of a file");
}

// A read-only file goes too; one that cannot go (held without sharing its
// deletion) stays as it was, read-only.
TEST(WindowsFiles, ARemovedFileMayBeReadOnly) {
  TempDir dir;
  const auto file = dir / "tolvanger.exe.old";
  write_text(file, "old");
  ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
  {
    Holder held(file, FILE_SHARE_READ);
    EXPECT_FALSE(tv::platform::remove_file(file));
    EXPECT_EQ(::GetFileAttributesW(file.c_str()), DWORD{FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE});
  }
  auto removed = tv::platform::remove_file(file);
  EXPECT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(WindowsFiles, Utf8TextNamesTheSameFileEverywhere) {
  // Above the platform layer paths are UTF-8 text; the file system must see
  // the very characters, and give them back.
  TempDir dir;
  const std::string name = "mod\xc3\xa8le-\xe6\x97\xa5\xe6\x9c\xac.json";
  const auto file = dir.path() / tv::platform::path_from_utf8(name);
  EXPECT_EQ(file.filename().native(), L"mod\u00e8le-\u65e5\u672c.json");
  ASSERT_TRUE(tv::platform::write_file_atomic(file, "x"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(tv::platform::path_to_utf8(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{name});
  // Text that is not UTF-8 still names a file, with U+FFFD in its place.
  EXPECT_EQ(tv::platform::path_from_utf8("a\xff").native(), L"a\ufffd");
}

TEST(WindowsFiles, StaleTemporariesGoButHeldAndFreshOnesStay) {
  TempDir dir;
  const auto dest = dir / "config.json";
  auto held = tv::platform::TempFile::create(dest);
  ASSERT_TRUE(held);
  write_text(dir / "config.json.tmp.OLD123", "cut off");
  write_text(dir / "config.json.tmp.NEW456", "just made");
  write_text(dir / "config.json.tmp.longer-name", "not ours");
  {
    // Ten minutes old, as a write cut off long ago leaves it.
    HANDLE h = ::CreateFileW((dir / "config.json.tmp.OLD123").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                             0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
    t.QuadPart -= 600ULL * 10'000'000ULL;
    FILETIME old{t.LowPart, t.HighPart};
    ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &old));
    ::CloseHandle(h);
  }
  // The held one is old as well: being held is what keeps it.
  {
    HANDLE h = ::CreateFileW(held->path().c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME old{0, 0x01d00000};
    ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &old));
    ::CloseHandle(h);
  }
  tv::platform::remove_stale_temporaries(dest);
  const auto names = names_in(dir.path());
  EXPECT_EQ(std::count(names.begin(), names.end(), "config.json.tmp.OLD123"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "config.json.tmp.NEW456"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "config.json.tmp.longer-name"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), held->path().filename().string()), 1);
}

}  // namespace

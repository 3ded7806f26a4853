// The process layer's view of the file system: what stands at a path (and
// telling "gone" from "cannot be told"), which file a path leads to, folder
// listings, and removal that never follows a link out of the tree.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "platform/file_tree.hpp"
#include "platform/files.hpp"
#include "unit/updater_support.hpp"

namespace {

namespace fs = std::filesystem;
using tv::platform::FileKind;
using tv::platform::Links;
using tv::testing::TempDir;
using tv::testing::write_text;

TEST(FileInfo, KindsAndSizesAndWhatCountsAsNothingThere) {
  TempDir dir;
  write_text(dir / "file", "12345");
  fs::create_directory(dir / "folder");
  fs::create_symlink("file", dir / "link");
  fs::create_symlink("missing", dir / "dangling");
  fs::create_symlink("loop", dir / "loop");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    Links links;
    std::optional<FileKind> kind;  // none: nothing there
    std::uint64_t size;
  };
  for (const auto& c : std::vector<Case>{
           {"file", Links::follow, FileKind::regular, 5},
           {"folder", Links::follow, FileKind::directory, 0},
           {"link", Links::follow, FileKind::regular, 5},
           {"link", Links::own, FileKind::link, 4},  // the length of "file"
           {"dangling", Links::follow, std::nullopt, 0},
           {"dangling", Links::own, FileKind::link, 7},
           {"fifo", Links::follow, FileKind::other, 0},
           {"missing", Links::follow, std::nullopt, 0},
           {"file/below", Links::follow, std::nullopt, 0},  // a file on the way
       }) {
    auto info = tv::platform::file_info(dir / c.path, c.links);
    ASSERT_TRUE(info) << c.path << ": " << info.error().message();
    ASSERT_EQ(info->has_value(), c.kind.has_value()) << c.path;
    if (!c.kind) continue;
    EXPECT_EQ((*info)->kind, *c.kind) << c.path;
    if (c.kind != FileKind::directory) {
      EXPECT_EQ((*info)->size, c.size) << c.path;
    }
  }
  // A path that cannot be followed to its end is not "gone".
  auto loop = tv::platform::file_info(dir / "loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), "Too many levels of symbolic links (os error 40)");
}

TEST(FileInfo, OnePathLeadsToOneFileWhateverTheWay) {
  TempDir dir;
  write_text(dir / "a", "same bytes");
  write_text(dir / "b", "same bytes");
  fs::create_directory(dir / "sub");
  fs::create_directory_symlink(dir.path(), dir / "sub" / "up");
  fs::create_hard_link(dir / "a", dir / "hard");
  for (const auto& alias : {dir / "sub" / ".." / "a", dir / "sub" / "up" / "a", dir / "hard"})
    EXPECT_TRUE(tv::platform::same_file(dir / "a", alias)) << alias;
  EXPECT_FALSE(tv::platform::same_file(dir / "a", dir / "b"));
  EXPECT_FALSE(tv::platform::same_file(dir / "a", dir / "missing"));
  auto real = tv::platform::real_path(dir / "sub" / "up" / "sub" / "up" / "a");
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_EQ(*real, fs::canonical(dir / "a"));
  EXPECT_FALSE(tv::platform::real_path(dir / "missing"));
}

TEST(ListFolder, EntriesAreTheirOwnKindAndNamesKeepTheirBytes) {
  TempDir dir;
  write_text(dir / "file", "x");
  write_text(dir / "caf\xe9", "not UTF-8");
  fs::create_directory(dir / "folder");
  fs::create_directory_symlink("folder", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto entries = tv::platform::list_folder(dir.path());
  ASSERT_TRUE(entries) << entries.error().message();
  std::map<std::string, FileKind> got;
  for (const auto& e : *entries) {
    EXPECT_TRUE(e.exact_name) << e.name;
    got[e.name] = e.kind;
  }
  EXPECT_EQ(got, (std::map<std::string, FileKind>{{"file", FileKind::regular},
                                                  {"caf\xe9", FileKind::regular},
                                                  {"folder", FileKind::directory},
                                                  {"link", FileKind::link},
                                                  {"fifo", FileKind::other}}));
  EXPECT_FALSE(tv::platform::list_folder(dir / "file"));
  EXPECT_FALSE(tv::platform::list_folder(dir / "missing"));
}

TEST(RemoveTree, LinksGoAsLinksAndWhatTheyLeadToStays) {
  TempDir dir;
  fs::create_directories(dir / "outside");
  write_text(dir / "outside" / "kept", "kept");
  fs::create_directories(dir / "tree" / "sub");
  write_text(dir / "tree" / "sub" / "file", "gone");
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "sub" / "to-outside");
  fs::create_symlink(dir / "outside" / "kept", dir / "tree" / "to-file");
  ASSERT_TRUE(tv::platform::remove_tree(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(fs::exists(dir / "outside" / "kept"));
  EXPECT_TRUE(tv::platform::remove_tree(dir / "tree")) << "nothing there is no failure";
}

}  // namespace

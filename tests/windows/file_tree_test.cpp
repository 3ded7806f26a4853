// The file system as core sees it, on Windows: kinds, sizes and identities,
// folder listings, whole-tree removal, regular-file reads, the atomic copy
// and random bytes.
#include "platform/file_tree.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "windows/windows_test.hpp"

namespace {

namespace fs = std::filesystem;
using tv::platform::FileKind;
using tv::platform::Links;
using tv::testing::read_text;
using tv::testing::TempDir;
using tv::testing::write_text;

TEST(WindowsFileTree, KindsSizesAndWhatCountsAsNothingThere) {
  TempDir dir;
  write_text(dir / "file", "12345");
  fs::create_directory(dir / "folder");
  struct Case {
    std::string path;
    std::optional<FileKind> kind;
    std::uint64_t size;
  };
  for (const auto& c : std::vector<Case>{{"file", FileKind::regular, 5},
                                         {"folder", FileKind::directory, 0},
                                         {"missing", std::nullopt, 0},
                                         {"missing\\below", std::nullopt, 0}}) {
    auto info = tv::platform::file_info(dir / c.path);
    ASSERT_TRUE(info) << c.path << ": " << info.error().message();
    ASSERT_EQ(info->has_value(), c.kind.has_value()) << c.path;
    if (!c.kind) continue;
    EXPECT_EQ((*info)->kind, *c.kind) << c.path;
    EXPECT_EQ((*info)->size, c.size) << c.path;
  }
  // A device is nothing to read a model from.
  auto device = tv::platform::file_info(L"\\\\.\\NUL");
  ASSERT_TRUE(device) << device.error().message();
  ASSERT_TRUE(device->has_value());
  EXPECT_EQ((*device)->kind, FileKind::other);
}

TEST(WindowsFileTree, OneFileHasOneIdentityWhateverThePath) {
  TempDir dir;
  write_text(dir / "Model.gguf", "w");
  write_text(dir / "other.gguf", "w");
  EXPECT_TRUE(tv::platform::same_file(dir / "Model.gguf", dir / "model.GGUF"));  // names ignore case
  EXPECT_TRUE(tv::platform::same_file(dir / "Model.gguf", dir / "." / ".." / dir.path().filename() / "Model.gguf"));
  ASSERT_TRUE(::CreateHardLinkW((dir / "hard.gguf").c_str(), (dir / "Model.gguf").c_str(), nullptr));
  EXPECT_TRUE(tv::platform::same_file(dir / "Model.gguf", dir / "hard.gguf"));
  EXPECT_FALSE(tv::platform::same_file(dir / "Model.gguf", dir / "other.gguf"));
  EXPECT_FALSE(tv::platform::same_file(dir / "Model.gguf", dir / "missing.gguf"));
}

TEST(WindowsFileTree, ListingsGiveUtf8NamesAndKinds) {
  TempDir dir;
  const std::string name = "caf\xc3\xa9-\xe6\x97\xa5.gguf";
  write_text(dir.path() / tv::platform::path_from_utf8(name), "x");
  fs::create_directory(dir / "llm");
  auto entries = tv::platform::list_folder(dir.path());
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::pair<std::string, FileKind>> got;
  for (const auto& e : *entries) {
    EXPECT_TRUE(e.exact_name) << e.name;
    got.emplace_back(e.name, e.kind);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, FileKind>>{{name, FileKind::regular}, {"llm", FileKind::directory}}));
  EXPECT_FALSE(tv::platform::list_folder(dir / "missing"));
}

// Wine makes neither junctions nor symbolic links, so the link cases of the
// removal and of file_info are tested on Linux alone.
TEST(WindowsFileTree, RemovingATreeTakesEverythingInIt) {
  TempDir dir;
  write_text(dir / "models" / "llm" / "a.gguf", "a");
  write_text(dir / "models" / "image" / "deep" / "b.safetensors", "b");
  const auto locked = dir / "models" / "read-only.txt";
  write_text(locked, "r");
  ASSERT_TRUE(::SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY));
  auto real = tv::platform::real_path(dir / "models" / "llm" / ".." / "image");
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_TRUE(tv::platform::same_file(*real, dir / "models" / "image"));
  EXPECT_FALSE(real->native().starts_with(LR"(\\?\)")) << real->string();

  ASSERT_TRUE(tv::platform::remove_tree(dir / "models"));
  EXPECT_FALSE(fs::exists(dir / "models"));
  EXPECT_TRUE(tv::platform::remove_tree(dir / "models"));  // nothing there is no failure
}

TEST(WindowsFileTree, OnlyRegularFilesAreReadAndCopied) {
  TempDir dir;
  write_text(dir / "source.gguf", std::string(3 << 20, 'w'));
  const tv::platform::TempName temp{".tolvanger-import-", ".part"};
  ASSERT_TRUE(tv::platform::copy_file_atomic(dir / "source.gguf", dir / "copy.gguf", temp));
  EXPECT_EQ(read_text(dir / "copy.gguf"), read_text(dir / "source.gguf"));
  fs::create_directory(dir / "folder");
  for (const fs::path& refused : {dir / "folder", fs::path(L"\\\\.\\NUL"), dir / "missing"}) {
    EXPECT_FALSE(tv::platform::ReadOnlyFile::open(refused)) << refused.string();
    EXPECT_FALSE(tv::platform::copy_file_atomic(refused, dir / "x.gguf", temp)) << refused.string();
  }
  EXPECT_FALSE(fs::exists(dir / "x.gguf"));
  auto names = tv::platform::list_folder(dir.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 3u);  // source, copy and folder: no temporary left

  auto file = tv::platform::ReadOnlyFile::open(dir / "source.gguf");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 3u << 20);
  std::array<char, 4> head{};
  ASSERT_TRUE(file->read_exact(head));
  EXPECT_EQ(std::string(head.data(), head.size()), "wwww");
}

TEST(WindowsFileTree, RandomBytesFillTheWholeBuffer) {
  std::array<unsigned char, 64> a{}, b{};
  ASSERT_TRUE(tv::platform::random_bytes(a));
  ASSERT_TRUE(tv::platform::random_bytes(b));
  EXPECT_NE(a, b);
}

}  // namespace

// Import and folder scan on a models folder in a temporary machine: what is
// copied, what is registered, and what a failed copy leaves behind.
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/models/catalog.hpp"
#include "core/models/import_scan.hpp"
#include "core/models/layout.hpp"
#include "core/models/registry.hpp"
#include "support/log_capture.hpp"
#include "support/models_fixture.hpp"

namespace tv::models {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::sqlite_cli;
using testing::write_text;

struct Stamp {
  off_t size;
  timespec mtime;
  ino_t inode;
};
Stamp stamp(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_size, st.st_mtim, st.st_ino};
}
void expect_untouched(const Stamp& a, const Stamp& b) {
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.mtime.tv_sec, b.mtime.tv_sec);
  EXPECT_EQ(a.mtime.tv_nsec, b.mtime.tv_nsec);
  EXPECT_EQ(a.inode, b.inode);
}

// Everything below `dir`, as relative paths.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

class Import : public testing::ModelsFolder {
 protected:
  fs::path outside() const { return machine.root / "downloads"; }
};

TEST_F(Import, AFileIsCopiedIntoItsTypeFolderAndRegistered) {
  write_text(outside() / "model.gguf", "GGUF-bytes");
  auto r = import_model(models, (outside() / "model.gguf").string(), ModelType::llm);
  ASSERT_TRUE(r) << r.error().message();
  const auto dest = models / "llm" / "model.gguf";
  EXPECT_EQ(read_text(dest), "GGUF-bytes");
  EXPECT_EQ(r->name, "model");
  EXPECT_EQ(r->hf_filename, "model.gguf");
  EXPECT_EQ(r->hf_repo_id, std::nullopt);
  EXPECT_EQ(r->format, ModelFormat::gguf);
  EXPECT_EQ(r->size_bytes, 10u);
  EXPECT_EQ(r->local_path, dest.string());
  EXPECT_EQ(r->status, ModelStatus::available);
  EXPECT_EQ(r->download_pct, 1.0);
  auto reg = ModelRegistry::open(registry_path(models));
  ASSERT_TRUE(reg);
  auto got = reg->get(r->id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, *r);
  EXPECT_EQ(tree(models / "llm"), (std::set<std::string>{"model.gguf"})) << "no temporary file is left";

  // Importing again replaces the copy and gives a second record of the same file.
  write_text(outside() / "model.gguf", "newer");
  auto again = import_model(models, (outside() / "model.gguf").string(), ModelType::llm);
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, r->id);
  EXPECT_EQ(read_text(dest), "newer");
  EXPECT_EQ(sqlite_cli(models / "tolvanger.db", "SELECT count(*) FROM models"), "2");
}

TEST_F(Import, AFileAlreadyInPlaceIsNeverCopiedOntoItself) {
  const auto dest = models / "image" / "x.safetensors";
  write_text(dest, std::string(100000, 'w'));
  fs::create_directories(outside());
  fs::create_symlink(dest, outside() / "x.safetensors");
  fs::create_directory_symlink(models / "image", outside() / "linked-image");
  const auto before = stamp(dest);
  for (const auto& path :
       {dest.string(), (models / "image" / ".." / "image" / "x.safetensors").string(),
        (outside() / "x.safetensors").string(), (outside() / "linked-image" / "x.safetensors").string(),
        (models / "image" / "." / "x.safetensors").string()}) {
    auto r = import_model(models, path, ModelType::image_gen);
    ASSERT_TRUE(r) << path << ": " << r.error().message();
    EXPECT_EQ(r->size_bytes, 100000u) << path;
    EXPECT_EQ(r->local_path, dest.string());
    expect_untouched(before, stamp(dest));
  }
  EXPECT_EQ(tree(models / "image"), (std::set<std::string>{"x.safetensors"}));
}

TEST_F(Import, RefusalsAndFailuresAnswerTheirText) {
  fs::create_directories(outside() / "folder.gguf");
  write_text(outside() / "x.GGUF", "x");
  write_text(outside() / "m.ckpt", "x");
  struct Case {
    std::string path;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {(outside() / "missing.gguf").string(), "File not found: " + (outside() / "missing.gguf").string()},
           {"relative/missing.gguf", "File not found: relative/missing.gguf"},
           {(outside() / "folder.gguf").string(), "Failed to copy file: Is a directory (os error 21)"},
           {"..", "Invalid filename"},
           {(outside() / "..").string(), "Invalid filename"},
           {"/", "Invalid filename"},
           {"/.", "Invalid filename"},
       }) {
    auto r = import_model(models, c.path, ModelType::llm);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error) << c.path;
  }
  EXPECT_FALSE(fs::exists(models / "tolvanger.db")) << "nothing registered";
  for (const char* name : {"x.GGUF", "m.ckpt"}) {
    auto r = import_model(models, (outside() / name).string(), ModelType::llm);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->format, std::nullopt) << name;
  }
}

TEST_F(Import, ABackslashIsOneMoreCharacterOfTheFileNameHere) {
  // Only Windows cuts a path at a backslash; here it is part of the last name.
  const std::string name = "E:\\src\\plain.gguf";
  write_text(outside() / name, "GGUF");
  auto r = import_model(models, (outside() / name).string(), ModelType::llm);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->hf_filename, name);
  EXPECT_EQ(r->name, "E:\\src\\plain");
  EXPECT_EQ(r->local_path, (models / "llm" / name).string());
  EXPECT_EQ(read_text(models / "llm" / name), "GGUF");
}

TEST_F(Import, ASourceThatCannotBeReadToTheEndLeavesNoFile) {
  // Reading a process's own memory from offset 0 fails with an I/O error.
  auto r = import_model(models, "/proc/self/mem", ModelType::llm);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to copy file: Input/output error (os error 5)");
  EXPECT_TRUE(tree(models / "llm").empty());
}

TEST_F(Import, ADiskThatFillsMidwayLeavesNoFileAtTheFinalName) {
  write_text(outside() / "big.gguf", std::string(3 << 20, 'b'));
  const auto dest = models / "llm" / "big.gguf";
  write_text(dest, "an older copy");
  // A child process with a file-size limit plays the full disk.
  EXPECT_TRUE(testing::in_guarded_child([&] {
    auto r = import_model(models, (outside() / "big.gguf").string(), ModelType::llm);
    return !r && r.error().message() == "Failed to copy file: File too large (os error 27)";
  })) << "the copy did not fail with the write's error";
  EXPECT_EQ(read_text(dest), "an older copy") << "the earlier file stays whole";
  EXPECT_EQ(tree(models / "llm"), (std::set<std::string>{"big.gguf"}));
}

TEST_F(Import, ASourceThatIsNotARegularFileIsRefusedAtOnce) {
  fs::create_directories(outside());
  const auto fifo = outside() / "pipe.gguf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", outside() / "zero.gguf");
  for (const auto& source : {fs::path("/dev/zero"), fifo, outside() / "zero.gguf"}) {
    // Copying /dev/zero would not end, and opening a FIFO waits for a writer.
    EXPECT_TRUE(testing::in_guarded_child([&] {
      auto r = import_model(models, source.string(), ModelType::llm);
      if (!r && r.error().message() == "Failed to copy file: Not a regular file") return true;
      std::fprintf(stderr, "%s: %s\n", source.c_str(), r ? "imported" : r.error().message().c_str());
      return false;
    })) << source;
  }
  EXPECT_TRUE(tree(models / "llm").empty());
}

// A copy cut off (the process killed) leaves its temporary file in the type
// folder. The next import into that folder, or the next scan, removes it;
// not one a running import still holds, one just made, nor anyone else's.
TEST_F(Import, LeftoverTemporariesOfACopyAreRemovedLater) {
  const auto old_file = [&](const fs::path& p) {
    write_text(p, "half a model");
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    return p;
  };
  const auto stale_llm = old_file(models / "llm" / ".tolvanger-import-Ab12Cd.part");
  const auto stale_video = old_file(models / "video" / ".tolvanger-import-Ef34Gh.part");
  const auto held = old_file(models / "image" / ".tolvanger-import-Zz99Yy.part");
  const auto fresh = models / "image" / ".tolvanger-import-Qq11Rr.part";
  write_text(fresh, "being written");
  const auto download = old_file(models / "llm" / "x.gguf.part");
  const auto other = old_file(models / "llm" / ".tolvanger-import-toolong.part");
  const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  ASSERT_TRUE(scan_model_folders(models));
  EXPECT_FALSE(fs::exists(stale_llm));
  EXPECT_FALSE(fs::exists(stale_video));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(download));
  EXPECT_TRUE(fs::exists(other));

  ::close(fd);
  write_text(outside() / "a.safetensors", "a");
  ASSERT_TRUE(import_model(models, (outside() / "a.safetensors").string(), ModelType::image_gen));
  EXPECT_FALSE(fs::exists(held));
  EXPECT_TRUE(fs::exists(fresh));
}

class Scan : public testing::ModelsFolder {};

TEST_F(Scan, AnEmptyModelsFolderIsCreatedWithItsDatabase) {
  const auto fresh = machine.root / "new" / "models";
  auto r = scan_model_folders(fresh);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(fs::exists(fresh / "tolvanger.db"));
}

TEST_F(Scan, EveryModelFileIsRegisteredOnceInFolderOrder) {
  for (const char* f :
       {"video/v/e.safetensors", "video/f.ckpt", "llm/sub/a.gguf", "llm/x.gguf.part", "llm/b.safetensors", "llm/c.GGUF",
        "image/sub/deep/c.safetensors", "image/d.ckpt", "image/a.txt", "loras/l.safetensors", "top.gguf"})
    write_text(models / f, f);
  fs::create_directories(models / "image" / "folder.safetensors");
  fs::create_directory_symlink(models / "image", models / "image" / "sub" / "loop");
  fs::create_directory_symlink(models / "llm", models / "video" / "to-llm");

  auto r = scan_model_folders(models);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::pair<std::string, std::string>> got;  // type, local path below the models folder
  for (const auto& rec : *r) {
    got.emplace_back(std::string(variant_name(rec.model_type)), fs::relative(*rec.local_path, models).string());
    EXPECT_EQ(rec.hf_filename, fs::path(*rec.local_path).filename().string());
    EXPECT_EQ(rec.size_bytes, fs::file_size(*rec.local_path));
  }
  // llm first, then image, then video; inside a folder the file system's order.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"llm", "llm/sub/a.gguf"}));
  EXPECT_EQ((std::set<std::pair<std::string, std::string>>{got[1], got[2]}),
            (std::set<std::pair<std::string, std::string>>{{"image_gen", "image/sub/deep/c.safetensors"},
                                                           {"image_gen", "image/d.ckpt"}}));
  EXPECT_EQ((std::set<std::pair<std::string, std::string>>{got[3], got[4]}),
            (std::set<std::pair<std::string, std::string>>{{"video_gen", "video/v/e.safetensors"},
                                                           {"video_gen", "video/f.ckpt"}}));

  auto second = scan_model_folders(models);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(sqlite_cli(
                db(), "SELECT count(*) FROM models WHERE local_path LIKE '%.part' OR local_path LIKE '%b.safetensors'"),
            "0");
}

TEST_F(Scan, KnownPathsMatchWithEitherSeparatorAndDeletedRecordsProtectNothing) {
  write_text(models / "llm" / "a.gguf", "a");
  write_text(models / "llm" / "b.gguf", "b");
  auto reg = ModelRegistry::open(db());
  ASSERT_TRUE(reg);
  std::string mixed = (models / "llm" / "a.gguf").string();
  mixed[mixed.rfind('/')] = '\\';
  auto known = record_for_file("a.gguf", ModelType::llm, 1, mixed);
  auto deleted = record_for_file("b.gguf", ModelType::llm, 1, (models / "llm" / "b.gguf").string());
  ASSERT_TRUE(reg->upsert(known));
  ASSERT_TRUE(reg->upsert(deleted));
  ASSERT_TRUE(reg->mark_deleted(deleted.id));
  auto r = scan_model_folders(models);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().local_path, (models / "llm" / "b.gguf").string());
  EXPECT_NE(r->front().id, deleted.id);
}

// What a scan registers when links lead out of a type folder: a link may
// bring in a folder from elsewhere (another disk), but never another type's
// folder or a part of it, the models folder, or a folder above it, and each
// type's walk is its own.
struct LinkCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> links;  // link below the root → target, relative to its folder
  std::set<std::pair<std::string, std::string>> extra;     // registered beside the plain files

  friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
};

class ScanLinks : public testing::ModelsFolder, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(ScanLinks, EachFileIsRegisteredOnceWithTheTypeOfItsOwnFolder) {
  // The root holds the models folder, a shared folder outside it and a file above it.
  for (const char* f : {"models/llm/a.gguf", "models/image/i.safetensors", "models/image/sub/j.safetensors",
                        "models/video/v.safetensors", "models/video/wan/w.safetensors", "models/clip/t5.gguf",
                        "models/loras/l.safetensors", "shared/s.gguf", "shared/s.safetensors", "top.gguf"})
    write_text(machine.root / f, "x");
  for (const auto& [link, target] : GetParam().links) {
    fs::create_directories((machine.root / link).parent_path());
    fs::create_directory_symlink(target, machine.root / link);
  }
  auto r = scan_model_folders(models);
  ASSERT_TRUE(r) << r.error().message();
  std::multiset<std::pair<std::string, std::string>> got;
  for (const auto& rec : *r)
    got.emplace(std::string(variant_name(rec.model_type)),
                fs::path(*rec.local_path).lexically_relative(models).string());
  std::multiset<std::pair<std::string, std::string>> want = {{"llm", "llm/a.gguf"},
                                                             {"image_gen", "image/i.safetensors"},
                                                             {"image_gen", "image/sub/j.safetensors"},
                                                             {"video_gen", "video/v.safetensors"},
                                                             {"video_gen", "video/wan/w.safetensors"}};
  want.insert(GetParam().extra.begin(), GetParam().extra.end());
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Links, ScanLinks,
    ::testing::Values(
        LinkCase{"LoopToTheModelsFolder", {{"models/llm/loop", ".."}}, {}},
        LinkCase{"ImageSharesTheVideoFolder", {{"models/image/shared", "../video"}}, {}},
        LinkCase{"IntoAPartOfAnotherTypeFolder", {{"models/image/wan", "../video/wan"}}, {}},
        LinkCase{"AboveTheModelsFolder", {{"models/llm/up", "../.."}}, {}},
        LinkCase{"BackIntoItsOwnFolder", {{"models/image/a-sub", "sub"}, {"models/image/sub/again", "../.."}}, {}},
        LinkCase{"ASharedFolderElsewhere",
                 {{"models/llm/ext", "../../shared"}, {"models/image/ext", "../../shared"}},
                 {{"llm", "llm/ext/s.gguf"}, {"image_gen", "image/ext/s.safetensors"}}},
        LinkCase{"ElsewhereAndBackIntoTheVideoFolder",
                 {{"shared/back", "../models/video"}, {"models/llm/ext", "../../shared"}},
                 {{"llm", "llm/ext/s.gguf"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Scan, ATypeFolderMayItselfBeALinkToAnotherDisk) {
  const auto elsewhere = machine.root / "elsewhere";
  write_text(elsewhere / "video" / "v.safetensors", "v");
  write_text(elsewhere / "e.gguf", "e");
  fs::create_directories(models / "llm");
  fs::create_directories(models / "image");
  fs::create_directory_symlink(elsewhere / "video", models / "video");
  fs::create_directory_symlink("../video", models / "image" / "shared");
  fs::create_directory_symlink(elsewhere, models / "llm" / "x");  // holds the video folder's target
  auto r = scan_model_folders(models);
  ASSERT_TRUE(r) << r.error().message();
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& rec : *r)
    got.emplace(std::string(variant_name(rec.model_type)),
                fs::path(*rec.local_path).lexically_relative(models).string());
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{"llm", "llm/x/e.gguf"},
                                                                {"video_gen", "video/v.safetensors"}}));
}

// A name that is not UTF-8 text (Linux allows any bytes) has no path a record
// could hold: it is skipped with a log record, so that no scan registers a
// path that the next list finds missing.
TEST_F(Scan, NamesThatAreNotTextAreSkippedWithALogRecord) {
  write_text(models / "llm" / "caf\xe9.gguf", "latin-1 name");
  write_text(models / "llm" / "caf\xc3\xa9.gguf", "utf-8 name");
  write_text(models / "image" / "d\xff" / "in.safetensors", "in a folder with such a name");
  testing::LogCapture logs;
  auto r = scan_model_folders(models);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().local_path, (models / "llm" / "caf\xc3\xa9.gguf").string());
  const auto records = logs.records_of("tolvanger::models");
  ASSERT_EQ(records.size(), 2u);
  for (const auto& rec : records) {
    EXPECT_TRUE(rec.starts_with("WARN Skipped, its name is not UTF-8 text: " + models.string())) << rec;
    EXPECT_NE(rec.find("\xef\xbf\xbd"), std::string::npos) << rec;
  }

  for (int visit = 0; visit < 2; ++visit) {
    auto listed = list_models(models);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
    auto again = scan_model_folders(models);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
  }
  EXPECT_EQ(sqlite_cli(db(), "SELECT count(*) FROM models"), "1");
}

}  // namespace
}  // namespace tv::models

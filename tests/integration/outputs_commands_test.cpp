// The gallery sync and output deletion through the stand-in wsl.exe and a
// fake ComfyUI output folder in the distribution's home, the LoRA list on a
// temporary models folder, and the queue control against the fake ComfyUI.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "core/config/app_config.hpp"
#include "core/inference/outputs.hpp"
#include "core/util/base64.hpp"
#include "core/util/timeouts.hpp"
#include "desktop/commands/commands.hpp"
#include "support/loopback.hpp"
#include "support/shell_harness.hpp"
#include "support/shell_hostile.hpp"
#include "support/wsl_machine.hpp"

namespace tv {
namespace {

using shell::Json;
using testing::FakeServer;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

// Each test gets a fresh machine with one distribution and a saved configuration whose outputs and
// models folders are under the machine's root. The ComfyUI port is a free one, so nothing listens
// until a test starts a fake server there.
class OutputCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    m.distributions({"Ubuntu"});
    home = m.user_home("Ubuntu");
    comfy_output = home / ".tolvanger" / "ComfyUI" / "output";
    config = AppConfig::default_config();
    config.comfyui_port = testing::free_port();
    config.outputs_dir = m.root / "outputs";
    config.models_dir = m.root / "models";
    ASSERT_TRUE(config.save());
    // The default limits; a test that needs shorter waits calls use_limits again.
    use_limits({});
  }
  // The commands anew, in a harness of their own, their waits bounded by `limits`.
  void use_limits(const timeouts::Limits& limits) {
    // A new harness replaces the old one, so the commands are registered once more with the new
    // limits and none of the old table is kept.
    h = std::make_unique<testing::ShellHarness>();
    register_inference_commands(h->table, limits);
  }

  shell::Reply call(const std::string& command, Json args = Json::object()) {
    return h->call(command, std::move(args));
  }
  // The bash command lines run through wsl.exe after the configuration's own runs.
  [[nodiscard]] std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    // A run of "bash -c <script>" has the script last and "-c" just before it; runs that mention
    // sudoers belong to loading the configuration and are left out. Comparing the count before and
    // after a call shows how many wsl.exe runs that call made.
    for (const auto& argv : m.calls())
      if (argv.size() >= 2 && argv[argv.size() - 2] == "-c" && argv.back().find("sudoers") == std::string::npos)
        out.push_back(argv.back());
    return out;
  }

  testing::WslMachine m;
  fs::path home, comfy_output;
  AppConfig config;
  std::unique_ptr<testing::ShellHarness> h;
};

// The find matches 63 names: 60 images plus x.webp, "with space.png" and "quote's.jpg". Sorted in
// reverse they give those three first, then img_00060 downwards, and head keeps 50, so 3 + 47,
// ending at img_00014. x.PNG and a.jpeg do not match the patterns, and sub/deep.png is below
// maxdepth 1.
TEST_F(OutputCommands, SyncBringsTheNewestFiftyOverAndReadsThemBack) {
  for (int i = 1; i <= 60; ++i) write_text(comfy_output / fmt::format("img_{:05}_.png", i), fmt::format("png {}", i));
  for (const char* other : {"x.webp", "with space.png", "quote's.jpg", "x.PNG", "a.jpeg", "notes.txt"})
    write_text(comfy_output / other, other);
  fs::create_directories(comfy_output / "sub");
  write_text(comfy_output / "sub" / "deep.png", "not listed");
  // Brought over by an earlier sync, since changed in ComfyUI's folder: not
  // copied again, read from the gallery's side. (Copies cost a wsl.exe run
  // each; three are made here, through names that need quoting.)
  for (int i = 14; i <= 60; ++i)
    write_text(config.outputs_dir / "images" / fmt::format("img_{:05}_.png", i), fmt::format("kept {}", i));

  auto r = call("sync_comfyui_outputs");
  ASSERT_TRUE(r.ok) << r.error;
  std::vector<std::string> expected_names = {"x.webp", "with space.png", "quote's.jpg"};
  for (int i = 60; i >= 14; --i) expected_names.push_back(fmt::format("img_{:05}_.png", i));
  ASSERT_TRUE(r.value.is_array());
  std::vector<std::string> names;
  for (const auto& image : r.value) names.push_back(image["filename"]);
  EXPECT_EQ(names, expected_names);

  for (const auto& image : r.value) {
    const std::string name = image["filename"];
    const bool kept = name.starts_with("img_");
    // Characters 4 to 8 are the number: "img_00014_.png" gives "00014", that is 14, and the
    // contents "kept 14".
    const std::string bytes = kept ? fmt::format("kept {}", std::stoi(name.substr(4, 5))) : name;
    EXPECT_EQ(image, (Json{{"filename", name}, {"data_base64", base64::encode(bytes)}, {"width", 0}, {"height", 0}}));
    EXPECT_EQ(read_text(config.outputs_dir / "images" / name), bytes) << name;
  }
  const fs::path gallery = config.outputs_dir / "images";
  const auto run = scripts();
  // One listing and three copies; each path is single-quoted, and a quote inside a name is written
  // as '\'' so the name reaches cp unchanged.
  EXPECT_EQ(run,
            (std::vector<std::string>{
                "find ~/.tolvanger/ComfyUI/output -maxdepth 1 -name '*.png' -o -name '*.jpg' -o -name '*.webp' | "
                "sort -r | head -50",
                fmt::format("cp '{}/x.webp' '{}/x.webp'", comfy_output.string(), gallery.string()),
                fmt::format("cp '{}/with space.png' '{}/with space.png'", comfy_output.string(), gallery.string()),
                fmt::format("cp '{}/quote'\\''s.jpg' '{}/quote'\\''s.jpg'", comfy_output.string(), gallery.string()),
            }));
  // img_00013_.png falls just outside the newest 50 and is never copied.
  for (const char* skipped : {"x.PNG", "a.jpeg", "notes.txt", "deep.png", "img_00013_.png"})
    EXPECT_FALSE(fs::exists(gallery / skipped)) << skipped;

  // A second sync copies nothing and answers the same.
  auto again = call("sync_comfyui_outputs");
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value, r.value);
  // The second sync runs only the listing, since every listed name is already in the gallery.
  EXPECT_EQ(scripts().size(), run.size() + 1);
}

TEST_F(OutputCommands, SyncOfNoFolderIsEmptyAndAFailingBridgeIsItsError) {
  auto r = call("sync_comfyui_outputs");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, Json::array());
  m.without_wsl();
  // Without wsl.exe the listing cannot run, and the command fails with this text rather than
  // answering an empty list.
  EXPECT_EQ(call("sync_comfyui_outputs").error, "Failed to execute wsl.exe");
}

// "image", "other" and an empty type all use the images folder, while "video" uses videos. Names
// with a separator, "..", a backslash or no characters are refused before any wsl.exe run; a name
// with no local copy is still deleted on ComfyUI's side.
TEST_F(OutputCommands, DeleteRemovesBothCopiesOfOnePlainName) {
  struct Case {
    const char* filename;
    const char* type;
    const char* local_folder;  // where the local copy is; null: none
    bool ok;
  };
  const std::vector<Case> cases = {
      {"v.mp4", "video", "videos", true},
      {"i.png", "image", "images", true},
      {"o.png", "other", "images", true},
      {"e.png", "", "images", true},
      {"it's a.png", "image", "images", true},
      {"absent.png", "image", nullptr, true},
      {"../config.json", "image", nullptr, false},
      {"a\\b.png", "image", nullptr, false},
      {"..", "video", nullptr, false},
      {"", "image", nullptr, false},
  };
  write_text(config.outputs_dir / "config.json", "keep");
  write_text(home / ".tolvanger" / "ComfyUI" / "config.json", "keep");
  write_text(config.outputs_dir / "images" / "b.png", "keep");
  // This copy must survive the "o.png" case, which proves "other" does not reach the videos
  // folder.
  write_text(config.outputs_dir / "videos" / "o.png", "keep");  // "other" is not "video"
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    if (c.local_folder) write_text(config.outputs_dir / c.local_folder / c.filename, "local");
    if (c.ok) write_text(comfy_output / c.filename, "comfy");
    const auto runs = scripts().size();
    auto r = call("delete_output", Json{{"filename", c.filename}, {"outputType", c.type}});
    if (!c.ok) {
      ASSERT_FALSE(r.ok);
      EXPECT_NE(r.error.find("Invalid output file name"), std::string::npos) << r.error;
      // A refused name makes no wsl.exe run at all.
      EXPECT_EQ(scripts().size(), runs);
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, Json(nullptr));
    if (c.local_folder) {
      EXPECT_FALSE(fs::exists(config.outputs_dir / c.local_folder / c.filename));
    }
    EXPECT_FALSE(fs::exists(comfy_output / c.filename));
  }
  EXPECT_EQ(read_text(config.outputs_dir / "config.json"), "keep");
  EXPECT_EQ(read_text(config.outputs_dir / "images" / "b.png"), "keep");
  EXPECT_EQ(read_text(config.outputs_dir / "videos" / "o.png"), "keep");
  EXPECT_EQ(read_text(home / ".tolvanger" / "ComfyUI" / "config.json"), "keep");
}

// File names that a shell would read as code: the sync brings each over and
// the delete removes both copies, and nothing in a name runs.
TEST_F(OutputCommands, NamesAShellWouldReadAreCopiedAndDeletedAsTheyAre) {
  // Only names the output check accepts are kept, so the test covers what the commands would
  // actually pass to a shell; more than five must remain.
  std::vector<std::string> names;
  for (const auto& arg : testing::shell_hostile_arguments())
    if (const std::string name = arg + ".png"; inference::check_output_name(name)) names.push_back(name);
  ASSERT_GT(names.size(), 5u);
  for (const auto& name : names) write_text(comfy_output / name, name);

  auto r = call("sync_comfyui_outputs");
  ASSERT_TRUE(r.ok) << r.error;
  std::vector<std::string> synced;
  for (const auto& image : r.value) synced.push_back(image["filename"]);
  std::ranges::sort(synced);
  auto expected = names;
  std::ranges::sort(expected);
  EXPECT_EQ(synced, expected);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_text(config.outputs_dir / "images" / name), name);
    auto d = call("delete_output", Json{{"filename", name}, {"outputType", "image"}});
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_FALSE(fs::exists(config.outputs_dir / "images" / name));
    EXPECT_FALSE(fs::exists(comfy_output / name));
  }
  // Neither marker file may exist, in the working folder or in the distribution's home, after all
  // the syncs and deletes.
  for (const char* marker : {"pwned", "x"}) {
    EXPECT_FALSE(fs::exists(marker)) << marker;
    EXPECT_FALSE(fs::exists(home / marker)) << marker;
  }
}

// The local copy is a folder that is not empty, so removing it fails. The local copy goes first,
// and its failure ends the command before any wsl.exe run, leaving ComfyUI's copy in place.
TEST_F(OutputCommands, ALocalCopyThatCannotGoLeavesComfyUIsAlone) {
  fs::create_directories(config.outputs_dir / "images" / "dir.png" / "inside");
  write_text(comfy_output / "dir.png", "comfy");
  const auto runs = scripts().size();
  auto r = call("delete_output", Json{{"filename", "dir.png"}, {"outputType", "image"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(
      r.error.rfind(fmt::format("Failed to delete {}: ", (config.outputs_dir / "images" / "dir.png").string()), 0), 0u)
      << r.error;
  EXPECT_NE(r.error.find("os error"), std::string::npos) << r.error;
  EXPECT_EQ(scripts().size(), runs);
  EXPECT_EQ(read_text(comfy_output / "dir.png"), "comfy");
}

// Only the exact lower-case extensions .safetensors, .ckpt and .pt count. ".pt" has no extension
// as std::filesystem reads it, and a name that is not valid UTF-8 is skipped. The order is by
// bytes: "..pt" (0x2E) comes before "B.pt" (0x42), which comes before lower case. A folder whose
// name matches is listed but not entered.
TEST_F(OutputCommands, LoraListKeepsTheThreeExtensionsSortedByBytes) {
  auto none = call("list_lora_files");
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(none.value, Json::array());

  const fs::path loras = config.models_dir / "loras";
  for (const char* name : {"style.safetensors", "old.ckpt", "x.pt", "notes.txt", "y.SAFETENSORS", ".pt", "B.pt", "..pt",
                           "noext", "a.safetensors.part"})
    write_text(loras / name, "w");
  fs::create_directories(loras / "folder.pt");
  write_text(loras / "folder.pt" / "inner.pt", "not walked");
  write_text(loras / std::string("bad\xff.pt"), "not Unicode");
  auto r = call("list_lora_files");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, (Json{"..pt", "B.pt", "folder.pt", "old.ckpt", "style.safetensors", "x.pt"}));

  if (::geteuid() != 0) {  // root reads any folder
    ::chmod(loras.c_str(), 0);
    auto denied = call("list_lora_files");
    ::chmod(loras.c_str(), 0755);
    EXPECT_EQ(denied.error, "Permission denied (os error 13)");
  }
}

// With nothing on the port the command still answers null. Against a fake that answers and one
// that never answers, the same four POSTs go out in order: interrupt, clear the queue, interrupt
// again, free memory.
TEST_F(OutputCommands, QueueControlSendsItsFourRequestsInOrderWhateverComfyUIDoes) {
  auto down = call("clear_comfyui_queue");
  ASSERT_TRUE(down.ok) << down.error;
  EXPECT_EQ(down.value, Json(nullptr));

  for (const char* mode : {"ok", "hang"}) {
    SCOPED_TRACE(mode);
    const fs::path log = m.root / (std::string(mode) + ".jsonl");
    FakeServer fake("fake_comfyui.py", {"--mode", mode, "--log", log.string()}, m.root);
    config.comfyui_port = fake.port();
    ASSERT_TRUE(config.save());
    // A ComfyUI that never answers costs each request its bound (5 s, scaled).
    use_limits(timeouts::Limits{}.scaled(std::string(mode) == "hang" ? 0.05 : 1));
    auto r = call("clear_comfyui_queue");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, Json(nullptr));
    std::vector<Json> sent;
    // The fake may log a request after the command has returned, so the log is polled until it
    // holds four lines.
    ASSERT_TRUE(testing::eventually([&] {
      sent = testing::json_lines(log);
      return sent.size() == 4;
    }));
    EXPECT_EQ(sent,
              (std::vector<Json>{
                  Json{{"method", "POST"}, {"path", "/interrupt"}, {"body", nullptr}},
                  Json{{"method", "POST"}, {"path", "/queue"}, {"body", R"({"clear":true})"}},
                  Json{{"method", "POST"}, {"path", "/interrupt"}, {"body", nullptr}},
                  Json{{"method", "POST"}, {"path", "/free"}, {"body", R"({"free_memory":true,"unload_models":true})"}},
              }));
  }
}

}  // namespace
}  // namespace tv

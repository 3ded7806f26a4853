// Start-up without the window: the context built on its own thread, fatal
// exits, the window icon, and the product refusing to run without a display.
#include <pthread.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "desktop/shell/origin.hpp"
#include "desktop/startup.hpp"
#include "platform/process.hpp"

namespace {

// The lambda records, from inside the builder thread, both that thread's stack size and whether it
// is the calling thread.
TEST(Startup, ContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t main_thread = pthread_self();
  auto ctx = tv::build_context_on_own_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(pthread_self(), main_thread);
    return tv::shell::build_app_context({});
  });
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, tv::kContextStackSize);
  EXPECT_EQ(ctx.window.label, "main");
}

// The newline inside the exception text is printed as a space, so the anchored pattern sees
// exactly one line and then the exit with status 101.
TEST(Startup, AFailingContextBuilderWritesOneLineAndExits101) {
  EXPECT_EXIT((void)tv::build_context_on_own_thread(
                  []() -> tv::shell::AppContext { throw std::runtime_error("asset table\ncorrupt"); }),
              ::testing::ExitedWithCode(101),
              "^tolvanger: the generated application context failed during creation: asset table corrupt\n$");
}

TEST(Startup, TheApplicationWithoutADisplayFailsToRunWithStatus101) {
  namespace fs = std::filesystem;
  // `mkdtemp` writes the unique name into `tmpl` in place, which is why its buffer is passed and
  // the same string is used afterwards.
  std::string tmpl = (fs::temp_directory_path() / "tv-startup-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // Both display variables are emptied and GDK is held to x11, so opening the display must fail.
  // HOME and the XDG folders point at the temporary folder so that nothing outside it is touched.
  // NO_COLOR keeps stderr plain enough to compare exactly.
  tv::platform::Command cmd{TV_BIN_DIR "/tolvanger",
                            {},
                            {{"DISPLAY", ""},
                             {"WAYLAND_DISPLAY", ""},
                             {"GDK_BACKEND", "x11"},
                             {"HOME", tmpl},
                             {"XDG_CONFIG_HOME", tmpl},
                             {"XDG_DATA_HOME", tmpl},
                             {"NO_COLOR", "1"}},
                            {}};
  auto r = tv::platform::run(cmd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 101);
  EXPECT_EQ(r->err, "tolvanger: running the application failed: cannot open the display\n");
  fs::remove_all(tmpl);
}

TEST(Origin, OnlyTheApplicationsOwnSchemeAndHost) {
  EXPECT_TRUE(tv::shell::is_app_url("tolvanger://localhost/"));
  EXPECT_TRUE(tv::shell::is_app_url("tolvanger://localhost/chat?x=1"));
  // An app URL needs the exact scheme and host followed by a slash. A missing path, a longer host,
  // a port, another host or another scheme all fail.
  for (const char* foreign : {"tolvanger://localhost", "tolvanger://localhost.evil/", "tolvanger://localhost:80/",
                              "tolvanger://other/", "https://localhost/", "about:blank", ""})
    EXPECT_FALSE(tv::shell::is_app_url(foreign)) << foreign;
}

}  // namespace

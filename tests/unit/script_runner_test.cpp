/*
 * Tests the runner that feeds a bash script to wsl for a named distribution and forwards each
 * output line through a bounded step-output channel, and also tests that channel. run_script pairs
 * each run with a reader thread that drains the receiver into Collected. It then drops the last
 * sender so the reader's recv ends and the thread can be joined. The ScriptRunner fixture
 * registers a distribution "Ubuntu" on the WslMachine double, whose logged wsl calls some tests
 * inspect, and some tests put other wsl doubles first on PATH. The channel tests pin down
 * try_send, send, recv, recv_batch and when the end is reported.
 */
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "core/setup/step.hpp"
#include "core/setup/wsl_script.hpp"
#include "support/wsl_machine.hpp"

namespace {

using tv::setup::StepOutputLine;

// Lines from each stream, in the order they arrived.
struct Collected {
  std::vector<std::string> out, err;
};

// Runs a script in the stand-in distribution "Ubuntu" while a reader thread
// drains the channel, as the forwarder does.
tv::Result<void> run_script(const std::string& script, Collected& got,
                            tv::setup::ScriptUser user = tv::setup::ScriptUser::default_user) {
  // Uses the channel's default capacity.
  auto ch = tv::setup::make_step_output_channel();
  // The receiver is moved into the thread. recv yields an empty optional only once every sender is
  // gone and the queue is drained, and that ends the loop.
  std::thread reader([&, rx = std::move(ch.receiver)]() mutable {
    while (auto l = rx.recv()) (l->is_error ? got.err : got.out).push_back(l->line);
  });
  // Blocks until the script has ended; lines reach the reader while it runs.
  auto r = tv::setup::run_wsl_script("Ubuntu", script, ch.sender, user);
  // Dropping the last sender is what lets recv report the end. Without this, reader.join() would
  // wait forever.
  ch.sender.reset();
  reader.join();
  return r;
}

class ScriptRunner : public ::testing::Test {
 protected:
  void SetUp() override { box.distro("Ubuntu"); }
  tv::testing::WslMachine box;
};

TEST_F(ScriptRunner, SplitsLinesKeepingEmptyOnesAndALastLineWithoutLineFeed) {
  Collected got;
  // CRLF endings are stripped, the empty middle line is kept, and the final "b" arrives even
  // though no line feed follows it.
  ASSERT_TRUE(run_script("printf 'a\\r\\n\\r\\nb'", got));
  EXPECT_EQ(got.out, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(got.err.empty());
}

TEST_F(ScriptRunner, StandardErrorOnlyStillSucceeds) {
  Collected got;
  // Only the exit status decides success, so output on stderr alone with exit 0 still succeeds.
  ASSERT_TRUE(run_script("echo one >&2\necho two >&2", got));
  EXPECT_EQ(got.err, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(got.out.empty());
}

TEST_F(ScriptRunner, ExitStatusThreeFailsAfterEveryLineWasSent) {
  Collected got;
  // The failure is reported only after all 300 stdout lines and the stderr line have been sent, so
  // nothing printed before the exit is lost.
  auto r = run_script("for i in $(seq 1 300); do echo line$i; done\necho bye >&2\nexit 3", got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Command exited with code 3");
  ASSERT_EQ(got.out.size(), 300u);
  EXPECT_EQ(got.out.back(), "line300");
  EXPECT_EQ(got.err, (std::vector<std::string>{"bye"}));
}

TEST(ScriptRunnerText, ExitCodesAreSigned32Bit) {
  // The 32-bit status is read as signed: 0xFFFFFFFF is 4294967295 - 2^32 = -1, and 0xC000013A is
  // 3221225786 - 4294967296 = -1073741510.
  EXPECT_EQ(tv::setup::exit_code_error(0xFFFFFFFFu), "Command exited with code -1");
  EXPECT_EQ(tv::setup::exit_code_error(0xC000013Au), "Command exited with code -1073741510");
  EXPECT_EQ(tv::setup::exit_code_error(1), "Command exited with code 1");
}

TEST_F(ScriptRunner, TwoThousandLinesOnBothStreamsArriveInOrderPerStream) {
  Collected got;
  // Order is only checked within each stream. How the two streams interleave is not fixed.
  ASSERT_TRUE(run_script("for i in $(seq 1 2000); do echo out$i; echo err$i >&2; done", got));
  ASSERT_EQ(got.out.size(), 2000u);
  ASSERT_EQ(got.err.size(), 2000u);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(got.out[i], "out" + std::to_string(i + 1));
    ASSERT_EQ(got.err[i], "err" + std::to_string(i + 1));
  }
}

TEST_F(ScriptRunner, AMebibyteScriptThatPrintsAsItGoesDoesNotDeadlock) {
  // The first command prints far more than a pipe holds before bash has
  // read the rest of the script; the tail of the script is one long comment.
  std::string script = "yes 0123456789abcdef0123456789abcdef | head -n 20000\necho done\n#";
  script.append(1 << 20, 'c');
  script += "\n";
  Collected got;
  ASSERT_TRUE(run_script(script, got));
  ASSERT_EQ(got.out.size(), 20001u);
  EXPECT_EQ(got.out.back(), "done");
  // The stand-in logged the whole script as it came in.
  auto log = box.read(box.machine() / "calls.jsonl");
  ASSERT_TRUE(log);
  EXPECT_GT(log->size(), std::size_t(1 << 20));
}

TEST_F(ScriptRunner, BothStreamsOverflowAPipeWhileTheScriptIsStillBeingFed) {
  // A wsl.exe that hands the pipe straight to bash, which starts on the
  // first line while most of the 1 MiB script is still unwritten. That line
  // prints 200 KiB to each stream, far more than a 64 KiB pipe holds, so the
  // run only ends if the script is written while both streams are read.
  box.prepend_path(std::filesystem::path(TV_TESTS_DIR) / "doubles" / "streaming-wsl");
  // Each line is "out" or "err", six digits and a line feed, 10 bytes in all. So 20480 lines make
  // 204800 bytes, 200 KiB, per stream.
  constexpr int kLines = 20480;  // 10 bytes each
  std::string script =
      "seq -f 'out%06g' 1 " + std::to_string(kLines) + "; seq -f 'err%06g' 1 " + std::to_string(kLines) + " >&2\n#";
  script.append(1 << 20, 'c');
  script += "\necho done\n";
  Collected got;
  ASSERT_TRUE(run_script(script, got));
  // The extra stdout line is the "echo done" that follows the long comment. stderr gets no extra
  // line.
  ASSERT_EQ(got.out.size(), std::size_t(kLines) + 1);
  ASSERT_EQ(got.err.size(), std::size_t(kLines));
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(got.out[i], fmt::format("out{:06}", i + 1));
    ASSERT_EQ(got.err[i], fmt::format("err{:06}", i + 1));
  }
  EXPECT_EQ(got.out.back(), "done");  // the whole script arrived
}

TEST_F(ScriptRunner, ALineThatIsNotUtf8IsShownLossilyAndLaterLinesStillArrive) {
  Collected got;
  ASSERT_TRUE(run_script("echo before\nprintf 'bad\\xff\\n'\necho after\necho err >&2", got));
  // The invalid byte is replaced by U+FFFD (EF BF BD in UTF-8). The stream keeps going afterwards.
  EXPECT_EQ(got.out, (std::vector<std::string>{"before", "bad\xEF\xBF\xBD", "after"}));
  EXPECT_EQ(got.err, (std::vector<std::string>{"err"}));
}

TEST_F(ScriptRunner, WithTheReceiverGoneTheScriptRunsToItsEnd) {
  // Capacity 4, with the receiver dropped at once. Sends then fail, yet the runner keeps draining
  // output, so 1000 lines cannot stall the script.
  auto ch = tv::setup::make_step_output_channel(4);
  { auto drop = std::move(ch.receiver); }
  const auto marker = box.root / "finished";
  auto r = tv::setup::run_wsl_script(
      "Ubuntu", "for i in $(seq 1 1000); do echo $i; done\ntouch '" + marker.string() + "'\nexit 5", ch.sender);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Command exited with code 5");
  // The marker shows the script ran past all its output to the end, and exit 5 is still reported
  // as the error.
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(ScriptRunner, UserAndRootVariantsSendTheirCommandLines) {
  Collected got;
  ASSERT_TRUE(run_script("echo $USER", got));
  ASSERT_TRUE(run_script("echo $USER", got, tv::setup::ScriptUser::root));
  // The double answers the default user for the first run and "root" for the second.
  EXPECT_EQ(got.out, (std::vector<std::string>{"alice", "root"}));
  auto calls = box.wsl_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-d", "Ubuntu", "--exec", "bash"}));
  // The root variant inserts "-u root" before "--exec bash". The default variant passes no user.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"-d", "Ubuntu", "-u", "root", "--exec", "bash"}));
}

TEST_F(ScriptRunner, RunCheckAnswersByExitCodeAndKeepsOutputAway) {
  // run_check answers from the exit status alone. Its output never reaches the caller, and an
  // unknown distribution answers false.
  EXPECT_TRUE(tv::setup::run_check("Ubuntu", "echo noise; echo more >&2; true"));
  EXPECT_FALSE(tv::setup::run_check("Ubuntu", "echo noise; false"));
  EXPECT_FALSE(tv::setup::run_check("Missing", "true"));
  auto calls = box.wsl_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-d", "Ubuntu", "--exec", "bash"}));
  // With the no-wsl double first on PATH, the check answers false instead of reporting an error.
  box.prepend_path(std::filesystem::path(TV_TESTS_DIR) / "doubles" / "no-wsl");
  EXPECT_FALSE(tv::setup::run_check("Ubuntu", "true"));
}

TEST(StepOutputChannel, ImmediateSendDropsWhenFullWaitingSendWaitsAndTheEndComesWithTheLastSender) {
  // Capacity 2. A copied sender feeds the same queue, so after "1" and "2" the queue is full and
  // try_send drops "3" and returns false.
  auto ch = tv::setup::make_step_output_channel(2);
  EXPECT_TRUE(ch.sender.try_send({"1", false}));
  auto copy = ch.sender;
  EXPECT_TRUE(copy.try_send({"2", true}));
  EXPECT_FALSE(ch.sender.try_send({"3", false}));  // full: dropped

  // send blocks until a slot is free; the recv of "1" below frees one.
  std::thread waiting([s = copy]() { EXPECT_TRUE(s.send({"4", false})); });
  EXPECT_EQ(ch.receiver.recv(), (StepOutputLine{"1", false}));
  waiting.join();
  ch.sender.reset();
  copy.reset();
  // Lines queued before the last sender went away are still delivered in order; only then does
  // recv return nullopt.
  EXPECT_EQ(ch.receiver.recv(), (StepOutputLine{"2", true}));
  EXPECT_EQ(ch.receiver.recv(), (StepOutputLine{"4", false}));
  EXPECT_EQ(ch.receiver.recv(), std::nullopt);
}

TEST(StepOutputChannel, BatchesTakeWhatWaitsUpToTheirSizeInOrderAndFreeAFullQueue) {
  // Capacity 3, filled with "1" to "3" before the two blocking senders start.
  auto ch = tv::setup::make_step_output_channel(3);
  for (const char* l : {"1", "2", "3"}) EXPECT_TRUE(ch.sender.try_send({l, false}));
  // Two senders wait on the full queue; one batch makes room for both.
  std::thread a([s = ch.sender]() { EXPECT_TRUE(s.send({"4", false})); });
  std::thread b([s = ch.sender]() { EXPECT_TRUE(s.send({"4", false})); });
  std::vector<StepOutputLine> batch;
  // recv_batch takes at most the size it is given, here 2, in queue order. Those two freed slots
  // let both waiting sends finish.
  ASSERT_TRUE(ch.receiver.recv_batch(batch, 2));
  EXPECT_EQ(batch, (std::vector<StepOutputLine>{{"1", false}, {"2", false}}));
  a.join();
  b.join();
  ch.sender.reset();
  // The batch is replaced, not appended to, so it holds only what was waiting: "3" and both "4"s.
  ASSERT_TRUE(ch.receiver.recv_batch(batch, 10));
  EXPECT_EQ(batch, (std::vector<StepOutputLine>{{"3", false}, {"4", false}, {"4", false}}));
  // Once the queue is closed and empty, recv_batch returns false and leaves the batch empty.
  EXPECT_FALSE(ch.receiver.recv_batch(batch, 10));
  EXPECT_TRUE(batch.empty());
}

TEST(StepOutputChannel, SendsFailOnceTheReceiverIsGone) {
  auto ch = tv::setup::make_step_output_channel(1);
  EXPECT_TRUE(ch.sender.try_send({"fills it", false}));
  // This send waits on the full one-slot queue. Dropping the receiver wakes it with false.
  std::thread blocked([s = ch.sender]() { EXPECT_FALSE(s.send({"waits, then fails", false})); });
  { auto drop = std::move(ch.receiver); }
  blocked.join();
  EXPECT_FALSE(ch.sender.try_send({"x", false}));
}

}  // namespace

namespace {

TEST_F(ScriptRunner, RootScriptsCannotChangeTheHost) {
  // The process id makes the probe names unique to this test process.
  const std::string probe = "tv-host-probe-" + std::to_string(::getpid());
  Collected got;
  auto r = run_script("touch /etc/" + probe + " /usr/" + probe + "; mkdir /root/" + probe + "; exit 0", got,
                      tv::setup::ScriptUser::root);
  // touch and mkdir failing do not fail the run, because the script ends with exit 0.
  ASSERT_TRUE(r) << r.error().message();
  for (const char* dir : {"/etc/", "/usr/", "/root/"})
    EXPECT_FALSE(std::filesystem::exists(dir + probe)) << dir << probe;
  // The refused writes leave messages on stderr, and none of the three paths exists afterwards.
  EXPECT_FALSE(got.err.empty());  // the writes were refused
}

}  // namespace

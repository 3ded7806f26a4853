// Batches held for a page until it says it has taken them: numbered in the
// order they go, let go when the page acknowledges one of them or a later
// one, when a page starts, or when the page is gone.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/shell/pending_frames.hpp"

namespace {

using tv::shell::PendingFrames;
using tv::shell::Receipt;

std::vector<std::string> texts(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

TEST(PendingFrames, EachBatchIsHeldUntilThePageHasTakenItOrIsGone) {
  PendingFrames frames;
  std::vector<std::weak_ptr<void>> receipts;
  auto receipt = [&receipts] {
    auto r = std::make_shared<int>(0);
    receipts.push_back(r);
    return Receipt(r);
  };
  auto held = [&receipts] {
    std::vector<bool> out;
    for (const auto& r : receipts) out.push_back(!r.expired());
    return out;
  };

  EXPECT_EQ(frames.frame(texts({R"({"event":"a","payload":1})"}), receipt()),
            R"({"events":[{"event":"a","payload":1}],"ack":1})");
  EXPECT_EQ(frames.frame(texts({"b", "c"}), receipt()), R"({"events":[b,c],"ack":2})");
  // Nothing to hold, nothing to acknowledge.
  EXPECT_EQ(frames.frame(texts({"d"}), {}), R"({"events":[d]})");
  EXPECT_EQ(frames.frame(texts({"e"}), receipt()), R"({"events":[e],"ack":3})");
  EXPECT_EQ(frames.frame(texts({"f"}), receipt()), R"({"events":[f],"ack":4})");
  EXPECT_EQ(held(), (std::vector<bool>{true, true, true, true}));

  // A call is for the framework, and lets nothing go.
  EXPECT_FALSE(frames.take_ack(R"({"id":1,"cmd":"get_config","args":{}})"));
  EXPECT_EQ(frames.held(), 4u);
  // Frame 2 taken: frame 1 was taken (or lost) before it.
  EXPECT_TRUE(frames.take_ack(R"({"ack":2})"));
  EXPECT_EQ(held(), (std::vector<bool>{false, false, true, true}));
  // One let go already changes nothing.
  EXPECT_TRUE(frames.take_ack(R"({"ack":1})"));
  EXPECT_EQ(frames.held(), 2u);
  // A page that starts has had none of them: they went to the one before.
  EXPECT_TRUE(frames.take_ack(R"({"ack":0})"));
  EXPECT_EQ(held(), (std::vector<bool>{false, false, false, false}));

  // The numbers go on; a page that is gone takes nothing held.
  EXPECT_EQ(frames.frame(texts({"g"}), receipt()), R"({"events":[g],"ack":5})");
  EXPECT_EQ(frames.held(), 1u);
  frames.let_go();
  EXPECT_EQ(frames.held(), 0u);
  EXPECT_TRUE(receipts.back().expired());
}

}  // namespace

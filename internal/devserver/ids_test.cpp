#include "internal/devserver/ids.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace ferrovane::devserver {
namespace {

auto none = [](const std::string&) { return false; };

TEST(IdSequence, SeededSequenceRepeatsAndResumesWhereItStood) {
  IdSequence first(7), again(7);
  std::string a = first.next(none), b = first.next(none);
  EXPECT_TRUE(RE2::FullMatch(a, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(again.next(none), a);
  EXPECT_EQ(first.drawn(), 4u);

  // A restart: a fresh sequence of the same seed told how far the last one went.
  IdSequence restarted(7);
  restarted.resume(first.drawn());
  EXPECT_EQ(restarted.next(none), first.next(none));

  // A taken id is passed over, and what it drew still counts.
  IdSequence skipping(7);
  EXPECT_EQ(skipping.next([&](const std::string& id) { return id == a; }), b);
  EXPECT_EQ(skipping.drawn(), 4u);
}

TEST(IdSequence, UnseededSequenceIgnoresResume) {
  IdSequence ids(std::nullopt);
  ids.next(none);
  ids.resume(100);
  EXPECT_EQ(ids.drawn(), 2u);
}

}  // namespace
}  // namespace ferrovane::devserver

#include "internal/devserver/persistence.h"

#include <gtest/gtest.h>

#include "internal/platform/core/scratch_dir_test.h"

namespace ferrovane::devserver {
namespace {

// A state file in a folder of its own, removed with it.
struct ScratchState {
  testsupport::ScratchDir dir{"ferrovane-persistence"};

  std::unique_ptr<Persistence> open() const {
    auto db = StateDb::open(dir / "state");
    EXPECT_TRUE(db) << db.error().text();
    return db ? std::make_unique<Persistence>(std::move(*db)) : nullptr;
  }
};

TEST(Persistence, WritesWhatChangedAndReadsItBack) {
  ScratchState scratch;
  Store store;
  store.trackChanges();
  store.add("/p", {{"id", "a"}, {"n", 1}});
  store.add("/p", {{"id", "b"}, {"n", 2}});
  {
    auto kept = scratch.open();
    ASSERT_TRUE(kept);
    auto empty = kept->read();
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
    ASSERT_TRUE(kept->commit(store, {{"outcome", "pass"}, {std::string(kIdsDrawn), 4}}, true));
    store.keepChanges();
    (*store.find("/p", "a"))["n"] = 5;
    store.remove("/p", "b");
    // How far the id sequence went is not written alone: only with a change.
    ASSERT_TRUE(kept->commit(store, {{"outcome", "pass"}, {std::string(kIdsDrawn), 6}}, false));
    store.keepChanges();
    ASSERT_TRUE(kept->commit(store, {{"outcome", "pass"}, {std::string(kIdsDrawn), 8}}, false));
    EXPECT_EQ(json::compact(json::Value(kept->heldSettings())), R"({"idsDrawn":6,"outcome":"pass"})");
  }
  auto again = scratch.open();
  ASSERT_TRUE(again);
  auto state = again->read();
  ASSERT_TRUE(state && *state) << (state ? "" : state.error().text());
  EXPECT_EQ(json::compact(json::Value(**state)),
            R"({"idsDrawn":6,"objects":{"/p":[{"id":"a","n":5}]},"outcome":"pass"})");
}

}  // namespace
}  // namespace ferrovane::devserver

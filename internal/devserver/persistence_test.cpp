#include "internal/devserver/persistence.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace ferrovane::devserver {
namespace {

// A state file in a folder of its own, removed with it.
struct ScratchState {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ferrovane-persistence-" + std::to_string(getpid()));
  ScratchState() {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~ScratchState() { std::filesystem::remove_all(dir); }

  std::unique_ptr<Persistence> open() const {
    auto db = StateDb::open((dir / "state").string());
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

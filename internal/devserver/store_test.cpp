#include "internal/devserver/store.h"

#include <gtest/gtest.h>

namespace ferrovane::devserver {
namespace {

json::Object item(const char* id, int version = 1) { return {{"id", id}, {"v", version}}; }

TEST(Store, UndoGivesBackEveryObjectAsItWasAndWhereItWas) {
  Store store;
  store.trackChanges();
  for (const char* id : {"a", "b", "c"}) store.add("/things", item(id));
  store.add("/others", item("x"));
  store.keepChanges();
  const json::Value before = store.save();

  // Each way of changing, mixed: changed then removed, removed before an
  // added one, changed through the list, added then changed.
  (*store.find("/things", "a"))["v"] = 2;
  store.remove("/things", "a");
  store.remove("/things", "c");
  store.add("/things", item("d"));
  for (auto& object : store.list("/things")) object["v"] = 3;
  (*store.find("/things", "d"))["v"] = 4;
  store.add("/new", item("n"));
  ASSERT_NE(store.save(), before);
  EXPECT_TRUE(store.holds("d"));

  store.undoChanges();
  EXPECT_EQ(store.save(), before);
  EXPECT_TRUE(store.holds("a"));
  EXPECT_TRUE(store.holds("c"));
  EXPECT_FALSE(store.holds("d"));
  EXPECT_FALSE(store.holds("n"));
  EXPECT_TRUE(store.touched().empty());

  // Kept changes stay.
  store.remove("/things", "b");
  store.keepChanges();
  store.undoChanges();
  EXPECT_EQ(store.get("/things", "b"), nullptr);
  EXPECT_FALSE(store.holds("b"));
}

}  // namespace
}  // namespace ferrovane::devserver

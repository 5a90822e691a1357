#include "internal/devserver/store.h"

#include <gtest/gtest.h>

#include <utility>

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

// Objects are found by id however the collection moved since they were last
// found: after removals before them, an undo, a load, and with an id held twice.
TEST(Store, FindsEachObjectByIdAfterTheCollectionMoves) {
  Store store;
  store.trackChanges();
  for (const char* id : {"a", "b", "c", "d"}) store.add("/things", item(id));
  const auto version = [&](const char* id) {
    const json::Object* object = std::as_const(store).get("/things", id);
    return object ? object->at("v").asInt() : -1;
  };
  for (const char* id : {"a", "b", "c", "d"}) EXPECT_EQ(version(id), 1) << id;
  store.keepChanges();

  store.remove("/things", "a");
  (*store.find("/things", "c"))["v"] = 2;
  EXPECT_EQ(version("a"), -1);
  EXPECT_EQ(version("c"), 2);
  EXPECT_EQ(version("d"), 1);
  store.undoChanges();
  EXPECT_EQ(version("a"), 1);
  EXPECT_EQ(version("c"), 1);
  EXPECT_EQ(version("d"), 1);

  // The first of two objects with one id is the one found, also once the
  // other is removed.
  store.add("/things", item("b", 5));
  EXPECT_EQ(version("b"), 1);
  store.remove("/things", "b");
  EXPECT_EQ(version("b"), 5);
  EXPECT_EQ(store.find("/things", "zz"), nullptr);

  auto loaded = Store::load(store.save());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->get("/things", "d")->at("v").asInt(), 1);
  EXPECT_EQ(loaded->get("/things", "b")->at("v").asInt(), 5);
}

}  // namespace
}  // namespace ferrovane::devserver

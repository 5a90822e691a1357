// The generic object store: JSON objects with an "id", grouped in collections
// named by their filled-in collection path (so project objects live in their
// project). Not synchronised: the service holds its lock around every use.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/platform/core/error.h"

namespace ferrovane::devserver {

class Store {
 public:
  json::Object& add(const std::string& collection, json::Object object);
  json::Object* find(std::string_view collection, std::string_view id);
  bool remove(std::string_view collection, std::string_view id);
  // Objects in creation order.
  const std::vector<json::Object>& list(std::string_view collection) const;
  std::vector<json::Object>& list(std::string_view collection);

  const json::Object* get(std::string_view collection, std::string_view id) const;
  // Whether any collection holds an object with this id.
  bool holds(std::string_view id) const;

  json::Value save() const;
  static Result<Store> load(const json::Value& saved);

  // Once on, every object handed out for change (add, find, list) or removed
  // is remembered by collection and id, with what it was before, until the
  // changes are kept or undone, so that a caller can write the changed ones
  // elsewhere and take them back when that fails.
  void trackChanges() { tracking_ = true; }
  const std::set<std::pair<std::string, std::string>, std::less<>>& touched() const { return touched_; }
  // The changes since the last keepChanges or undoChanges stand.
  void keepChanges();
  // Every object touched since then is again what it was then, in its place.
  void undoChanges();

 private:
  // One step to take back: an object added at the end of its collection, one
  // removed from `index`, or the state of one handed out for change.
  struct Undo {
    enum class Kind { Added, Removed, Changed } kind;
    std::string collection;
    std::size_t index = 0;
    json::Object before;
  };
  void touch(std::string_view collection, std::string_view id, std::size_t index, const json::Object* before);
  // The place of the first object of `items` (the collection `collection`)
  // with this id, or SIZE_MAX.
  std::size_t placeOf(std::string_view collection, const std::vector<json::Object>& items, std::string_view id) const;

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void countId(std::string_view id, int by);

  std::map<std::string, std::vector<json::Object>, std::less<>> collections_;
  std::unordered_map<std::string, int> ids_;  // id → objects holding it
  // Where each object was last found or added, by collection and id: a hint,
  // checked at every use (removals move the objects after them), so that
  // finding an object by id does not read the whole collection.
  mutable std::map<std::string, std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>, std::less<>>
      places_;
  bool tracking_ = false;
  std::set<std::pair<std::string, std::string>, std::less<>> touched_;
  std::vector<Undo> undo_;
};

}  // namespace ferrovane::devserver

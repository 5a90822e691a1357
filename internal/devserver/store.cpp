#include "internal/devserver/store.h"

#include <algorithm>

namespace ferrovane::devserver {

namespace {

std::string_view idOf(const json::Object& object) {
  auto member = object.find("id");
  return member != object.end() && member->second.isString() ? std::string_view(member->second.asString())
                                                             : std::string_view();
}

}  // namespace

void Store::countId(std::string_view id, int by) {
  auto it = ids_.find(std::string(id));
  if (it == ids_.end()) {
    if (by > 0) ids_.emplace(std::string(id), by);
    return;
  }
  if ((it->second += by) <= 0) ids_.erase(it);
}

void Store::touch(std::string_view collection, std::string_view id, std::size_t index, const json::Object* before) {
  if (!tracking_) return;
  bool first = touched_.emplace(std::string(collection), std::string(id)).second;
  // What it was when first handed out is what an undo gives back.
  if (first && before) undo_.push_back({Undo::Kind::Changed, std::string(collection), index, *before});
}

std::size_t Store::placeOf(std::string_view collection, const std::vector<json::Object>& items,
                           std::string_view id) const {
  auto places = places_.find(collection);
  if (places == places_.end()) places = places_.try_emplace(std::string(collection)).first;
  auto& byId = places->second;
  auto hint = byId.find(id);
  // The hint holds when it names an object with the id that no other object
  // has (else the first of them is looked for).
  if (hint != byId.end() && hint->second < items.size() && idOf(items[hint->second]) == id) {
    auto count = ids_.find(std::string(id));
    if (count != ids_.end() && count->second == 1) return hint->second;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (idOf(items[i]) != id) continue;
    if (hint != byId.end()) {
      hint->second = i;
    } else {
      byId.emplace(std::string(id), i);
    }
    return i;
  }
  return SIZE_MAX;
}

json::Object& Store::add(const std::string& collection, json::Object object) {
  auto& items = collections_[collection];
  touch(collection, idOf(object), items.size(), nullptr);
  if (tracking_) undo_.push_back({Undo::Kind::Added, collection, items.size(), {}});
  countId(idOf(object), 1);
  places_[collection].try_emplace(std::string(idOf(object)), items.size());
  items.push_back(std::move(object));
  return items.back();
}

json::Object* Store::find(std::string_view collection, std::string_view id) {
  auto it = collections_.find(collection);
  if (it == collections_.end()) return nullptr;
  auto& items = it->second;
  const std::size_t i = placeOf(collection, items, id);
  if (i == SIZE_MAX) return nullptr;
  touch(collection, id, i, &items[i]);
  return &items[i];
}

const json::Object* Store::get(std::string_view collection, std::string_view id) const {
  auto it = collections_.find(collection);
  if (it == collections_.end()) return nullptr;
  const std::size_t i = placeOf(collection, it->second, id);
  return i == SIZE_MAX ? nullptr : &it->second[i];
}

bool Store::holds(std::string_view id) const { return ids_.contains(std::string(id)); }

bool Store::remove(std::string_view collection, std::string_view id) {
  auto it = collections_.find(collection);
  if (it == collections_.end()) return false;
  auto& items = it->second;
  if (const std::size_t i = placeOf(collection, items, id); i != SIZE_MAX) {
    if (auto places = places_.find(collection); places != places_.end()) {
      if (auto hint = places->second.find(id); hint != places->second.end()) places->second.erase(hint);
    }
    touch(collection, id, i, nullptr);
    countId(id, -1);
    if (tracking_) undo_.push_back({Undo::Kind::Removed, std::string(collection), i, std::move(items[i])});
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
}

const std::vector<json::Object>& Store::list(std::string_view collection) const {
  static const std::vector<json::Object> empty;
  auto it = collections_.find(collection);
  return it == collections_.end() ? empty : it->second;
}

std::vector<json::Object>& Store::list(std::string_view collection) {
  auto it = collections_.find(collection);
  if (it == collections_.end()) it = collections_.emplace(std::string(collection), std::vector<json::Object>{}).first;
  for (std::size_t i = 0; i < it->second.size(); ++i) touch(collection, idOf(it->second[i]), i, &it->second[i]);
  return it->second;
}

void Store::keepChanges() {
  touched_.clear();
  undo_.clear();
}

void Store::undoChanges() {
  // Latest first: each step finds its collection as it was when the step was taken.
  for (auto step = undo_.rbegin(); step != undo_.rend(); ++step) {
    auto& items = collections_[step->collection];
    switch (step->kind) {
      case Undo::Kind::Added:
        if (step->index < items.size()) {
          countId(idOf(items[step->index]), -1);
          items.erase(items.begin() + static_cast<std::ptrdiff_t>(step->index));
        }
        break;
      case Undo::Kind::Removed:
        countId(idOf(step->before), 1);
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(std::min(step->index, items.size())),
                     std::move(step->before));
        break;
      case Undo::Kind::Changed:
        if (step->index < items.size()) {
          countId(idOf(items[step->index]), -1);
          countId(idOf(step->before), 1);
          items[step->index] = std::move(step->before);
        }
        break;
    }
  }
  keepChanges();
}

json::Value Store::save() const {
  json::Object out;
  for (const auto& [name, items] : collections_) {
    if (items.empty()) continue;  // a collection only listed, or emptied
    json::Array list;
    for (const auto& object : items) list.emplace_back(object);
    out[name] = std::move(list);
  }
  return out;
}

Result<Store> Store::load(const json::Value& saved) {
  Store store;
  if (!saved.isObject()) return fail(newError("store: not an object"));
  for (const auto& [name, items] : saved.asObject()) {
    if (!items.isArray()) return fail(errorf("store: collection {} is not a list", name));
    auto& list = store.collections_[name];
    for (const auto& object : items.asArray()) {
      if (!object.isObject() || object.stringAt("id").empty())
        return fail(errorf("store: an object of {} has no id", name));
      list.push_back(object.asObject());
      store.countId(object.stringAt("id"), 1);
    }
  }
  return store;
}

}  // namespace ferrovane::devserver

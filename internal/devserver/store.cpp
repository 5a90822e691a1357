#include "internal/devserver/store.h"

namespace ferrovane::devserver {

namespace {

std::string_view idOf(const json::Object& object) {
  auto member = object.find("id");
  return member != object.end() && member->second.isString() ? std::string_view(member->second.asString())
                                                             : std::string_view();
}

}  // namespace

void Store::touch(std::string_view collection, std::string_view id) {
  if (tracking_) touched_.emplace(std::string(collection), std::string(id));
}

json::Object& Store::add(const std::string& collection, json::Object object) {
  touch(collection, idOf(object));
  auto& items = collections_[collection];
  items.push_back(std::move(object));
  return items.back();
}

json::Object* Store::find(std::string_view collection, std::string_view id) {
  auto found = const_cast<json::Object*>(get(collection, id));
  if (found) touch(collection, id);
  return found;
}

const json::Object* Store::get(std::string_view collection, std::string_view id) const {
  auto it = collections_.find(collection);
  if (it == collections_.end()) return nullptr;
  for (const auto& object : it->second)
    if (idOf(object) == id) return &object;
  return nullptr;
}

bool Store::remove(std::string_view collection, std::string_view id) {
  auto it = collections_.find(collection);
  if (it == collections_.end()) return false;
  auto& items = it->second;
  for (auto object = items.begin(); object != items.end(); ++object) {
    auto member = object->find("id");
    if (member != object->end() && member->second.isString() && member->second.asString() == id) {
      touch(collection, id);
      items.erase(object);
      return true;
    }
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
  for (const auto& object : it->second) touch(collection, idOf(object));
  return it->second;
}

json::Value Store::save() const {
  json::Object out;
  for (const auto& [name, items] : collections_) {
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
    }
  }
  return store;
}

}  // namespace ferrovane::devserver

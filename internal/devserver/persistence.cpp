#include "internal/devserver/persistence.h"

#include <functional>

namespace ferrovane::devserver {

Result<std::optional<json::Object>> Persistence::read() {
  auto saved = db_->load();
  if (!saved) return fail(saved.error());
  if (saved->objects.empty() && saved->settings.empty()) return std::optional<json::Object>();
  json::Object state;
  for (const auto& [name, text] : saved->settings) {
    auto value = json::parse(text);
    if (!value) return fail(withContext("state setting " + name, value.error()));
    state[name] = std::move(*value);
  }
  json::Object objects;
  for (const auto& object : saved->objects) {
    auto value = json::parse(*object.body);
    if (!value) return fail(withContext("state object " + object.id, value.error()));
    auto& list = objects[object.collection];
    if (!list.isArray()) list = json::Array{};
    list.asArray().push_back(std::move(*value));
    read_.emplace_back(object.collection, object.id);
  }
  state["objects"] = std::move(objects);
  return std::optional<json::Object>(std::move(state));
}

void Persistence::holdsWhatWasRead(const Store& store, const json::Object& settings) {
  for (const auto& [collection, id] : read_)
    if (const json::Object* held = store.get(collection, id))
      savedObjects_[{collection, id}] = std::hash<std::string>{}(json::compact(*held));
  read_.clear();
  for (const auto& [name, value] : settings) {
    savedSettings_[name] = json::compact(value);
    savedSettingValues_[name] = value;
  }
}

Result<void> Persistence::commit(const Store& store, const json::Object& settings, bool replaceAll) {
  std::vector<StateChange> changes;
  std::vector<std::pair<std::size_t, std::size_t>> digests;  // change index, digest
  auto add = [&](const std::string& collection, const std::string& id) {
    const json::Object* object = store.get(collection, id);
    auto saved = savedObjects_.find(std::pair{collection, id});
    if (!object) {
      if (saved != savedObjects_.end() && !replaceAll) changes.push_back({collection, id, std::nullopt});
      return;
    }
    std::string text = json::compact(*object);
    std::size_t digest = std::hash<std::string>{}(text);
    if (!replaceAll && saved != savedObjects_.end() && saved->second == digest) return;
    digests.emplace_back(changes.size(), digest);
    changes.push_back({collection, id, std::move(text)});
  };
  if (replaceAll) {
    json::Value all = store.save();
    for (const auto& [collection, list] : all.asObject())
      for (const auto& object : list.asArray()) add(collection, std::string(object.stringAt("id")));
  } else {
    for (const auto& [collection, id] : store.touched()) add(collection, id);
  }
  std::vector<std::pair<std::string, std::string>> changedSettings;
  bool settingsChanged = false;
  std::vector<const json::Value*> changedValues;
  for (const auto& [name, value] : settings) {
    if (auto held = savedSettingValues_.find(name); held != savedSettingValues_.end() && held->second == value) continue;
    std::string text = json::compact(value);
    if (auto saved = savedSettings_.find(name); saved == savedSettings_.end() || saved->second != text) {
      settingsChanged = settingsChanged || name != kIdsDrawn;
      changedSettings.emplace_back(name, std::move(text));
      changedValues.push_back(&value);
    }
  }
  if (changes.empty() && !settingsChanged && !replaceAll) return {};
  if (auto ok = db_->commit(changes, changedSettings, replaceAll); !ok) return ok;
  if (replaceAll) savedObjects_.clear();
  for (const auto& change : changes)
    if (!change.body) savedObjects_.erase(std::pair{change.collection, change.id});
  for (const auto& [at, digest] : digests) savedObjects_[std::pair{changes[at].collection, changes[at].id}] = digest;
  for (std::size_t i = 0; i < changedSettings.size(); ++i) {
    savedSettingValues_[changedSettings[i].first] = *changedValues[i];
    savedSettings_[changedSettings[i].first] = std::move(changedSettings[i].second);
  }
  return {};
}

json::Object Persistence::heldSettings() const {
  json::Object held;
  for (const auto& [name, text] : savedSettings_)
    if (auto value = json::parse(text)) held[name] = std::move(*value);
  return held;
}

}  // namespace ferrovane::devserver

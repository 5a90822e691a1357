// Keeps the service's objects and settings in its state file as they change:
// each commit writes only what changed since the last, and what the file holds
// is remembered so that a change the file refuses can be taken back. Not
// synchronised: the service holds its lock around every use.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/devserver/state.h"
#include "internal/devserver/store.h"
#include "internal/platform/core/error.h"
#include "internal/platform/json/json.h"

namespace ferrovane::devserver {

// The setting that keeps how far the id sequence has gone. It is written with
// the objects that drew ids, not for a made-up answer that only read.
inline constexpr std::string_view kIdsDrawn = "idsDrawn";

class Persistence {
 public:
  explicit Persistence(std::unique_ptr<StateDb> db) : db_(std::move(db)) {}

  // What the file holds as one state document (each setting by name, the
  // objects under "objects" by collection); nothing when it holds nothing yet.
  Result<std::optional<json::Object>> read();
  // The objects read, as `store` now has them, and `settings` are what the
  // file holds: nothing of them is written back.
  void holdsWhatWasRead(const Store& store, const json::Object& settings);
  // Writes, in one transaction, the objects `store` touched since its changes
  // were last kept (with `replaceAll`, every object, in place of all the file
  // held) and the settings that differ from the file's.
  Result<void> commit(const Store& store, const json::Object& settings, bool replaceAll);
  // The settings as the file holds them.
  json::Object heldSettings() const;

 private:
  std::unique_ptr<StateDb> db_;
  std::vector<std::pair<std::string, std::string>> read_;  // collection and id of each object read
  // What the file holds: a digest of each object's text, and each setting's text.
  struct KeyHash {
    std::size_t operator()(const std::pair<std::string, std::string>& key) const {
      const std::hash<std::string> hash;
      return hash(key.first) * 31 + hash(key.second);
    }
  };
  // Hashed: a write looks its objects up here, among all the file holds.
  std::unordered_map<std::pair<std::string, std::string>, std::size_t, KeyHash> savedObjects_;
  std::map<std::string, std::string> savedSettings_;
  // The values of those settings: one that has not changed is told without
  // writing its text again.
  std::map<std::string, json::Value, std::less<>> savedSettingValues_;
};

}  // namespace ferrovane::devserver

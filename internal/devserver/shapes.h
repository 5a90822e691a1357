// How an operation without a handler of its own is answered, read from the
// paths of the whole catalog: which paths are collections of the store, what
// an operation does to one (its shape), and which members a document of a
// schema may hold.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/devserver/catalog.h"
#include "internal/platform/json/json.h"

namespace ferrovane::devserver {

enum class Shape { Other, Create, Duplicate, List, Get, Update, Delete };

// A path parameter: "{name}".
bool isParamSegment(const std::string& segment);
// The first `count` segments as a path ("/a/b").
std::string joinPath(const std::vector<std::string>& segments, std::size_t count);
// The collection path with its project filled in.
std::string fillPath(std::string path, const std::string& projectId);

// The path templates the store keeps objects under: a path with items below
// it (P/{uuid}) that a POST at P adds to.
std::set<std::string> collectionTemplates(const Catalog& catalog);
// What `op` does to the collections: a POST at one creates, a GET lists, and so on.
Shape shapeOf(const Operation& op, const std::set<std::string>& collections);

// The member `name` of the properties of `schema`, if it names one.
const json::Value* propertyOf(const json::Value& schema, std::string_view name);
// Whether `value` may stand as the member `name` of a document of `schema`.
bool fits(const json::Value& schema, const std::string& name, const json::Value& value);
// The document with only the members `schema` allows.
json::Object conform(const json::Value& schema, const json::Object& object);
// A slug made of a name: lower-case letters and digits joined by "-", 2 to 63 long.
std::string slugOf(std::string_view name);

}  // namespace ferrovane::devserver

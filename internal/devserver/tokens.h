// The API tokens the development server accepts, and what each may do.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/devserver/catalog.h"

namespace ferrovane::devserver {

// An accepted API token. Tokens beginning "fv_sat_" belong to a service account,
// all others to the development user. A token given a list of permissions (a
// custom role) holds exactly those; any other holds those of its role.
struct Token {
  std::string token;
  std::string role = "owner";
  std::set<std::string, std::less<>> permissions;
  bool serviceAccount() const { return token.starts_with("fv_sat_"); }
};

// The role of a token given a list of permissions.
inline constexpr std::string_view kCustomRole = "custom";

// The token of `tokens` that an Authorization header presents as "Bearer
// TOKEN" (the scheme's first letter in either case); null when none does.
const Token* presentedToken(const std::vector<Token>& tokens, std::string_view authorization);
// Whether `token` holds `permission`: the owner holds all of them, any other
// role those the catalog gives it.
bool tokenHas(const Catalog& catalog, const Token& token, const std::string& permission);

}  // namespace ferrovane::devserver

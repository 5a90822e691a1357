#include "internal/devserver/tokens.h"

namespace ferrovane::devserver {

const Token* presentedToken(const std::vector<Token>& tokens, std::string_view authorization) {
  bool bearer =
      authorization.size() > 7 && (authorization.substr(0, 7) == "Bearer " || authorization.substr(0, 7) == "bearer ");
  if (!bearer) return nullptr;
  const Token* found = nullptr;
  for (const auto& t : tokens)
    if (t.token == authorization.substr(7)) found = &t;
  return found;
}

bool tokenHas(const Catalog& catalog, const Token& token, const std::string& permission) {
  if (token.role == kCustomRole) return token.permissions.contains(permission);
  if (token.role == "owner") return true;
  auto it = catalog.permissionRoles.find(permission);
  return it != catalog.permissionRoles.end() && it->second.contains(token.role);
}

}  // namespace ferrovane::devserver

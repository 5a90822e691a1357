// The commit this build was made from, shown by the version command.
#pragma once

#include <string>
#include <string_view>

namespace ferrovane::buildinfo {

// The build's commit: the identifier the build was given, else the git
// revision the sources were built from, else "unknown".
std::string CommitOrVCS();

// The fallback order, apart from where the two settings come from.
std::string commitOrVCS(std::string_view commit, std::string_view vcsRevision);

}  // namespace ferrovane::buildinfo

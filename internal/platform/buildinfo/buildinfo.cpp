#include "internal/platform/buildinfo/buildinfo.h"

#include "buildinfo_vcs.h"

namespace ferrovane::buildinfo {

std::string commitOrVCS(std::string_view commit, std::string_view vcsRevision) {
  if (!commit.empty()) return std::string(commit);
  if (!vcsRevision.empty()) return std::string(vcsRevision);
  return "unknown";
}

std::string CommitOrVCS() { return commitOrVCS(FERROVANE_COMMIT, FERROVANE_VCS_REVISION); }

}  // namespace ferrovane::buildinfo

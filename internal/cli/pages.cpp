#include "internal/cli/pages.h"

#include "api/routes/routes.h"

namespace ferrovane::cli {

std::string pageURL(std::string_view serverURL, std::string_view routeID, std::string_view projectID,
                    std::string_view runID) {
  const auto& manifest = routes::Load();
  if (!manifest) return {};
  auto route = manifest->Route(routeID);
  if (!route) return {};
  auto path = route->Href({{"projectId", std::string(projectID)}, {"runId", std::string(runID)}});
  if (!path) return {};
  while (!serverURL.empty() && serverURL.back() == '/') serverURL.remove_suffix(1);
  return std::string(serverURL) + *path;
}

}  // namespace ferrovane::cli

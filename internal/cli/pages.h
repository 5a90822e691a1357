// Links to pages of the web interface.
#pragma once

#include <string>
#include <string_view>

namespace ferrovane::cli {

// The absolute link to the page `routeID` of the run (projectId, runId) on the
// server, or "" when no link can be made (unknown route, a parameter the
// route does not take, an empty or malformed id).
std::string pageURL(std::string_view serverURL, std::string_view routeID, std::string_view projectID,
                    std::string_view runID);

}  // namespace ferrovane::cli

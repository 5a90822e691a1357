#include "internal/cli/cli.h"
#include "internal/cli/client.h"
#include "internal/cli/errors.h"

namespace ferrovane::cli {

Result<std::string> app::uploadID(const Context&, const cli::client&, const std::string&) {
  return fail(makeExitError(1, "--file: uploads are not implemented yet"));
}

}  // namespace ferrovane::cli

// The completion scripts of the compiled-in catalog's command tree, written
// at build time by tools/completion_scripts (the program's own writer run
// over that tree) into read-only data. Linked into the program and the tests
// only: the generator itself is built from the command line's library.
#pragma once

#include "internal/platform/cmdline/completion.h"

namespace ferrovane::cli {

const cmdline::CompletionScripts& compiledCompletionScripts();

}  // namespace ferrovane::cli

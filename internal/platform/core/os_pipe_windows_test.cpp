#include <fcntl.h>
#include <io.h>

#include "internal/platform/core/os_pipe_test.h"

namespace ferrovane::testsupport {

// An anonymous pipe (CreatePipe) behind two C runtime descriptors.
bool makeOsPipe(int fds[2]) { return ::_pipe(fds, 64 * 1024, _O_BINARY | _O_NOINHERIT) == 0; }
void closeOsFd(int fd) { ::_close(fd); }

}  // namespace ferrovane::testsupport

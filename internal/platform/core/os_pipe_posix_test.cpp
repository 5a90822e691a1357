#include <unistd.h>

#include "internal/platform/core/os_pipe_test.h"

namespace ferrovane::testsupport {

bool makeOsPipe(int fds[2]) { return ::pipe(fds) == 0; }
void closeOsFd(int fd) { ::close(fd); }

}  // namespace ferrovane::testsupport

// A pipe of the operating system as two descriptors, for tests of the
// descriptor streams (FdReader, FdWriter, readUntilDone).
#pragma once

namespace ferrovane::testsupport {

// fds[0] reads what fds[1] writes; false when the system gave none.
bool makeOsPipe(int fds[2]);
void closeOsFd(int fd);

}  // namespace ferrovane::testsupport

#include "internal/platform/keychain/keychain.h"

namespace ferrovane::keychain {

const Error& errNotFound() {
  static const Error err = newError("no such entry in the system keychain");
  return err;
}

}  // namespace ferrovane::keychain

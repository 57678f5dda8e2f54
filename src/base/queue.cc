/*
 * Defines the sentinel that Put returns after Close; callers compare it with Is.
 */
#include "base/queue.h"

namespace base {

const Error ErrClosed = Error::Sentinel("queue closed");

}  // namespace base

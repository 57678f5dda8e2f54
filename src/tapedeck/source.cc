/*
 * Defines the sentinel errors declared in the header; callers test returned errors against these
 * values by identity, and code such as the resampler wraps them into longer messages.
 */
#include "tapedeck/source.h"

namespace tapedeck {

const base::Error ErrPermissionDenied = base::Error::Sentinel("tapedeck: permission denied");
const base::Error ErrDeviceNotFound = base::Error::Sentinel("tapedeck: device not found");
const base::Error ErrDeviceDisconnected = base::Error::Sentinel("tapedeck: device disconnected");
const base::Error ErrUnsupportedFormat = base::Error::Sentinel("tapedeck: unsupported format");
const base::Error ErrUnsupportedOS =
    base::Error::Sentinel("tapedeck: backend not supported on this OS");
const base::Error ErrBackendFailure = base::Error::Sentinel("tapedeck: backend failure");

}  // namespace tapedeck

// The stall watchdog: ends a stream with an error when no frame has arrived
// for a set time, so a device that silently stops delivering ends its track
// instead of keeping the session waiting for ever.
//
// Arrival, not consumption, resets the timer: a slow consumer never causes
// a stall, and frames that arrived before a stall are always delivered
// before the queue closes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/notifier.h"
#include "tapedeck/source.h"

namespace record {

inline constexpr std::chrono::seconds DefaultThreshold{3};

// After a stall Err() is "tapedeck: device disconnected: кадров нет дольше
// 3s" (wrapping tapedeck::ErrDeviceDisconnected), else the inner Err().
// Format, Close and Drops are the inner source's. The watchdog holds any
// number of frames while its consumer is slow; its own queue holds one.
std::shared_ptr<tapedeck::Source> NewWatchdog(std::shared_ptr<tapedeck::Source> inner,
                                              base::Clock::duration threshold = DefaultThreshold);

// A duration in the compact form of the stall message: 3s, 2.5s, 300ms,
// 1m30s, 1h0m0s.
std::string compactDuration(base::Clock::duration d);

}  // namespace record

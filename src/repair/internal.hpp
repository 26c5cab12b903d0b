// Shared by the package's sources, tests and fuzz driver.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "repair/tracker.hpp"

namespace ekv::repair {

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped;
// the zero time as "0001-01-01T00:00:00Z".
std::string formatTime(TimePoint t);
// Any offset, up to nine fractional digits; the zero time's text gives the
// zero time; instants a TimePoint cannot hold are refused.
Result<TimePoint> parseTime(std::string_view text);

// The bytes of "uptime.json" for these peers.
Result<std::string> encodeTrackerFile(const std::map<std::string, Observation>& peers);
// Every rule of loading but the file's own size and kind.
Result<std::map<std::string, Observation>> decodeTrackerFile(std::string_view text);

}  // namespace ekv::repair

// The time text of the power control's log lines: "yyyy-MM-dd HH:mm:ss" in the system's
// current time zone with a 24-hour clock. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace torvo::PowerTime {

std::string stamp(std::int64_t time);

}  // namespace torvo::PowerTime

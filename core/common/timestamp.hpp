// Timestamps as the host writes datetime.now(timezone.utc).isoformat().
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vexo::timestamp {

// "2026-01-02T03:04:05.123456+00:00"; the fraction is left out when the microseconds are zero.
std::string iso_utc(std::chrono::system_clock::time_point when);
std::string now_iso_utc();

// True for text in exactly the form iso_utc writes (a real date and time, UTC offset).
bool is_iso_utc(std::string_view text);

}  // namespace vexo::timestamp

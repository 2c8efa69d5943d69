#pragma once
// printf-style text for the figures' reports and plots.

#include <cstdio>
#include <string>

namespace vemra::stats {

inline std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

}  // namespace vemra::stats

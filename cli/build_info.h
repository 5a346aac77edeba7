// Versions the program reports.
#pragma once

#include <string_view>

namespace zev {

inline constexpr std::string_view kCliVersion = "0.43.0";
inline constexpr std::string_view kSdkVersion = "0.43.0";

}  // namespace zev

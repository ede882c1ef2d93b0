#pragma once

namespace qrl {

inline constexpr char kApplicationTitle[] = "QRL-Terminal V1.4";
inline constexpr char kLoggerModelName[] = "QRL-250";

} // namespace qrl

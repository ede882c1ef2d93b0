#pragma once

namespace qrl {

inline constexpr char kApplicationTitle[] = "QRL-Terminal V1.4";
inline constexpr char kLoggerModelName[] = "QRL-250";
// The same words as LICENSE and the package's copyright file.
inline constexpr char kCopyrightNotice[] = "Copyright (c) 2026 The QRL-Terminal developers";
inline constexpr char kLicenceName[] = "MIT License";

} // namespace qrl

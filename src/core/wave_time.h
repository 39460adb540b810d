// The text forms of a time in seconds and the tick steps of the time rulers.
// Pure functions, free of any GUI library, so the status texts, the statistics
// and the rulers share them.
#pragma once
#include <array>
#include <string>

namespace wave {

// "hh:mm:ss.mmm", rounded to whole milliseconds (halves away from zero); hours
// are not wrapped. Negative, NaN and infinite times show as zero.
std::string fmt_time(double secs);
// "hh:mm:ss", then ".mmm" when the tick step is below one second. The time is
// rounded to milliseconds first; whole seconds are then cut, not rounded.
std::string fmt_ruler(double secs, double step);
// "m:ss.s": whole minutes, then seconds with one decimal padded to four
// characters. Negative, NaN and infinite times show as zero.
std::string fmt_short(double secs);
// A fine ruler label: three decimals without trailing zeros or point ("1.25",
// "2"); negative and non-finite times show as "0".
std::string fmt_tick(double secs);

// The round tick steps in seconds, shortest first.
inline constexpr std::array<double, 19> RULER_STEPS{0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1,
                                                    0.2,   0.5,   1,     2,    5,    10,   15,
                                                    30,    60,    120,   300,  600};
// The first step at least `gap` points long at `secs_per_point`; the longest
// step when none is.
double ruler_step(double secs_per_point, double gap);

}  // namespace wave

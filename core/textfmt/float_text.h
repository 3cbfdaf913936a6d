// The text forms of floating-point numbers: shortest, plain and fixed.
#pragma once

#include <string>

namespace om::fmt {

// Shortest text that reads back to the same double, in exponent form when the decimal exponent is
// below -4 or at least 6 (1e+06, 1e-05, 0.25). The %v form of a float.
std::string FormatFloatShortest(double v);
// A number as the standard JSON writer of Go writes it: the shortest text that reads back the
// same value, in plain decimal notation (1 for 1.0, 1e20 with all its zeros) unless its magnitude
// is below 1e-6 or at least 1e21, then in exponent form with a negative exponent of one digit
// unpadded (1e-7, 1.5e+21). For finite values; NaN and infinities are not JSON.
std::string FormatFloatJSON(double v);
// Shortest round-trip digits in plain decimal notation, never an exponent (1e21 gives "1" and 21
// zeros).
std::string FormatFloatPlain(double v);
// Fixed notation with the given number of fraction digits (%.Nf).
std::string FormatFloatFixed(double v, int precision);

}  // namespace om::fmt

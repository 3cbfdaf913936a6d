// The text forms of floating-point numbers: shortest, plain and fixed.
#pragma once

#include <string>

namespace om::fmt {

// Shortest text that reads back to the same double, in exponent form when the decimal exponent is
// below -4 or at least 6 (1e+06, 1e-05, 0.25). The %v form of a float.
std::string FormatFloatShortest(double v);
// Shortest round-trip digits in plain decimal notation, never an exponent (1e21 gives "1" and 21
// zeros).
std::string FormatFloatPlain(double v);
// Fixed notation with the given number of fraction digits (%.Nf).
std::string FormatFloatFixed(double v, int precision);

}  // namespace om::fmt

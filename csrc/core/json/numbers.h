// Number text with the host language's exact rules: the shortest round-trip float form (with
// ".0" for whole numbers and an exponent outside 1e-4 <= |v| < 1e16), decimal rounding on the
// exact binary value with ties to even, and fixed-point text with a given precision.
#pragma once
#include <cstdint>
#include <string>

namespace tavrel::json {

// Shortest round-trip text of a finite value: 0.1, 1e-05, 1e+16, 640.0, -0.0.
void append_float_repr(std::string& out, double v);
// A float as a JSON token: the repr of a finite value, else NaN, Infinity or -Infinity.
void append_float_token(std::string& out, double v);
void append_int(std::string& out, int64_t v);
// round_decimal(x, ndigits) written as append_float_token writes it, in one step: the digits of
// the rounding are the text. False (nothing written) when the rounding overflows.
bool append_rounded(std::string& out, double x, int64_t ndigits);
// Fixed-point text with `precision` digits after the point; nan, inf and -inf for non-finite
// values (no sign on NaN).
void append_fixed(std::string& out, double v, int precision);

// round(x, ndigits) as the host rounds floats: the multiple of 10**-ndigits nearest to the
// exact value of x, ties to the even multiple, as the nearest double. Non-finite values and
// zeros are returned unchanged. False when the result overflows a double.
bool round_decimal(double x, int64_t ndigits, double* out);

}  // namespace tavrel::json

#include "core/json/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tavrel::json {

namespace {

// Limits beyond which the host's round gives x itself or a signed zero.
constexpr int64_t kNdigitsMax = 323;
constexpr int64_t kNdigitsMin = -308;

void append_exponent(std::string& out, int e) {
  out += 'e';
  out += e < 0 ? '-' : '+';
  unsigned a = static_cast<unsigned>(e < 0 ? -e : e);
  if (a < 10) out += '0';
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, a);
  out.append(buf, r.ptr);
}

// The nearest double of a decimal text; false when it overflows.
bool parse_double(const char* first, const char* last, double* out) {
  auto r = std::from_chars(first, last, *out);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow gives the nearest subnormal or zero, as the host's conversion does.
    std::string text(first, last);
    *out = std::strtod(text.c_str(), nullptr);
  }
  return std::isfinite(*out);
}

}  // namespace

void append_float_repr(std::string& out, double v) {
  if (v == 0.0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Shortest digits and decimal exponent from the scientific form, then the host's layout.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[32];
  size_t nd = 0;
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp10 = 0;
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp10);
  int decpt = exp10 + 1;  // value = 0.d1d2... * 10**decpt
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, nd - 1);
    }
    append_exponent(out, decpt - 1);
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-decpt), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(decpt) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(decpt) - nd, '0');
    out += ".0";
  } else {
    out.append(digits, static_cast<size_t>(decpt));
    out += '.';
    out.append(digits + decpt, nd - static_cast<size_t>(decpt));
  }
}

void append_float_token(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
  } else {
    append_float_repr(out, v);
  }
}

namespace {

constexpr double kPow10[23] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
                               1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr uint64_t kPow10Int[20] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
                                    10000000ull, 100000000ull, 1000000000ull, 10000000000ull,
                                    100000000000ull, 1000000000000ull, 10000000000000ull,
                                    100000000000000ull, 1000000000000000ull, 10000000000000000ull,
                                    100000000000000000ull, 1000000000000000000ull, 10000000000000000000ull};

// The text of the double nearest m / 10**k, for an integer 0 < m < 2**51 and a value of at
// least 1e-4: m's digits with the point k places from the right, trailing zeros dropped. No other
// decimal of at most k places reads back as that double (they lie at least 10**-k apart, more
// than its spacing), so these are the shortest round-trip digits, as repr gives them.
void append_scaled(std::string& out, bool negative, uint64_t m, int64_t k) {
  char digits[24];
  const size_t n = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
  const size_t places = static_cast<size_t>(k);
  char buf[64];
  char* p = buf;
  if (negative) *p++ = '-';
  if (n <= places) {  // 0.00ddd
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', places - n);
    p += places - n;
    std::memcpy(p, digits, n);
    p += n;
  } else {
    std::memcpy(p, digits, n - places);
    p += n - places;
    *p++ = '.';
    std::memcpy(p, digits + n - places, places);
    p += places;
  }
  if (places == 0) *p++ = '0';
  while (p[-1] == '0' && p[-2] != '.') --p;  // trailing zeros of the fraction, one digit kept
  out.append(buf, static_cast<size_t>(p - buf));
}

constexpr double kScaledLimit = 2251799813685248.0;  // 2**51

}  // namespace

bool append_rounded(std::string& out, double x, int64_t ndigits) {
  if (ndigits >= 0 && ndigits <= 19 && x != 0.0) {
    // round_decimal's fast path; its m is the scaled integer of the result.
    double p = kPow10[ndigits];
    double t = std::fabs(x) * p;
    if (t < kScaledLimit) {
      double m0 = std::floor(t);
      double f = t - m0;
      double margin = t * 0x1p-50 + 0x1p-60;
      if (std::fabs(f - 0.5) > margin) {
        uint64_t m = static_cast<uint64_t>(f < 0.5 ? m0 : m0 + 1.0);
        // At least 1e-4 (repr's fixed-point range): m / 10**k >= 10**-4, exact on integers.
        if (m >= 1 && (ndigits < 4 || m >= kPow10Int[ndigits - 4])) {
          append_scaled(out, std::signbit(x), m, ndigits);
          return true;
        }
      }
    }
  }
  double v;
  if (!round_decimal(x, ndigits, &v)) return false;
  append_float_token(out, v);
  return true;
}

void append_int(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_fixed(std::string& out, double v, int precision) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }
  std::string buf(330 + static_cast<size_t>(precision), '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, precision);
  out.append(buf.data(), r.ptr);
}

bool round_decimal(double x, int64_t ndigits, double* out) {
  if (ndigits > kNdigitsMax || x == 0.0 || !std::isfinite(x)) {
    *out = x;
    return true;
  }
  if (ndigits < kNdigitsMin) {
    *out = 0.0 * x;
    return true;
  }
  if (ndigits >= 0 && ndigits <= 22) {
    // Fast path: p = 10**ndigits is exact, so when x * p lands clearly away from a half the
    // rounded integer m is the exact answer, and m / p (both exact) is the nearest double to
    // m * 10**-ndigits, which is what the decimal route gives.
    double p = kPow10[ndigits];
    double t = std::fabs(x) * p;
    if (t < 4503599627370496.0) {  // 2**52: t's integer part and m are exact
      double m0 = std::floor(t);
      double f = t - m0;
      double margin = t * 0x1p-50 + 0x1p-60;  // well above the product's rounding error
      if (std::fabs(f - 0.5) > margin) {
        double m = f < 0.5 ? m0 : m0 + 1.0;
        *out = std::copysign(m / p, x);
        return true;
      }
    }
  }
  if (ndigits >= 0) {
    // Fixed-point conversion is correctly rounded (ties to even on the exact value), and the
    // text holds at most 309 integer digits plus the requested fraction.
    char buf[700];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, static_cast<int>(ndigits));
    return parse_double(buf, r.ptr, out);
  }
  // Negative ndigits: round the exact integer part's digits at position 10**k, using the
  // fraction only to break an exact tie in the integer digits.
  const size_t k = static_cast<size_t>(-ndigits);
  double ip = std::trunc(x);
  bool has_frac = (x - ip) != 0.0;
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(ip), std::chars_format::fixed, 0);
  std::string s(buf, r.ptr);
  if (s.size() < k + 1) s.insert(0, k + 1 - s.size(), '0');
  const size_t head = s.size() - k;
  int cmp = 0;  // tail against one half of 10**k
  if (s[head] != '5') {
    cmp = s[head] > '5' ? 1 : -1;
  } else {
    for (size_t i = head + 1; i < s.size(); ++i)
      if (s[i] != '0') {
        cmp = 1;
        break;
      }
    if (cmp == 0 && has_frac) cmp = 1;
  }
  bool up = cmp > 0 || (cmp == 0 && ((s[head - 1] - '0') & 1));
  std::string digits = s.substr(0, head);
  if (up) {
    size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0) digits.insert(0, 1, '1');
    else ++digits[i - 1];
  }
  std::string text = (x < 0 ? "-" : "") + digits + std::string(k, '0');
  return parse_double(text.data(), text.data() + text.size(), out);
}

}  // namespace tavrel::json

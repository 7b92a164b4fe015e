// How deep a JSON text nests, found without parsing it: a reader that recurses once per level
// can be refused a text that would take it deeper than its stack holds.
#pragma once
#include <cstddef>

namespace tavrel::json {

inline constexpr size_t kNotTooDeep = static_cast<size_t>(-1);

// The position of the first '[' or '{' (outside strings) that opens level `limit` + 1, or
// kNotTooDeep when the text nests no deeper than `limit`. `Ch` is any code unit type; the text
// need not be valid JSON (the reader reports its own errors).
template <typename Ch>
size_t first_too_deep(const Ch* s, size_t n, size_t limit) {
  size_t depth = 0;
  for (size_t i = 0; i < n; ++i) {
    switch (s[i]) {
      case '"':
        for (++i; i < n && s[i] != '"'; ++i)
          if (s[i] == '\\') ++i;
        break;
      case '[':
      case '{':
        if (++depth > limit) return i;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return kNotTooDeep;
}

}  // namespace tavrel::json

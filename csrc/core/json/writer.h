// JSON text laid out exactly as the host's json.dump lays it out: keys in the order given, every
// non-ASCII character as a \uXXXX escape (surrogate pairs beyond the basic plane), NaN and
// Infinity tokens, "[]" and "{}" for empty containers, and either one line (", " and ": ") or an
// indent unit per nesting level ("," at line ends). Text accumulates in memory and, when a flush
// callback is given, is handed over in chunks so that large documents stream.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/numbers.h"

namespace tavrel::json {

class Writer {
 public:
  using Flush = std::function<void(const char* data, size_t n)>;
  // The longest indentation of one line: a line indented further throws std::length_error (no
  // one means gigabytes of blanks, and writing them would only fill memory and disk).
  static constexpr size_t kMaxIndent = (size_t(1) << 31) - 1;

  // `indented` false: one line. Otherwise `indent_unit` is repeated once per nesting level.
  Writer(bool indented, std::string indent_unit, Flush flush = {}, size_t chunk = 1 << 20);

  void begin_object() { open(true); }
  void end_object() { close('{', '}'); }
  void begin_array() { open(false); }
  void end_array() { close('[', ']'); }

  // An object member's key; `ascii` keys are written as given (the caller knows they need no
  // escape), other keys go through `key_chars`.
  void key_ascii(std::string_view k) {
    member_prefix();
    out_ += '"';
    out_.append(k);
    put('"', ':', ' ');
  }
  template <typename Ch>
  void key_chars(const Ch* s, size_t n) {
    member_prefix();
    append_string(s, n);
    put(':', ' ');
  }

  void null() { raw("null"); }
  void boolean(bool b) { raw(b ? "true" : "false"); }
  void integer(int64_t v) {
    value_prefix();
    append_int(out_, v);
    maybe_flush();
  }
  void number(double v) {
    value_prefix();
    append_float_token(out_, v);
    maybe_flush();
  }
  // number(round(v, decimals)), in one step; false when the rounding overflows (the text is then
  // incomplete and must be dropped).
  bool rounded(double v, int64_t decimals) {
    value_prefix();
    bool ok = append_rounded(out_, v, decimals);
    maybe_flush();
    return ok;
  }
  // The array [round(x, decimals), round(y, decimals)], as begin_array, rounded, rounded,
  // end_array would write it; false as for `rounded`.
  bool rounded_pair(double x, double y, int64_t decimals) {
    value_prefix();
    out_ += '[';
    if (indented_) newline(stack_.size() + 1);
    if (!append_rounded(out_, x, decimals)) return false;
    if (indented_) {
      out_ += ',';
      newline(stack_.size() + 1);
    } else {
      put(',', ' ');
    }
    if (!append_rounded(out_, y, decimals)) return false;
    if (indented_) newline(stack_.size());
    out_ += ']';
    maybe_flush();
    return true;
  }
  // A value whose text the caller made (a big integer's digits).
  void raw(std::string_view text) {
    value_prefix();
    out_.append(text);
    maybe_flush();
  }
  template <typename Ch>
  void string(const Ch* s, size_t n) {
    value_prefix();
    append_string(s, n);
    maybe_flush();
  }
  void string_ascii(std::string_view s) { string(s.data(), s.size()); }

  // Hands any remaining text to the flush callback.
  void finish();
  // The text so far (all of it when there is no flush callback).
  const std::string& text() const { return out_; }
  // The same, handed over: the writer is left empty.
  std::string take() { return std::move(out_); }
  size_t depth() const { return stack_.size(); }
  size_t indent_width() const { return indent_unit_.size(); }

 private:
  struct Frame {
    bool object;
    size_t count;
  };

  void open(bool object) {
    value_prefix();
    stack_.push_back(Frame{object, 0});
  }
  void close(char open_ch, char close_ch);
  void item_prefix(Frame& f);
  void member_prefix() { item_prefix(stack_.back()); }
  // Array elements get their separator here; object values follow their key directly.
  void value_prefix() {
    if (!stack_.empty() && !stack_.back().object) item_prefix(stack_.back());
  }
  void newline(size_t level);
  // A few characters, without the length scan and copy call of appending a C string.
  template <typename... C>
  void put(C... c) {
    (out_.push_back(c), ...);
  }
  void maybe_flush() {
    if (flush_ && out_.size() >= chunk_) {
      flush_(out_.data(), out_.size());
      out_.clear();
    }
  }

  template <typename Ch>
  void append_string(const Ch* s, size_t n) {
    static const char hex[] = "0123456789abcdef";
    out_ += '"';
    for (size_t i = 0; i < n; ++i) {
      uint32_t c = static_cast<uint32_t>(s[i]);
      if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
        out_ += static_cast<char>(c);
        continue;
      }
      switch (c) {
        case '"': out_ += "\\\""; continue;
        case '\\': out_ += "\\\\"; continue;
        case '\n': out_ += "\\n"; continue;
        case '\r': out_ += "\\r"; continue;
        case '\t': out_ += "\\t"; continue;
        case '\b': out_ += "\\b"; continue;
        case '\f': out_ += "\\f"; continue;
        default: break;
      }
      auto unit = [&](uint32_t u) {
        char e[6] = {'\\', 'u', hex[(u >> 12) & 15], hex[(u >> 8) & 15], hex[(u >> 4) & 15], hex[u & 15]};
        out_.append(e, 6);
      };
      if (c > 0xffff) {
        uint32_t v = c - 0x10000;
        unit(0xd800 | ((v >> 10) & 0x3ff));
        unit(0xdc00 | (v & 0x3ff));
      } else {
        unit(c);
      }
    }
    out_ += '"';
  }

  bool indented_;
  std::string indent_unit_;
  std::string breaks_ = "\n";
  Flush flush_;
  size_t chunk_;
  std::string out_;
  std::vector<Frame> stack_;
};

}  // namespace tavrel::json

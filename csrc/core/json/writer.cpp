#include "core/json/writer.h"

#include <stdexcept>

namespace tavrel::json {

Writer::Writer(bool indented, std::string indent_unit, Flush flush, size_t chunk)
    : indented_(indented), indent_unit_(std::move(indent_unit)), flush_(std::move(flush)), chunk_(chunk) {
  out_.reserve(flush_ ? chunk_ + 4096 : 4096);
}

void Writer::newline(size_t level) {
  // One append per line break: "\n" and `level` indent units, from a prefix grown on demand.
  if (!indent_unit_.empty() && level > kMaxIndent / indent_unit_.size()) throw std::length_error("indent");
  size_t want = 1 + level * indent_unit_.size();
  while (breaks_.size() < want) breaks_ += indent_unit_;
  out_.append(breaks_.data(), want);
}

// The bracket of a container is written with its first item, so an empty one becomes "[]".
void Writer::item_prefix(Frame& f) {
  if (f.count == 0) {
    out_ += f.object ? '{' : '[';
    if (indented_) newline(stack_.size());
  } else if (indented_) {
    out_ += ',';
    newline(stack_.size());
  } else {
    put(',', ' ');
  }
  ++f.count;
}

void Writer::close(char open_ch, char close_ch) {
  Frame f = stack_.back();
  stack_.pop_back();
  if (f.count == 0) {
    out_ += open_ch;
  } else if (indented_) {
    newline(stack_.size());
  }
  out_ += close_ch;
  maybe_flush();
}

void Writer::finish() {
  if (flush_ && !out_.empty()) {
    flush_(out_.data(), out_.size());
    out_.clear();
  }
}

}  // namespace tavrel::json

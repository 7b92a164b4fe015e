#include "infer/writers/polyjson/claims.h"

namespace tavrel::polyjson {

bool PathClaims::claim(const std::string& rel, size_t image, Clash& clash) {
  if (auto f = files_.find(rel); f != files_.end()) {
    clash = {f->second, rel, true};
    return false;
  }
  if (auto d = folders_.find(rel); d != folders_.end()) {
    clash = {d->second, rel, false};
    return false;
  }
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    if (auto f = files_.find(rel.substr(0, slash)); f != files_.end()) {
      clash = {f->second, f->first, false};
      return false;
    }
  }
  files_.emplace(rel, image);
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
    folders_.emplace(rel.substr(0, slash), image);
  return true;
}

}  // namespace tavrel::polyjson

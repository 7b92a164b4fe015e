// The paths an export's files and their folders take below the output folder, so that two images
// whose files would coincide, or whose file would sit where another's folder must be, fail the
// export before anything is written.
#pragma once
#include <cstddef>
#include <string>
#include <unordered_map>

namespace tavrel::polyjson {

class PathClaims {
 public:
  struct Clash {
    size_t other;       // the earlier image
    std::string where;  // the path both need, below the output folder (bytes)
    bool same_file;     // both files go there (else one's file is the other's folder)
  };
  // Claims `rel` (a file's path below the output folder, components joined with "/") and its
  // folders for image `image`; false, with `clash` filled, when an earlier image holds one of them.
  bool claim(const std::string& rel, size_t image, Clash& clash);

 private:
  std::unordered_map<std::string, size_t> files_, folders_;  // path -> first image that needs it
};

}  // namespace tavrel::polyjson

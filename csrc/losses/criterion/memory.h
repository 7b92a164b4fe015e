// How many bytes this process can still obtain, for refusing a table that cannot fit before
// spending minutes building it.
#pragma once
#include <cstdint>
#include <optional>

namespace tavrel::losses {

// The smaller of the memory the kernel reports available and the room left under the process's
// address-space limit; nothing when neither can be read.
std::optional<uint64_t> obtainable_bytes();

}  // namespace tavrel::losses

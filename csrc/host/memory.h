// Memory this process can still obtain, for refusing at once what cannot fit instead of
// spending minutes building it or meeting the allocator's failure deep inside a library; and
// the tensor library's allocator failures read as the host's MemoryError.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tavrel::host {

// The smaller of the memory the kernel reports available and the room left under the process's
// address-space limit; nothing when neither can be read.
std::optional<uint64_t> obtainable_bytes();

// MemoryError("Unable to allocate 16.0 GiB for <what>") when `bytes` cannot be obtained.
void require_memory(double bytes, const std::string& what);

// "Unable to allocate 16.0 GiB" for a message of the tensor library's CPU allocator ("...
// can't allocate memory: you tried to allocate 17179869184 bytes ..."); nothing for any other.
std::optional<std::string> allocator_failure_text(const std::string& message);

}  // namespace tavrel::host

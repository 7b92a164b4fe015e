// Torch modules only (header-only, like torch_args.h): arithmetic that must stay in the dtype it
// was written for, whatever autocast region the caller has open.
#pragma once
#include <torch/extension.h>

namespace tavrel::host {

// Leaves every autocast dispatch key out while it lives.
struct NoAutocast {
  c10::impl::ExcludeDispatchKeyGuard guard{c10::autocast_dispatch_keyset};
};

}  // namespace tavrel::host

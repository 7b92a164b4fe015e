#include "models/morlan_model/groups.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/host.h"

namespace tavrel::morlan {
namespace host = tavrel::host;

namespace {

// The values index both kKindNames and the factors array in param_groups, so all three must keep
// the same order.
enum Kind { kBackbone = 0, kOffsets = 1, kMain = 2 };
const char* const kKindNames[] = {"backbone", "offsets", "main"};

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

Kind kind_of(const std::string& name) {
  // Tested first, so a backbone parameter stays in this class even if its name contains
  // sampling_offsets.
  if (name.rfind("backbone.", 0) == 0) return kBackbone;
  if (name.find("sampling_offsets") != std::string::npos || name.find("ref_init") != std::string::npos)
    return kOffsets;
  return kMain;
}

// Full names of every parameter held directly by an embedding table anywhere in the model.
std::unordered_set<std::string> embedding_names(py::handle model) {
  py::object embedding = py::module_::import("torch.nn").attr("Embedding");
  std::unordered_set<std::string> names;
  for (py::handle pair : model.attr("named_modules")()) {
    auto [prefix_obj, module] = host::unpack_pair(pair);
    if (!py::isinstance(module, embedding)) continue;
    std::string prefix = host::to_str(prefix_obj);
    for (py::handle p : module.attr("named_parameters")(py::arg("recurse") = false)) {
      std::string pname = host::to_str(host::unpack_pair(p).first);
      names.insert(prefix.empty() ? pname : prefix + "." + pname);
    }
  }
  return names;
}

}  // namespace

py::list param_groups(py::object model, host::FloatArg lr, host::FloatArg lr_backbone_mult,
                      host::FloatArg lr_offsets_mult, host::FloatArg weight_decay) {
  const double base_lr = host::to_double(lr);
  const double factors[] = {host::to_double(lr_backbone_mult), host::to_double(lr_offsets_mult), 1.0};
  const double decay = host::to_double(weight_decay);
  const std::unordered_set<std::string> embeds = embedding_names(model);

  // Buckets in the order in which each (kind, decay) pair first occurs.
  std::vector<std::pair<int, py::list>> buckets;
  for (py::handle pair : model.attr("named_parameters")()) {
    auto [name_obj, param] = host::unpack_pair(pair);
    if (!host::truth(param.attr("requires_grad"))) continue;
    std::string name = host::to_str(name_obj);
    bool no_decay = host::to_int64(param.attr("ndim")) <= 1 || ends_with(name, ".bias") ||
                    embeds.count(name) > 0 || name == "level_embed";
    int key = 2 * kind_of(name) + (no_decay ? 0 : 1);
    auto it = buckets.begin();
    while (it != buckets.end() && it->first != key) ++it;
    if (it == buckets.end()) {
      buckets.emplace_back(key, py::list());
      it = buckets.end() - 1;
    }
    it->second.append(param);
  }

  py::list groups;
  for (auto& [key, params] : buckets) {
    int kind = key / 2;
    bool with_decay = key % 2 == 1;
    py::dict g;
    g["name"] = py::str(std::string(kKindNames[kind]) + (with_decay ? "_decay" : "_no_decay"));
    g["params"] = params;
    g["lr"] = py::float_(base_lr * factors[kind]);
    g["lr_mult"] = py::float_(factors[kind]);
    g["weight_decay"] = py::float_(with_decay ? decay : 0.0);
    groups.append(g);
  }
  return groups;
}

}  // namespace tavrel::morlan

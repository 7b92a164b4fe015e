// tavrel_morlan.models.morlan_model: MorlanModel, the polyline detector network, a real
// torch.nn.Module subclass whose methods are C++. The sub-networks are the package's Python
// modules, bound by name at load and read back at call time, so a replaced class is honoured.
#include <pybind11/pybind11.h>

#include "host/host.h"
#include "models/morlan_model/config.h"
#include "models/morlan_model/groups.h"
#include "models/morlan_model/network.h"
#include "models/morlan_model/state.h"

namespace py = pybind11;
namespace host = tavrel::host;

TAVREL_MODULE(morlan_model, m) {
  using namespace tavrel::morlan;
  m.doc() = "MorlanModel: the polyline detector network, its forward pass and its optimizer parameter groups.";
  state().bind(m);
  m.attr("MODEL_KEYS") = model_keys();
  m.attr("DN_KEYS") = dn_keys();

  py::object cls = host::make_nn_module_class(m, "MorlanModel");
  cls.attr("__doc__") =
      "Polyline detector: normaliser, backbone, feature pyramid, optional coarse self-attention, point-query "
      "decoder, one class head per decoder layer, optional line-heatmap head and denoising queries in training.";
  define_network_methods(cls);
  define_sampling(m);
  host::def_method(cls, "param_groups", &param_groups, py::arg("lr"), py::arg("lr_backbone_mult") = 0.1,
                   py::arg("lr_offsets_mult") = 0.1, py::arg("weight_decay") = 0.0001,
                   "Optimizer parameter groups holding every trainable parameter once: kind 'backbone'\n"
                   "(names under 'backbone.') at lr * lr_backbone_mult, 'offsets' (names holding\n"
                   "'sampling_offsets' or 'ref_init') at lr * lr_offsets_mult, 'main' (the rest) at lr; each\n"
                   "kind split into '<kind>_decay' (weight_decay) and '<kind>_no_decay' (biases, parameters of\n"
                   "at most one dimension, embedding tables and level_embed: 0), in the order the groups first\n"
                   "occur. Returns a list of dicts of 'name', 'params', 'lr', 'lr_mult' and 'weight_decay'.");
}

// tavrel_morlan.losses.criterion: the detector's set-prediction training loss, MorlanCriterion.
#include <pybind11/pybind11.h>

#include "host/host.h"
#include "losses/criterion/config.h"
#include "losses/criterion/layers.h"
#include "losses/criterion/state.h"

namespace py = pybind11;
namespace host = tavrel::host;

namespace {

// Python dicts keep insertion order, so readers of the module see the pairs in the order written
// at the call.
py::dict ordered(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  py::dict d;
  for (const auto& [k, v] : pairs) d[k] = v;
  return d;
}

}  // namespace

TAVREL_MODULE(criterion, m) {
  using namespace tavrel::losses;
  m.doc() = "Set-prediction training loss of the polyline detector.";
  // Done before the class is made, so the module handle and its imported names, torch among them,
  // are already in place.
  state().bind(m);
  m.attr("LAYER_TERMS") = ordered({{"loss_cls", "cls"}, {"loss_points", "points"},
                                   {"loss_dir", "direction"}, {"loss_pad", "pad"}});
  // Has the same four keys as LAYER_TERMS, so one term name can be looked up in both: loss_points
  // gives points there and loss_dn_points here.
  m.attr("_DN_KEY") = ordered({{"loss_cls", "loss_dn_cls"}, {"loss_points", "loss_dn_points"},
                               {"loss_dir", "loss_dn_dir"}, {"loss_pad", "loss_dn_pad"}});
  define_resolve(m);
  py::object cls = host::make_nn_module_class(m, "MorlanCriterion");
  cls.attr("__doc__") = py::str(
      "Set-prediction loss: every decoder layer matched to the targets (focal classification, "
      "vertex L1 in the matched orientation, edge direction, pad slots), the denoising layers "
      "supervised through dn_meta, the heatmap terms, and their weighted total 'loss_total'.");
  // The state holds its own reference, so the class object lives on even if its module attribute
  // is replaced.
  state().criterion_class = cls;
  define_config_methods(cls);
  define_layer_methods(cls);
}

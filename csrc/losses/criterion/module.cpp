// tavrel_morlan.losses.criterion: the detector's set-prediction training loss, MorlanCriterion.
#include <pybind11/pybind11.h>

#include "host/host.h"
#include "losses/criterion/state.h"

namespace py = pybind11;
namespace host = tavrel::host;

namespace tavrel::losses {

CriterionNames& names() {
  static CriterionNames* n = new CriterionNames();  // never destroyed: its references outlive the host
  return *n;
}

void CriterionNames::bind(py::module_ m) {
  module = m.ptr();
  deepcopy.bind(m, "copy", "deepcopy");
  m.attr("torch") = host::import_module("torch");
  struct Import {
    host::LateBound* slot;
    const char* source;
    const char* name;
  };
  const Import imports[] = {
      {&torch_tensor, "torch", "Tensor"},
      {&nn, "torch", "nn"},
      {&defaults, "tavrel_morlan.config", "DEFAULTS"},
      {&labelspace, "tavrel_morlan.labelspace", "LabelSpace"},
      {&sigmoid_focal_loss, "tavrel_morlan.losses.focal", "sigmoid_focal_loss"},
      {&heatmap_loss, "tavrel_morlan.losses.heatmap", "heatmap_loss"},
      {&matcher_class, "tavrel_morlan.losses.matcher", "PolylineHungarianMatcher"},
      {&reverse_padded_points, "tavrel_morlan.losses.matcher", "reverse_padded_points"},
      {&edge_direction_loss, "tavrel_morlan.losses.point_losses", "edge_direction_loss"},
      {&masked_point_l1, "tavrel_morlan.losses.point_losses", "masked_point_l1"},
      {&pad_slot_loss, "tavrel_morlan.losses.point_losses", "pad_slot_loss"},
      {&segment_mask, "tavrel_morlan.losses.point_losses", "segment_mask"},
  };
  for (const Import& i : imports) i.slot->bind(m, i.source, i.name);
}

py::object CriterionNames::module_attr(const char* name) const {
  return py::reinterpret_borrow<py::module_>(module).attr(name);
}

std::string label_range_message(int64_t label, int64_t image, int64_t slot, int64_t num_classes) {
  return "target label " + std::to_string(label) + " (image " + std::to_string(image) + ", slot " +
         std::to_string(slot) + ") is outside 1.." + std::to_string(num_classes);
}

}  // namespace tavrel::losses

namespace {

py::dict ordered(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  py::dict d;
  for (const auto& [k, v] : pairs) d[k] = v;
  return d;
}

}  // namespace

TAVREL_MODULE(criterion, m) {
  using namespace tavrel::losses;
  m.doc() = "Set-prediction training loss of the polyline detector.";
  names().bind(m);
  m.attr("LAYER_TERMS") = ordered({{"loss_cls", "cls"}, {"loss_points", "points"},
                                   {"loss_dir", "direction"}, {"loss_pad", "pad"}});
  m.attr("_DN_KEY") = ordered({{"loss_cls", "loss_dn_cls"}, {"loss_points", "loss_dn_points"},
                               {"loss_dir", "loss_dn_dir"}, {"loss_pad", "loss_dn_pad"}});
  define_resolve(m);
  py::object cls = host::make_nn_module_class(m, "MorlanCriterion");
  cls.attr("__doc__") = py::str(
      "Set-prediction loss: every decoder layer matched to the targets (focal classification, "
      "vertex L1 in the matched orientation, edge direction, pad slots), the denoising layers "
      "supervised through dn_meta, the heatmap terms, and their weighted total 'loss_total'.");
  names().criterion_class = cls.inc_ref().ptr();
  define_config_methods(cls);
  define_layer_methods(cls);
}

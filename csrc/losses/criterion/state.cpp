/*
 * Keeps one process-wide record of the criterion module and the names it imports. The first call
 * of the accessor creates the record, bind stores the module handle and ties each slot to its
 * source module and name, and module_attr reads through that handle. So bind has to run before
 * module_attr is used.
 */
#include "losses/criterion/state.h"

#include "host/host.h"

namespace tavrel::losses {

State& state() {
  static State* s = new State();
  return *s;
}

void State::bind(py::module_ m) {
  module = m;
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

// Looks the name up afresh on each call; a name the module lacks raises AttributeError, carried as
// a C++ exception.
py::object State::module_attr(const char* name) const { return module.attr(name); }

}  // namespace tavrel::losses

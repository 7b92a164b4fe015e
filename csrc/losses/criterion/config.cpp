// MorlanCriterion's configuration: the loss section resolved against the package defaults, the
// settings the constructor reads from it, the matcher it builds and the loss-weight table.
#include "losses/criterion/config.h"

#include <string>

#include "host/host.h"
#include "host/memory.h"
#include "losses/criterion/state.h"

namespace tavrel::losses {
namespace {

// A copy of the defaults' "loss" entry with the caller's entries laid over it, "matcher" one
// level deeper. Neither DEFAULTS nor cfg_loss is modified.
py::dict resolve_loss_cfg(py::object cfg_loss) {
  py::object defaults = host::item(state().defaults.get(), "loss");
  py::object copied = state().deepcopy.get()(defaults);
  py::dict result = py::reinterpret_borrow<py::dict>(copied);
  if (cfg_loss.is_none()) return result;
  py::str matcher_key("matcher");
  py::object builtins_dict = py::module_::import("builtins").attr("dict");
  for (py::handle key : py::iter(cfg_loss.attr("items")())) {
    auto [k, v] = host::unpack_pair(key);
    if (k.equal(matcher_key)) {
      py::object merged = builtins_dict(host::item(result, "matcher"));
      if (!v.is_none()) merged.attr("update")(builtins_dict(v));
      result[matcher_key] = merged;
    } else {
      result[k] = v;
    }
  }
  return result;
}

py::float_ float_of(py::handle section, const char* key) { return host::to_pyfloat(host::item(section, key)); }

// Layer 0 of "loss_cls" becomes "loss_cls_l0", the same spelling forward gives its auxiliary
// components, so the two must change together.
std::string aux_key(const std::string& base, int64_t layer) { return base + "_l" + std::to_string(layer); }

// Bytes that one auxiliary layer's precomputed weights hold (four keys and their floats in the
// table), as measured; enough to tell a count that fits from one that cannot.
constexpr size_t AUX_LAYER_BYTES = 600;

// num_decoder_layers - 1, once the count is known to be a decoder's: at least one layer, and no
// more auxiliary weights than memory holds (refused before the table is begun, not after
// minutes of building it).
int64_t aux_layer_count(py::handle num_decoder_layers) {
  host::Count layers = host::to_count(num_decoder_layers);
  if (layers.n < 1)
    host::raise_value_error("num_decoder_layers must be at least 1, got " + host::repr(layers.value));
  const uint64_t aux = static_cast<uint64_t>(layers.n) - 1;
  std::optional<uint64_t> room = host::obtainable_bytes();
  if (aux > UINT64_MAX / AUX_LAYER_BYTES || (room && aux * AUX_LAYER_BYTES > *room))
    host::raise_allocation("num_decoder_layers", layers, AUX_LAYER_BYTES);
  return static_cast<int64_t>(aux);
}

void init(py::object self, py::object labelspace, py::object cfg_loss, host::IntArg num_decoder_layers) {
  py::module_::import("builtins").attr("super")(state().criterion_class, self).attr("__init__")();
  py::dict cfg = py::reinterpret_borrow<py::dict>(state().module_attr("resolve_loss_cfg")(cfg_loss));
  self.attr("cfg") = cfg;
  self.attr("num_classes") = host::to_pyint(labelspace.attr("num_classes"));
  self.attr("p_max") = host::to_pyint(labelspace.attr("p_max"));
  for (const char* key : {"focal_alpha", "focal_gamma", "aux_weight", "dn_weight"})
    self.attr(key) = float_of(cfg, key);
  std::optional<py::object> k = host::item_if_present(cfg, py::str("one_to_many_k"));
  py::int_ one_to_many = k ? host::to_pyint(*k) : py::int_(0);
  self.attr("one_to_many_k") = host::compare(one_to_many, 0, Py_LT) ? py::int_(0) : one_to_many;
  const int64_t num_aux = aux_layer_count(num_decoder_layers);
  self.attr("num_aux") = py::int_(num_aux);

  py::object matcher_cfg = host::item(cfg, "matcher");
  py::float_ cost_class = float_of(matcher_cfg, "cls");
  py::float_ cost_point = float_of(matcher_cfg, "points");
  self.attr("matcher") = state().matcher_class.get()(
      py::arg("cost_class") = cost_class, py::arg("cost_point") = cost_point,
      py::arg("focal_alpha") = self.attr("focal_alpha"), py::arg("focal_gamma") = self.attr("focal_gamma"));

  py::dict base;
  py::object layer_terms = state().module_attr("LAYER_TERMS");
  for (auto kv : py::reinterpret_borrow<py::dict>(layer_terms)) base[kv.first] = float_of(cfg, host::to_str(kv.second).c_str());
  self.attr("base_weights") = base;

  py::dict weights;
  for (auto kv : base) weights[kv.first] = kv.second;
  weights["loss_hm_bce"] = float_of(cfg, "heatmap_bce");
  weights["loss_hm_dice"] = float_of(cfg, "heatmap_dice");
  const double aux_weight = host::to_double(self.attr("aux_weight"));
  for (int64_t i = 0; i < num_aux; ++i)
    for (auto kv : base) weights[py::str(aux_key(host::to_str(kv.first), i))] = py::float_(host::to_double(kv.second) * aux_weight);
  const double dn_weight = host::to_double(self.attr("dn_weight"));
  py::dict dn_keys = py::reinterpret_borrow<py::dict>(state().module_attr("_DN_KEY"));
  for (auto kv : base) weights[dn_keys[kv.first]] = py::float_(host::to_double(kv.second) * dn_weight);
  self.attr("weights") = weights;
}

// The stored weight; else an auxiliary-layer key ("<base key>_l<anything>") derives and caches
// base weight times aux_weight as they are now.
py::object weight_for(py::object self, py::object key) {
  py::object weights = self.attr("weights");
  // A stored entry wins, so changing aux_weight after construction does not alter the auxiliary
  // weights already in the table.
  if (std::optional<py::object> w = host::item_if_present(weights, key)) return *w;
  if (PyUnicode_Check(key.ptr())) {
    const std::string text = host::to_str(key);
    // Searching from the right cuts only the last "_l", so "loss_cls_l7" gives "loss_cls" and a
    // base name that itself contained "_l" would stay whole.
    const size_t cut = text.rfind("_l");
    if (cut != std::string::npos) {
      py::object base = self.attr("base_weights");
      if (std::optional<py::object> bw = host::item_if_present(base, py::str(text.substr(0, cut)))) {
        py::object w = *bw * self.attr("aux_weight");
        weights[key] = w;
        return w;
      }
    }
  }
  host::raise_key_error("no weight for loss key " + host::repr(key));
}

}  // namespace

void define_resolve(py::module_ m) {
  m.def("resolve_loss_cfg", &resolve_loss_cfg, py::arg("cfg_loss"),
        "A new loss section: a deep copy of DEFAULTS['loss'] with the caller's entries (a mapping,\n"
        "or None for none) laid over it key by key, the 'matcher' entry merged one level deeper.\n"
        "Neither DEFAULTS nor cfg_loss is modified.");
}

void define_config_methods(py::object cls) {
  host::def_init(cls, &init, py::arg("labelspace"), py::arg("cfg_loss"), py::arg("num_decoder_layers"),
                 "The loss for a label space (num_classes K, p_max P), a 'loss' configuration section laid\n"
                 "over the defaults by resolve_loss_cfg (kept as cfg), and a decoder of num_decoder_layers\n"
                 "layers (an int, at least 1: a ValueError below; a MemoryError at once for a count whose\n"
                 "weights memory cannot hold), all but the last supervised as auxiliary layers. Builds the\n"
                 "matcher from cfg's\n"
                 "'matcher' costs and the weight table `weights` of every loss key.");
  host::def_method(cls, "weight_for", &weight_for, py::arg("key"),
                   "The weight (a float) of a loss key; an auxiliary-layer key not yet in `weights` gets the\n"
                   "base weight times `aux_weight`, cached on first request; KeyError for any other key.");
}

}  // namespace tavrel::losses

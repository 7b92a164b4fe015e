/*
 * Checks the model configuration against fixed key tables and hands back new dicts for the section
 * and its denoising part. read_section does the checking, with unknown_keys producing the text for
 * its errors, while model_keys and dn_keys expose the same tables as tuples. Denoising keys are
 * not required, so dn_value supplies a fallback for an absent one.
 */
#include "models/morlan_model/config.h"

#include <initializer_list>

#include "host/host.h"

namespace tavrel::morlan {
namespace host = tavrel::host;

namespace {

const std::initializer_list<const char*> kModelKeys = {
    "name", "backbone", "pretrained", "out_indices", "grad_checkpointing", "freeze_bn",
    "frozen_stages", "d_model", "nhead", "dim_feedforward", "dropout", "num_levels",
    "coarse_self_attn_layers", "decoder_layers", "cross_attn", "deformable_points",
    "num_instances", "p_max", "iterative_refine", "aux_heatmap", "heatmap_sigma", "denoising"};
const std::initializer_list<const char*> kDnKeys = {"enabled", "label_noise", "point_noise",
                                                    "neg_scale", "max_instances", "max_groups"};
// Keys the trainer may leave out: "name" is never read, "heatmap_sigma" defaults to 2.0.
const std::initializer_list<const char*> kOptionalKeys = {"name", "heatmap_sigma"};

py::tuple as_tuple(std::initializer_list<const char*> keys) {
  py::tuple t(keys.size());
  size_t i = 0;
  for (const char* k : keys) t[i++] = py::str(k);
  return t;
}

bool listed(std::initializer_list<const char*> keys, py::handle key) {
  // A key that is not a string counts as unlisted, and the comparison below needs a str object.
  if (!PyUnicode_Check(key.ptr())) return false;
  for (const char* k : keys)
    if (PyUnicode_CompareWithASCIIString(key.ptr(), k) == 0) return true;
  return false;
}

// The keys of `mapping` that `allowed` does not list, as the host's sorted list text. Keys of
// mixed types do not compare, so they are then ordered by their text instead.
std::string unknown_keys(const py::dict& mapping, std::initializer_list<const char*> allowed) {
  py::list extra;
  for (auto item : mapping)
    if (!listed(allowed, item.first)) extra.append(item.first);
  if (extra.empty()) return {};
  py::object sorted = py::module_::import("builtins").attr("sorted");
  py::object ordered;
  // Sorting 1 with "a" raises TypeError. sorted() builds a new list, so extra is intact for the
  // second attempt, and other errors propagate.
  try {
    ordered = sorted(extra);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    ordered = sorted(extra, py::arg("key") = py::module_::import("builtins").attr("str"));
  }
  return host::repr(ordered);
}

}  // namespace

py::tuple model_keys() { return as_tuple(kModelKeys); }
py::tuple dn_keys() { return as_tuple(kDnKeys); }

Section read_section(py::handle cfg_model) {
  Section s;
  // The copy is shallow, so nested values are still shared with the caller.
  s.cfg = py::dict(py::module_::import("builtins").attr("dict")(cfg_model));

  std::string extra = unknown_keys(s.cfg, kModelKeys);
  if (!extra.empty()) host::raise_value_error("unknown model config keys: " + extra);

  std::vector<std::string> missing;
  for (const char* k : kModelKeys) {
    bool optional = false;
    // Building a std::string makes this compare text; two const char* would compare addresses.
    for (const char* o : kOptionalKeys) optional = optional || std::string(o) == k;
    if (!optional && !s.cfg.contains(k)) missing.emplace_back(k);
  }
  if (!missing.empty())
    host::raise_value_error("model config is missing keys: " + host::sorted_str_list_repr(missing));

  // The key is present here, because denoising is not optional and the check above has passed.
  py::object dn_raw = s.cfg["denoising"];
  // None, False and an empty mapping all give an empty dict, which passes the next check.
  s.dn = host::truth(dn_raw) ? py::dict(py::module_::import("builtins").attr("dict")(dn_raw)) : py::dict();
  extra = unknown_keys(s.dn, kDnKeys);
  if (!extra.empty()) host::raise_value_error("unknown model.denoising keys: " + extra);
  return s;
}

py::object dn_value(const py::dict& dn, const char* key, py::object fallback) {
  // A key that is present with the value None returns None, not the fallback.
  if (dn.contains(key)) return dn[key];
  return fallback;
}

}  // namespace tavrel::morlan

// MorlanCriterion's per-layer work: the shape check, one-to-many target tiling, the matched terms
// of one decoder layer, the denoising terms, and forward with its finiteness check and total.
//
// Methods call one another through the instance (self.<method>), so a subclass that overrides
// one is honoured; the outside loss helpers are read from the module at every call.
#include "losses/criterion/layers.h"

#include <torch/extension.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/torch_args.h"
#include "host/torch_autocast.h"
#include "host/torch_errors.h"
#include "losses/criterion/state.h"

namespace tavrel::losses {
namespace {

using at::Tensor;
using host::IntArg;
using host::NoAutocast;
using host::TensorArg;
using host::shape_of;
using host::tensor_arg;
using host::wrap;

// The order here and in kDnKeys must match the arguments of four(): classification, points,
// direction, pad.
const char* const kLayerKeys[4] = {"loss_cls", "loss_points", "loss_dir", "loss_pad"};
const char* const kDnKeys[4] = {"loss_dn_cls", "loss_dn_points", "loss_dn_dir", "loss_dn_pad"};

Tensor target(py::handle targets, const char* key) {
  return tensor_arg(host::item(targets, key), std::string("targets['") + key + "']");
}

// Converting to float32 here means the losses are computed in full precision even when the model's
// outputs are half precision.
Tensor layer_f32(py::handle layer, const char* key) {
  return tensor_arg(host::item(layer, key), key).to(at::kFloat);
}

at::TensorOptions long_on(const at::Device& d) { return at::TensorOptions().dtype(at::kLong).device(d); }

// Used as a divisor: with no matches the sum is divided by 1 instead of 0.
Tensor count_at_least_one(int64_t n, const at::Device& d) {
  return at::scalar_tensor(static_cast<double>(std::max<int64_t>(n, 1)), at::TensorOptions().dtype(at::kFloat).device(d));
}

// The helper is resolved by f.get() on each call, and its result must be a tensor; otherwise the
// error carries the helper's name.
Tensor call_tensor(const host::LateBound& f, std::initializer_list<py::object> args, py::dict kwargs = py::dict()) {
  py::tuple a(args.size());
  size_t i = 0;
  for (const py::object& o : args) a[i++] = o;
  return tensor_arg(f.get()(*a, **kwargs), f.name() + " result");
}

py::dict four(const char* const (&keys)[4], py::object cls, py::object pts, py::object dir, py::object pad) {
  py::dict d;
  d[keys[0]] = cls;
  d[keys[1]] = pts;
  d[keys[2]] = dir;
  d[keys[3]] = pad;
  return d;
}

// The three point terms of matched pairs through self._point_terms, or one connected zero.
py::tuple point_terms_or_zero(py::object self, const Tensor& points, const Tensor& pred, const Tensor& gt,
                              const Tensor& valid, bool any) {
  // Multiplying the sum by zero keeps the predictions in the autograd graph, so backward still
  // reaches them with zero gradients. An infinity or NaN among the points still yields NaN, which
  // check_finite then reports. The other tensors may be undefined here and are not touched.
  if (!any) {
    py::object zero = wrap(points.sum() * 0.0);
    return py::make_tuple(zero, zero, zero);
  }
  // The method may be overridden and may return any sequence; it is turned into a tuple, and its
  // length is checked before callers index it.
  py::tuple terms(self.attr("_point_terms")(wrap(pred), wrap(gt), wrap(valid)));
  if (terms.size() != 3) host::raise_value_error("_point_terms must return (points, direction, pad), got " + host::repr(terms));
  return terms;
}

// The message both the matched and the denoising supervision raise for a real target instance
// whose category id cannot name a class channel.
std::string label_range_message(int64_t label, int64_t image, int64_t slot, int64_t num_classes) {
  return "target label " + std::to_string(label) + " (image " + std::to_string(image) + ", slot " +
         std::to_string(slot) + ") is outside 1.." + std::to_string(num_classes);
}

// A real target instance's category id must name one of the K class channels.
void check_label_range(const Tensor& labels, const Tensor& image, const Tensor& slot, int64_t k) {
  Tensor bad = (labels < 1).logical_or(labels > k);
  // Reading this one flag is the only wait for the device when all labels are good; the lookups
  // below run only to build the message for the first bad row.
  if (!bad.any().item<bool>()) return;
  const int64_t i = bad.nonzero()[0][0].item<int64_t>();
  host::raise_value_error(label_range_message(labels[i].item<int64_t>(), image[i].item<int64_t>(),
                                              slot[i].item<int64_t>(), k));
}

// A requested number of target copies as int(v); any count beyond int64 is capped by the number
// of queries anyway, so it saturates instead of overflowing.
int64_t copy_count(py::handle v) { return host::to_count(v).n; }

// ---- _check_layer -------------------------------------------------------------------------

void check_layer(py::object self, TensorArg logits_o, TensorArg points_o, py::object name_o) {
  const Tensor logits = tensor_arg(logits_o, "pred_logits");
  const Tensor points = tensor_arg(points_o, "pred_points");
  const std::string name = host::to_str(name_o);
  const int64_t k = host::to_int64(self.attr("num_classes"));
  // The rank is tested first, since asking for dimension 2 of a smaller tensor would raise a
  // different error without the layer's name.
  if (logits.dim() != 3 || logits.size(2) != k)
    host::raise_value_error(name + ": pred_logits must be (B, N, " + std::to_string(k) + "), got " + shape_of(logits));
  const int64_t p = host::to_int64(self.attr("p_max"));
  if (points.dim() != 4 || points.size(2) != p || points.size(3) != 2)
    host::raise_value_error(name + ": pred_points must be (B, N, " + std::to_string(p) + ", 2), got " + shape_of(points));
  // Batch and query counts must agree because later code uses one pair of image and query indices
  // on both tensors.
  if (points.size(0) != logits.size(0) || points.size(1) != logits.size(1))
    host::raise_value_error(name + ": pred_logits " + shape_of(logits) + " and pred_points " + shape_of(points) + " disagree");
}

// ---- _tile_targets ------------------------------------------------------------------------

py::dict tile_targets(py::object targets, IntArg k_o) {
  const int64_t k = host::to_int64(k_o);
  py::dict out;
  // Copies are laid end to end along the instance axis: with G = 3 and k = 2, slots 1 and 4 are
  // the same instance, which collect_matches relies on when it takes 4 mod 3 = 1.
  out["labels"] = wrap(target(targets, "labels").repeat({1, k}));
  out["points"] = wrap(target(targets, "points").repeat({1, k, 1, 1}));
  out["valid"] = wrap(target(targets, "valid").repeat({1, k, 1}));
  out["inst_mask"] = wrap(target(targets, "inst_mask").repeat({1, k}));
  return out;
}

// ---- _matched_losses ----------------------------------------------------------------------

// The capped number of target copies: in the busiest image k copies of every real instance
// still leave k queries unmatched.
int64_t capped_copies(py::handle targets, int64_t k, int64_t n_queries, int64_t g) {
  // One copy or fewer needs no cap and saves a device read; the caller tiles only above 1.
  if (k <= 1) return k;
  int64_t max_gt = 0;
  if (g > 0) {
    Tensor per_image = target(targets, "inst_mask").to(at::kBool).sum(1);
    // The maximum of an empty tensor is an error, so an empty batch keeps a busiest count of 0.
    if (per_image.numel() > 0) max_gt = per_image.max().item<int64_t>();
  }
  // With 100 queries and 9 instances in the busiest image, k = 20 is cut to 100 / 10 = 10: 90
  // queries match and 10 stay free. A k of 6 is left alone. The outer maximum keeps one copy even
  // when queries are too few.
  return std::max<int64_t>(1, std::min(k, n_queries / std::max<int64_t>(max_gt + 1, 1)));
}

// The matcher's per-image triples joined over the batch (images without a match skipped).
struct Matches {
  // These lists run in parallel, one entry per image that has matches, and sizes holds each
  // entry's row count so that the joined tensors can be split by image again.
  std::vector<Tensor> image, query, slot, reversed;
  std::vector<int64_t> sizes;
  int64_t total = 0;
};

Matches collect_matches(py::object indices, const at::Device& device, int64_t copies, int64_t g) {
  Matches m;
  int64_t b = 0;
  for (py::handle entry : py::iter(indices)) {
    py::tuple triple(py::reinterpret_borrow<py::object>(entry));
    if (triple.size() != 3)
      host::raise_value_error("matcher result for image " + std::to_string(b) +
                              " must be a (query, target, reversed) triple, got " + host::repr(entry));
    const Tensor q = tensor_arg(triple[0], "matched query indices").reshape({-1});
    const int64_t n = q.numel();
    // An image without matches adds no entry, but b still advances below, so later images keep
    // their true batch index.
    if (n > 0) {
      Tensor slot = tensor_arg(triple[1], "matched target indices").to(device, at::kLong).reshape({-1});
      if (copies > 1) slot = slot.remainder(g);  // a tiled slot t copies untiled slot t mod G
      m.image.push_back(at::full({n}, b, long_on(device)));
      m.query.push_back(q.to(device, at::kLong));
      m.slot.push_back(slot);
      m.reversed.push_back(tensor_arg(triple[2], "matched reversed flags").to(device, at::kBool).reshape({-1}));
      m.sizes.push_back(n);
      m.total += n;
    }
    ++b;
  }
  return m;
}

// A single part is returned without copying. The list must not be empty, as concatenating nothing
// is an error; the caller checks the total first.
Tensor joined(const std::vector<Tensor>& parts) { return parts.size() == 1 ? parts[0] : at::cat(parts); }

py::dict matched_losses(py::object self, TensorArg logits_o, TensorArg points_o, py::object targets, IntArg k_o) {
  NoAutocast no_autocast;
  const Tensor logits = tensor_arg(logits_o, "logits");
  const Tensor points = tensor_arg(points_o, "points");
  const at::Device device = logits.device();
  const Tensor labels = target(targets, "labels");
  const int64_t g = labels.size(1);
  const int64_t copies = capped_copies(targets, copy_count(k_o), logits.size(1), g);
  // Only the matcher sees the tiled targets. The loss code below reads the original ones, with
  // slots already reduced modulo G.
  py::object match_targets = copies > 1 ? self.attr("_tile_targets")(targets, copies) : targets;
  py::object indices = self.attr("matcher")(logits_o, points_o, match_targets);
  Matches m = collect_matches(indices, device, copies, g);

  // Takes shape, dtype and device from the logits; rows that receive no match stay zero and so
  // count as background.
  Tensor cls_target = at::zeros(logits.sizes(), logits.options());
  Tensor pred, gt, valid;
  if (m.total > 0) {
    const Tensor image = joined(m.image), query = joined(m.query), slot = joined(m.slot);
    // Indexing with two equal-length lists picks one element per match, labels[image[r], slot[r]],
    // not a grid of combinations.
    const Tensor lab = labels.to(device).index({image, slot}).to(at::kLong);
    // This must come before the write below: a label of 0 would become index -1, which wraps round
    // to the last class without an error.
    check_label_range(lab, image, slot, logits.size(2));
    // Category ids start at 1 and channels at 0, so label 3 sets channel 2 of the matched query.
    cls_target.index_put_({image, query, lab - 1}, 1.0);
    const Tensor gt_fwd = target(targets, "points").to(device).index({image, slot}).to(at::kFloat);
    valid = target(targets, "valid").to(device).index({image, slot}).to(at::kBool);
    std::vector<Tensor> gt_rev;
    // Walks the joined rows image by image: sizes of 2 and 3 give rows 0 to 1, then rows 2 to 4.
    // This works because all joined lists share the same order.
    int64_t offset = 0;
    for (int64_t n : m.sizes) {  // the reversal helper sees one image's rows at a time
      gt_rev.push_back(call_tensor(state().reverse_padded_points,
                                   {wrap(gt_fwd.narrow(0, offset, n)), wrap(valid.narrow(0, offset, n))}));
      offset += n;
    }
    // The flag is reshaped to (M, 1, 1) so that one value per match selects the whole vertex row,
    // both coordinates included.
    gt = at::where(joined(m.reversed).view({-1, 1, 1}), joined(gt_rev), gt_fwd);
    pred = points.index({image, query});
  }
  // every query of every image is scored: unmatched rows have all-zero targets
  const Tensor focal = call_tensor(state().sigmoid_focal_loss,
                                   {logits_o, wrap(cls_target), self.attr("focal_alpha"), self.attr("focal_gamma"), py::str("sum")});
  // The sum runs over all queries but is divided by the number of matches, and each matched copy
  // counts as one match.
  py::object loss_cls = wrap(focal / count_at_least_one(m.total, device));
  py::tuple terms = point_terms_or_zero(self, points, pred, gt, valid, m.total > 0);
  return four(kLayerKeys, loss_cls, terms[0], terms[1], terms[2]);
}

// ---- _point_terms -------------------------------------------------------------------------

py::tuple point_terms(py::object self, TensorArg pred, TensorArg gt, TensorArg valid_o) {
  const Tensor valid = tensor_arg(valid_o, "valid");
  // Each term has its own divisor, raised to 1 when nothing is counted, as with rows that have no
  // padding.
  auto at_least_one = [](const Tensor& count) { return count.to(at::kFloat).clamp_min(1.0); };
  const Tensor n_pts = at_least_one(valid.count_nonzero());
  const Tensor segments = call_tensor(state().segment_mask, {gt, valid_o});
  const Tensor n_seg = at_least_one(segments.count_nonzero());
  // A row with four slots and three valid vertices adds 3 to the vertex count and 1 to this one.
  const Tensor n_pad = at_least_one(valid.logical_not().count_nonzero());
  const Tensor l1 = call_tensor(state().masked_point_l1, {pred, gt, valid_o});
  const Tensor dir = call_tensor(state().edge_direction_loss, {pred, gt, valid_o});
  const Tensor pad = call_tensor(state().pad_slot_loss, {pred, gt, valid_o});
  return py::make_tuple(wrap(l1 / n_pts), wrap(dir / n_seg), wrap(pad / n_pad));
}

// ---- _dn_losses ---------------------------------------------------------------------------

// Every supervised copy must point at a real instance slot of the target batch; positive copies
// also need a category id that names a class channel. One host round trip for all three checks.
// The labels are looked at only when some copy is positive: negatives alone read no category.
void check_dn_targets(py::handle targets, const Tensor& image, const Tensor& query, const Tensor& slot,
                      const Tensor& negative, bool any_positive, int64_t k) {
  const at::Device device = slot.device();
  const Tensor inst_mask = target(targets, "inst_mask").to(device);
  const int64_t g = inst_mask.size(1);
  const Tensor in_range = slot < g;
  // Clamping lets the later lookups run even with a bad slot, so all checks can share one
  // transfer. With 5 slots, 7 is read as 4; the range flag above still records the fault.
  const Tensor safe = slot.clamp(0, std::max<int64_t>(g - 1, 0));
  std::vector<Tensor> flags = {in_range.all()};
  // With no instance slots there is nothing to index, so this flag is simply true; the range flag
  // is already false for any supervised slot.
  flags.push_back(g > 0 ? inst_mask.index({image, safe}).to(at::kBool).all() : at::ones({}, long_on(device).dtype(at::kBool)));
  std::optional<py::object> labels_o;
  // Missing labels are not reported here; dn_losses looks them up itself when it has positive
  // copies.
  if (any_positive) labels_o = host::item_if_present(targets, py::str("labels"));
  Tensor lab;
  if (labels_o && g > 0) {
    lab = tensor_arg(*labels_o, "targets['labels']").to(device).index({image, safe}).to(at::kLong);
    // A negative copy passes whatever its label is; a positive one needs a label from 1 to k.
    flags.push_back((negative.index({image, query}) | ((lab >= 1) & (lab <= k))).all());
  }
  const Tensor ok = at::stack(flags).cpu();
  const bool* f = ok.data_ptr<bool>();
  // The range is tested first because the other two flags were computed from clamped slots and
  // mean nothing if a slot was out of range.
  if (!f[0]) {
    const int64_t i = in_range.logical_not().nonzero()[0][0].item<int64_t>();
    host::raise_value_error("dn_meta.gt_index refers to slot " + std::to_string(slot[i].item<int64_t>()) +
                            ", beyond the " + std::to_string(g) + " target instance slots");
  }
  if (!f[1]) host::raise_value_error("dn_meta.gt_index refers to a padded (inst_mask False) instance");
  if (flags.size() > 2 && !f[2]) {
    // Negatives are filtered out so that the message names a positive copy, not a negative whose
    // label is allowed to be out of range.
    const Tensor positive = negative.index({image, query}).logical_not();
    check_label_range(lab.index({positive}), image.index({positive}), slot.index({positive}), k);
  }
}

// The target row of each positive copy in the vertex order with the smaller L1; a tie keeps
// the forward order.
Tensor closer_orientation(const Tensor& pred, const Tensor& fwd, const Tensor& valid) {
  const Tensor rev = call_tensor(state().reverse_padded_points, {wrap(fwd), wrap(valid)});
  py::dict none;
  // The choice is made per row, so the helper must return one value per row instead of a single
  // reduced number.
  none["reduction"] = "none";
  const Tensor l1_fwd = call_tensor(state().masked_point_l1, {wrap(pred), wrap(fwd), wrap(valid)}, none);
  const Tensor l1_rev = call_tensor(state().masked_point_l1, {wrap(pred), wrap(rev), wrap(valid)}, none);
  return at::where((l1_rev < l1_fwd).view({-1, 1, 1}), rev, fwd);
}

py::dict dn_losses(py::object self, TensorArg logits_o, TensorArg points_o, py::object targets, TensorArg gt_index_o,
                   TensorArg is_negative_o) {
  NoAutocast no_autocast;
  const Tensor logits = tensor_arg(logits_o, "logits");
  const Tensor points = tensor_arg(points_o, "points");
  const at::Device device = logits.device();
  const Tensor gt_index = tensor_arg(gt_index_o, "gt_index").to(device, at::kLong);
  const Tensor negative = tensor_arg(is_negative_o, "is_negative").to(device, at::kBool);
  // The expected shape is the first two dimensions of the logits; the minimum keeps the slice
  // valid for a tensor of lower rank.
  const auto expected = logits.sizes().slice(0, std::min<size_t>(2, logits.dim()));
  if (!gt_index.sizes().equals(expected) || !negative.sizes().equals(expected))
    host::raise_value_error("dn_meta gt_index / is_negative must be (B, N_dn)");
  const int64_t k = logits.size(2);

  // Supervised copies include negatives; positives are the rest of them. With gt_index 2, 2, -1
  // and negative flags false, true, false, queries 0 and 1 are supervised and only query 0 is
  // positive.
  const Tensor supervised = gt_index >= 0;
  const Tensor sup = supervised.nonzero();
  const int64_t n_sup = sup.size(0);
  const Tensor sup_image = sup.select(1, 0), sup_query = sup.select(1, 1);
  const Tensor pos = (supervised & negative.logical_not()).nonzero();
  const int64_t n_pos = pos.size(0);
  // The checks run before any label or point lookup below, which relies on valid slots and on
  // labels that give a real channel.
  if (n_sup > 0)
    check_dn_targets(targets, sup_image, sup_query, gt_index.index({sup_image, sup_query}), negative, n_pos > 0, k);

  const Tensor pos_image = pos.select(1, 0), pos_query = pos.select(1, 1);
  const Tensor pos_slot = gt_index.index({pos_image, pos_query});
  // Negatives keep all-zero rows here, which is how they are scored as no class.
  Tensor cls_target = at::zeros(logits.sizes(), logits.options());
  if (n_pos > 0) {
    const Tensor lab = target(targets, "labels").to(device).index({pos_image, pos_slot}).to(at::kLong);
    cls_target.index_put_({pos_image, pos_query, lab - 1}, 1.0);
  }
  // The divisor counts positives only: two positives with three negatives divide by 2, and
  // negatives alone divide by 1.
  const Tensor norm = count_at_least_one(n_pos, device);

  py::object loss_cls;
  if (n_sup > 0) {
    // Only supervised rows enter the focal sum, unlike in _matched_losses, where every query is
    // scored.
    const Tensor focal = call_tensor(state().sigmoid_focal_loss,
                                     {wrap(logits.index({sup_image, sup_query})), wrap(cls_target.index({sup_image, sup_query})),
                                      self.attr("focal_alpha"), self.attr("focal_gamma"), py::str("sum")});
    loss_cls = wrap(focal / norm);
  } else {
    // With nothing supervised, this zero still depends on the logits, so the classification output
    // stays in the autograd graph.
    loss_cls = wrap(logits.sum() * 0.0);
  }

  Tensor pred, gt, valid;
  if (n_pos > 0) {
    pred = points.index({pos_image, pos_query});
    const Tensor fwd = target(targets, "points").to(device).index({pos_image, pos_slot}).to(at::kFloat);
    valid = target(targets, "valid").to(device).index({pos_image, pos_slot}).to(at::kBool);
    gt = closer_orientation(pred, fwd, valid);
  }
  py::tuple terms = point_terms_or_zero(self, points, pred, gt, valid, n_pos > 0);
  return four(kDnKeys, loss_cls, terms[0], terms[1], terms[2]);
}

// ---- forward ------------------------------------------------------------------------------

std::optional<py::object> present(py::handle mapping, const char* key) {
  // An entry holding None is treated like a missing one, so a model may always emit its optional
  // keys.
  std::optional<py::object> v = host::item_if_present(mapping, py::str(key));
  if (v && v->is_none()) return std::nullopt;
  return v;
}

// Serves both the model's outputs and the denoising dict; without auxiliary layers the list is
// empty and the callers' loops do nothing extra.
std::vector<py::object> entries(py::handle layer) {
  std::vector<py::object> out;
  if (std::optional<py::object> aux = present(layer, "aux_outputs"))
    for (py::handle e : py::iter(*aux)) out.push_back(py::reinterpret_borrow<py::object>(e));
  return out;
}

// The layer's logits and points as float32, validated under the layer's name.
void checked_layer(py::object self, py::handle layer, const std::string& name, Tensor& logits, Tensor& points) {
  logits = layer_f32(layer, "pred_logits");
  points = layer_f32(layer, "pred_points");
  // The check goes through the instance after the conversion, so an override sees the float32
  // tensors that the losses will use.
  self.attr("_check_layer")(wrap(logits), wrap(points), name);
}

void add_dn_losses(py::object self, py::handle dn, py::handle targets, py::dict& losses) {
  // The metadata is read from the top denoising dict only and applies to all of its layers.
  py::object meta = host::item(dn, "dn_meta");
  // The dict itself is layer 0 and its auxiliary entries follow from 1, so "dn_outputs[1]" in an
  // error message means the first auxiliary entry.
  std::vector<py::object> layers = {py::reinterpret_borrow<py::object>(dn)};
  for (py::object& e : entries(dn)) layers.push_back(e);
  py::dict sums;
  for (size_t j = 0; j < layers.size(); ++j) {
    Tensor logits, points;
    checked_layer(self, layers[j], "dn_outputs[" + std::to_string(j) + "]", logits, points);
    // read one after the other: argument evaluation order is unspecified in C++
    py::object gt_index = host::item(meta, "gt_index");
    py::object is_negative = host::item(meta, "is_negative");
    py::object terms = self.attr("_dn_losses")(wrap(logits), wrap(points), targets, gt_index, is_negative);
    for (auto kv : py::reinterpret_borrow<py::dict>(terms)) {
      // Terms are added up over the layers under the same key, without a layer suffix, so a single
      // denoising weight applies to the sum. The first layer's value starts it.
      std::optional<py::object> sum = host::item_if_present(sums, kv.first);
      sums[kv.first] = sum ? py::reinterpret_borrow<py::object>(*sum + kv.second) : py::reinterpret_borrow<py::object>(kv.second);
    }
  }
  for (auto kv : sums) losses[kv.first] = kv.second;
}

// Raises, naming every non-finite component in key order; one host round trip when all are fine.
void check_finite(const std::vector<std::string>& keys, const std::vector<Tensor>& values) {
  std::vector<Tensor> detached;
  detached.reserve(values.size());
  // Detaching keeps the check itself out of the autograd graph.
  for (const Tensor& v : values) detached.push_back(v.detach());
  // Stacking needs components of equal shape, and its row order follows keys, which lets the flags
  // below be read by the same index.
  const Tensor finite = at::isfinite(at::stack(detached));
  if (finite.all().item<bool>()) return;
  const Tensor flags = finite.cpu();
  const bool* f = flags.data_ptr<bool>();
  std::string failing;
  for (size_t i = 0; i < keys.size(); ++i)
    if (!f[i]) failing += (failing.empty() ? "" : ", ") + keys[i];
  host::raise_value_error("non-finite loss component(s): " + failing);
}

Tensor weighted(py::handle weight, const Tensor& value, py::handle value_o) {
  // A plain Python float multiplies the tensor directly. Any other weight, such as a tensor or a
  // float subclass, goes through Python's own multiplication, and the result must be a tensor.
  if (PyFloat_CheckExact(weight.ptr())) return value * PyFloat_AS_DOUBLE(weight.ptr());
  return tensor_arg(py::reinterpret_borrow<py::object>(weight) * py::reinterpret_borrow<py::object>(value_o), "weighted loss");
}

py::dict forward(py::object self, py::object outputs, py::object targets) {
  NoAutocast no_autocast;
  py::dict losses;
  Tensor logits, points;
  checked_layer(self, outputs, "pred", logits, points);
  // No k is passed, so the last layer uses the default of 1 and is matched one to one.
  py::object final_terms = self.attr("_matched_losses")(wrap(logits), wrap(points), targets);
  for (auto kv : py::reinterpret_borrow<py::dict>(final_terms)) losses[kv.first] = kv.second;

  std::vector<py::object> aux = entries(outputs);
  for (size_t i = 0; i < aux.size(); ++i) {
    Tensor l, p;
    checked_layer(self, aux[i], "aux_outputs[" + std::to_string(i) + "]", l, p);
    // Read from the instance on each pass, so a value changed after construction takes effect; 0
    // becomes 1.
    const int64_t k = std::max<int64_t>(copy_count(self.attr("one_to_many_k")), 1);
    py::object terms = self.attr("_matched_losses")(wrap(l), wrap(p), targets, py::arg("k") = k);
    // The index counts auxiliary entries from 0, matching the keys that init puts in the weight
    // table. If there are more entries than init planned for, weight_for derives their weights on
    // request.
    const std::string suffix = "_l" + std::to_string(i);
    for (auto kv : py::reinterpret_borrow<py::dict>(terms)) losses[py::str(host::to_str(kv.first) + suffix)] = kv.second;
  }

  if (std::optional<py::object> hm = present(outputs, "heatmap_logits")) {
    // Both the logits and the target are needed; if either is missing or None, the two heatmap
    // keys are left out of the result.
    if (std::optional<py::object> hm_target = present(targets, "heatmap")) {
      const at::Device d = tensor_arg(*hm, "heatmap_logits").device();
      py::tuple pair(state().heatmap_loss.get()(*hm, wrap(tensor_arg(*hm_target, "targets['heatmap']").to(d))));
      losses["loss_hm_bce"] = pair[0];
      losses["loss_hm_dice"] = pair[1];
    }
  }

  if (std::optional<py::object> dn = present(outputs, "dn_outputs")) add_dn_losses(self, *dn, targets, losses);

  // Three parallel lists in the dict's insertion order. The original Python objects are kept
  // because weighted may need them for Python multiplication.
  std::vector<std::string> keys;
  std::vector<Tensor> values;
  std::vector<py::object> objects;
  for (auto kv : losses) {
    keys.push_back(host::to_str(kv.first));
    values.push_back(tensor_arg(kv.second, "loss component " + host::repr(kv.first)));
    objects.push_back(py::reinterpret_borrow<py::object>(kv.second));
  }
  // Checking before the weights are applied lets the error name the component at fault, where a
  // total would show only that something was NaN.
  check_finite(keys, values);

  // Starts as a float32 scalar on the device of the last layer's logits.
  Tensor total = at::zeros({}, logits.options());
  py::object weight_for = self.attr("weight_for");
  // Weights are requested through the instance by key, so a component added by an override needs a
  // weight too, or weight_for raises KeyError.
  for (size_t i = 0; i < keys.size(); ++i) total = total + weighted(weight_for(keys[i]), values[i], objects[i]);
  // Added after the loop, so the total is neither weighted nor counted in itself.
  losses["loss_total"] = wrap(total);
  return losses;
}

}  // namespace

void define_layer_methods(py::object cls) {
  host::register_torch_error_translation();
  host::def_method(cls, "forward", &forward, py::arg("outputs"), py::arg("targets"),
                   "The loss dictionary of one step. outputs: the model's dict ('pred_logits' (B, N, K),\n"
                   "'pred_points' (B, N, P, 2), optional 'aux_outputs', 'heatmap_logits' and 'dn_outputs' with\n"
                   "its 'dn_meta'); targets: 'labels' (B, G) category ids 1..K, 'points' (B, G, P, 2), 'valid'\n"
                   "(B, G, P) bool, 'inst_mask' (B, G) bool, 'n_points' (B, G) int64 real vertex counts (not\n"
                   "read here, but the model reads it when it trains with denoising on, as by default) and\n"
                   "an optional 'heatmap' shaped as 'heatmap_logits'. Returns 0-dimensional tensors: 'loss_cls', 'loss_points', 'loss_dir',\n"
                   "'loss_pad' of the last layer, the same with '_l<i>' for auxiliary layer i (matched one to\n"
                   "many, one_to_many_k copies), 'loss_hm_bce' and 'loss_hm_dice' when both heatmaps are\n"
                   "given, the 'loss_dn_*' terms summed over the denoising layers when there are any, and last\n"
                   "their weighted total 'loss_total'. A non-finite component raises ValueError naming it.");
  host::def_method(cls, "_check_layer", &check_layer, py::arg("logits"), py::arg("points"), py::arg("name"),
                   "ValueError, naming the layer, unless logits are (B, N, K) and points (B, N, P, 2).");
  host::def_method(cls, "_point_terms", &point_terms, py::arg("pred"), py::arg("gt"), py::arg("valid"),
                   "(points, direction, pad) of matched rows pred and gt (M, P, 2) with valid (M, P): the\n"
                   "vertex L1 per valid vertex, the edge-direction loss per valid segment and the pad-slot\n"
                   "loss per padded slot.");
  host::def_staticmethod(cls, "_tile_targets", &tile_targets, py::arg("targets"), py::arg("k"),
                         "The targets' 'labels', 'points', 'valid' and 'inst_mask' repeated k times along the\n"
                         "instance axis (G becomes k * G), for one-to-many matching.");
  host::def_method(cls, "_matched_losses", &matched_losses, py::arg("logits"), py::arg("points"),
                   py::arg("targets"), py::arg("k") = 1,
                   "'loss_cls', 'loss_points', 'loss_dir' and 'loss_pad' of one decoder layer, logits\n"
                   "(B, N, K) and points (B, N, P, 2), matched to the targets; k > 1 matches up to k copies of\n"
                   "every target instance (fewer where the queries would run out). Every query is scored for\n"
                   "classification; the point terms use the matched pairs in the matched vertex order.");
  host::def_method(cls, "_dn_losses", &dn_losses, py::arg("logits"), py::arg("points"), py::arg("targets"),
                   py::arg("gt_index"), py::arg("is_negative"),
                   "'loss_dn_cls', 'loss_dn_points', 'loss_dn_dir' and 'loss_dn_pad' of one denoising layer,\n"
                   "logits (B, N_dn, K) and points (B, N_dn, P, 2). gt_index (B, N_dn) is each copy's target\n"
                   "slot (-1: unsupervised), is_negative (B, N_dn) bool. Negatives are scored as no class;\n"
                   "positives as their target's class, their vertices against the closer of its two orders.");
}

}  // namespace tavrel::losses

// tavrel_morlan.models.denoising: DNQueryGenerator (a torch.nn.Module) and build_dn_attn_mask.
#include <torch/extension.h>

#include "host/host.h"
#include "host/memory.h"
#include "host/torch_args.h"
#include "host/torch_errors.h"
#include "models/denoising/queries.h"

namespace py = pybind11;
namespace host = tavrel::host;
namespace dn = tavrel::dn;

namespace {

using host::FloatArg;
using host::IntArg;
using host::TensorArg;
using host::tensor_arg;

// With max_instances = 40 and max_groups = 5, a max_gt of 12 gives 40 // 12 = 3 groups, 3 gives 13
// cut to 5, and 100 is first cut to 40 and gives 1. The inner max keeps a max_gt of 0 from
// dividing by zero. Both limits are read from the instance on each call, so changing the
// attributes takes effect at once.
int64_t num_groups_for(py::handle self, py::handle max_gt) {
  int64_t max_instances = host::to_int64(self.attr("max_instances"));
  int64_t max_groups = host::to_int64(self.attr("max_groups"));
  int64_t n_gt = std::min(host::to_int64(max_gt), max_instances);
  return std::min(max_groups, std::max<int64_t>(1, host::floor_div(max_instances, std::max<int64_t>(1, n_gt))));
}

void init(py::object self, IntArg num_classes, IntArg p_max, IntArg d_model, FloatArg label_noise,
          FloatArg point_noise, FloatArg neg_scale, IntArg max_instances, IntArg max_groups) {
  py::module_ nn = py::module_::import("torch.nn");
  nn.attr("Module").attr("__init__")(self);
  py::int_ k = host::to_pyint(num_classes), d = host::to_pyint(d_model);
  self.attr("num_classes") = k;
  self.attr("p_max") = host::to_pyint(p_max);
  self.attr("d_model") = d;
  self.attr("label_noise") = host::to_pyfloat(label_noise);
  self.attr("point_noise") = host::to_pyfloat(point_noise);
  self.attr("neg_scale") = host::to_pyfloat(neg_scale);
  self.attr("max_instances") = host::to_pyint(max_instances);
  self.attr("max_groups") = host::to_pyint(max_groups);
  // The label table is (num_classes + 1) x d_model floats: refused at once when it cannot fit,
  // rather than as the tensor library's allocator text.
  host::require_memory(host::to_double(k + py::int_(1)) * host::to_double(d) * 4.0,
                       "the label embedding of num_classes=" + host::repr(k) + ", d_model=" + host::repr(d));
  self.attr("label_embed") = nn.attr("Embedding")(k + py::int_(1), d);
  self.attr("dn_indicator") = nn.attr("Embedding")(1, d);
}

// targets[key], or a KeyError saying what the key holds: the targets reach here through the
// model's forward, far from the code that built them.
py::object target_entry(py::handle targets, const char* key, const char* holds) {
  if (std::optional<py::object> v = host::item_if_present(targets, py::str(key))) return *v;
  host::raise_key_error(std::string("targets lack '") + key + "', " + holds +
                        ", which the denoising queries read in training");
}

py::object forward(py::object self, py::object targets, IntArg /*batch_size*/, TensorArg pt_content,
                   TensorArg pt_pos) {
  py::object labels_obj = target_entry(targets, "labels", "(B, G) category ids");
  py::object mask_obj = target_entry(targets, "inst_mask", "(B, G) bool, true for real instances");
  py::object points_obj = target_entry(targets, "points", "(B, G, S, 2) vertices");
  py::object npts_obj = target_entry(targets, "n_points", "(B, G) vertex counts of the instances");

  dn::Inputs in;
  in.labels = tensor_arg(labels_obj, "targets['labels']");
  if (in.labels.dim() != 2)
    host::raise_value_error("targets['labels'] must have shape (B, G), got " + host::shape_of(in.labels));
  in.inst_mask = tensor_arg(mask_obj, "targets['inst_mask']").to(at::kBool);
  at::Tensor points = tensor_arg(points_obj, "targets['points']").to(at::kFloat);
  in.n_points = tensor_arg(npts_obj, "targets['n_points']").to(at::kLong);

  dn::Options opt;
  opt.num_classes = host::to_int64(self.attr("num_classes"));
  opt.p_max = host::to_int64(self.attr("p_max"));
  opt.label_noise = host::to_double(self.attr("label_noise"));
  opt.point_noise = host::to_double(self.attr("point_noise"));
  opt.neg_scale = host::to_double(self.attr("neg_scale"));
  opt.max_instances = host::to_int64(self.attr("max_instances"));

  const int64_t S = points.dim() >= 3 ? points.size(2) : -1;
  if (S > opt.p_max)
    host::raise_value_error("targets carry " + std::to_string(S) + " vertex slots but the model has p_max=" +
                            std::to_string(opt.p_max));
  if (S == 0)  // nothing to repeat into the padding slots
    host::raise_value_error("targets carry no vertex slots: points of shape " +
                            host::shape_of(points));
  in.points = dn::pad_slots(points, opt.p_max);

  const int64_t max_gt = dn::max_real_instances(in.inst_mask);
  if (max_gt == 0) return py::none();
  const int64_t n_gt = std::min(max_gt, opt.max_instances);
  const int64_t num_groups = host::to_int64(self.attr("num_groups_for")(max_gt));

  at::Tensor label_embed = tensor_arg(self.attr("label_embed").attr("weight"), "label_embed.weight");
  at::Tensor dn_indicator = tensor_arg(self.attr("dn_indicator").attr("weight"), "dn_indicator.weight");
  dn::Queries q = dn::build(opt, in, n_gt, num_groups, label_embed, dn_indicator,
                            tensor_arg(pt_content, "pt_content"), tensor_arg(pt_pos, "pt_pos"));

  py::dict meta;
  meta["num_groups"] = py::int_(num_groups);
  meta["dn_per_group"] = py::int_(2 * n_gt);
  meta["num_instances"] = py::int_(2 * num_groups * n_gt);
  meta["gt_index"] = q.gt_index;
  meta["is_negative"] = q.is_negative;
  meta["reversed"] = q.reversed;
  meta["noised_labels"] = q.noised_labels;
  return py::make_tuple(q.content, q.pos_static, q.ref, meta);
}

// A torch.device is used directly. Anything else, such as a string, goes through torch.device(),
// whose errors reach the caller; its result is a THPDevice, which the cast relies on.
at::Device device_arg(py::handle device) {
  if (THPDevice_Check(device.ptr())) return reinterpret_cast<THPDevice*>(device.ptr())->device;
  py::object d = py::module_::import("torch").attr("device")(device);
  return reinterpret_cast<THPDevice*>(d.ptr())->device;
}

TensorArg build_dn_attn_mask(IntArg n_match, IntArg n_dn, IntArg groups, IntArg dn_per_group, py::object device) {
  py::int_ g = host::to_pyint(groups), per = host::to_pyint(dn_per_group), total = host::to_pyint(n_dn);
  py::object product = g * per;
  if (!product.equal(total))
    host::raise_value_error("groups * dn_per_group = " + host::to_str(product) + " != n_dn = " + host::to_str(total));
  const double q = host::to_double(host::to_pyint(n_match) + total);
  host::require_memory(q * q + 16.0 * q, "a (Q, Q) mask of Q = n_match + n_dn = " +
                                          host::to_str(host::to_pyint(n_match) + total) + " queries");
  return TensorArg(host::wrap(
      dn::attention_mask(host::to_int64(n_match), host::to_int64(g), host::to_int64(per), device_arg(device))));
}

}  // namespace

TAVREL_MODULE(denoising, m) {
  host::register_torch_error_translation();
  m.doc() = "Contrastive denoising queries for the point-query decoder, and their attention mask.";

  py::object cls = host::make_nn_module_class(m, "DNQueryGenerator");
  cls.attr("__doc__") =
      "Groups of noised positive and negative copies of the target polylines as point queries, for\n"
      "a decoder that learns to undo the noise (positives) or to reject the copy (negatives).";
  host::def_init(cls, &init, py::arg("num_classes"), py::arg("p_max"), py::arg("d_model"),
                 py::arg("label_noise") = 0.2, py::arg("point_noise") = 0.03, py::arg("neg_scale") = 2.0,
                 py::arg("max_instances") = 40, py::arg("max_groups") = 5,
                 "A generator for num_classes categories (K), p_max vertex slots per query (P) and d_model\n"
                 "features (D). A copy's label is replaced by a random category with probability label_noise;\n"
                 "a positive copy's vertices move by up to point_noise (normalised coordinates), a negative\n"
                 "copy's by point_noise to neg_scale * point_noise; each copy's vertex order is reversed with\n"
                 "probability 1/2. At most max_instances instances per image are copied, in at most\n"
                 "max_groups groups.");
  host::def_method(cls, "num_groups_for", [](py::object self, IntArg max_gt) { return num_groups_for(self, max_gt); },
                   py::arg("max_gt"),
                   "The number of groups for a batch whose busiest image has max_gt real instances:\n"
                   "max_instances // min(max_gt, max_instances), at least 1 and at most max_groups.");
  host::def_method(cls, "forward", &forward, py::arg("targets"), py::arg("batch_size"), py::arg("pt_content"),
                   py::arg("pt_pos"),
                   "The denoising queries of one batch, or None when no image has a real instance.\n"
                   "targets: 'labels' (B, G) category ids 1..K, 'inst_mask' (B, G) bool, 'points' (B, G, S, 2)\n"
                   "with 1 <= S <= P slots (padded to P by repeating the last), 'n_points' (B, G).\n"
                   "pt_content (P, D) and pt_pos (P, E): the decoder's per-slot embeddings; batch_size is not\n"
                   "read (B comes from the targets). With n = min(busiest image's instances, max_instances)\n"
                   "and N_dn = 2 * num_groups * n copies (each group n positives, then n negatives), returns\n"
                   "(content (B, N_dn * P, D), pos (B, N_dn * P, E), ref (B, N_dn * P, 2), dn_meta), dn_meta\n"
                   "holding 'num_groups', 'dn_per_group' (2 * n), 'num_instances' (N_dn) and (B, N_dn) tensors\n"
                   "'gt_index' (target slot, -1 for a copy of padding), 'is_negative', 'reversed' and\n"
                   "'noised_labels'.");

  m.def("build_dn_attn_mask", &build_dn_attn_mask, py::arg("n_match"), py::arg("n_dn"), py::arg("groups"),
        py::arg("dn_per_group"), py::arg("device") = "cpu",
        "(Q, Q) bool self-attention mask over Q = n_match + n_dn queries, true = blocked: the n_match\n"
        "matching queries see one another only, and each of the groups blocks of dn_per_group denoising\n"
        "queries that follow sees only its own block. n_dn must be groups * dn_per_group (ValueError\n"
        "otherwise); device is a torch.device or anything torch.device() takes.");
}

// tavrel_morlan.models.denoising: DNQueryGenerator (a torch.nn.Module) and build_dn_attn_mask.
#include <torch/extension.h>

#include "host/host.h"
#include "host/torch_args.h"
#include "host/torch_errors.h"
#include "models/denoising/queries.h"

namespace py = pybind11;
namespace host = tavrel::host;
namespace dn = tavrel::dn;

namespace {

using host::tensor_arg;

int64_t num_groups_for(py::handle self, py::handle max_gt) {
  int64_t max_instances = host::to_int64(self.attr("max_instances"));
  int64_t max_groups = host::to_int64(self.attr("max_groups"));
  int64_t n_gt = std::min(host::to_int64(max_gt), max_instances);
  return std::min(max_groups, std::max<int64_t>(1, host::floor_div(max_instances, std::max<int64_t>(1, n_gt))));
}

void init(py::object self, py::object num_classes, py::object p_max, py::object d_model, py::object label_noise,
          py::object point_noise, py::object neg_scale, py::object max_instances, py::object max_groups) {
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
  self.attr("label_embed") = nn.attr("Embedding")(k + py::int_(1), d);
  self.attr("dn_indicator") = nn.attr("Embedding")(1, d);
}

py::object forward(py::object self, py::object targets, py::object /*batch_size*/, py::object pt_content,
                   py::object pt_pos) {
  py::object labels_obj = host::item(targets, "labels");
  py::object mask_obj = host::item(targets, "inst_mask");
  py::object points_obj = host::item(targets, "points");
  py::object npts_obj = host::item(targets, "n_points");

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

at::Device device_arg(py::handle device) {
  if (THPDevice_Check(device.ptr())) return reinterpret_cast<THPDevice*>(device.ptr())->device;
  py::object d = py::module_::import("torch").attr("device")(device);
  return reinterpret_cast<THPDevice*>(d.ptr())->device;
}

at::Tensor build_dn_attn_mask(py::object n_match, py::object n_dn, py::object groups, py::object dn_per_group,
                              py::object device) {
  py::int_ g = host::to_pyint(groups), per = host::to_pyint(dn_per_group), total = host::to_pyint(n_dn);
  py::object product = g * per;
  if (!product.equal(total))
    host::raise_value_error("groups * dn_per_group = " + host::to_str(product) + " != n_dn = " + host::to_str(total));
  return dn::attention_mask(host::to_int64(n_match), host::to_int64(g), host::to_int64(per), device_arg(device));
}

}  // namespace

TAVREL_MODULE(denoising, m) {
  host::register_torch_error_translation();
  m.doc() = "Contrastive denoising queries for the point-query decoder, and their attention mask.";

  py::object cls = host::make_nn_module_class(m, "DNQueryGenerator");
  cls.attr("__doc__") = "Groups of noised positive and negative copies of the target polylines as point queries.";
  host::def_init(cls, &init, py::arg("num_classes"), py::arg("p_max"), py::arg("d_model"),
                 py::arg("label_noise") = 0.2, py::arg("point_noise") = 0.03, py::arg("neg_scale") = 2.0,
                 py::arg("max_instances") = 40, py::arg("max_groups") = 5);
  host::def_method(cls, "num_groups_for", [](py::object self, py::object max_gt) { return num_groups_for(self, max_gt); },
                   py::arg("max_gt"));
  host::def_method(cls, "forward", &forward, py::arg("targets"), py::arg("batch_size"), py::arg("pt_content"),
                   py::arg("pt_pos"));

  m.def("build_dn_attn_mask", &build_dn_attn_mask, py::arg("n_match"), py::arg("n_dn"), py::arg("groups"),
        py::arg("dn_per_group"), py::arg("device") = "cpu",
        "(Q, Q) bool self-attention mask, true = blocked: matching queries and each denoising group see only themselves.");
}

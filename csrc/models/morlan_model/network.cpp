// MorlanModel's methods that touch tensors: construction of the sub-networks from the model
// section, the level-size cache, the split of decoder outputs per layer, and the forward pass;
// and the decoder's native multi-level sampling for inference on the CPU.
#include "models/morlan_model/network.h"

#include <ATen/Parallel.h>
#include <torch/extension.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/sampling/deformable.h"
#include "host/host.h"
#include "host/torch_args.h"
#include "host/torch_errors.h"
#include "models/morlan_model/config.h"
#include "models/morlan_model/state.h"

namespace tavrel::morlan {
namespace {

using host::floor_div;
using host::IntArg;
using host::TensorArg;
using host::unpack;

// (B, C, H, W) -> (B, H * W, C): position y * W + x.
at::Tensor flat_positions(const at::Tensor& m) { return m.flatten(2).transpose(1, 2); }

// ---- construction ---------------------------------------------------------------------------

// A label-space table as a new tensor that shares no memory with the caller's array.
at::Tensor table_tensor(py::handle value, py::object dtype) {
  // numpy.asarray accepts a list as well as an array and may return the caller's own array;
  // torch.tensor then copies the data, so later edits to the label space do not reach the model.
  py::object arr = py::module_::import("numpy").attr("asarray")(value);
  py::object t = py::module_::import("torch").attr("tensor")(arr, py::arg("dtype") = dtype);
  return host::tensor_arg(t, "label-space table");
}

// Registers both tables as buffers, so they move with the model and are saved in its state dict
// but are not parameters. p is the model's slot count, which init has already checked to be at
// least the label space's p_max.
void register_tables(py::object self, py::handle labelspace, int64_t p) {
  py::module_ torch = py::module_::import("torch");
  at::Tensor n_points = table_tensor(labelspace.attr("n_points_table"), torch.attr("int64"));
  at::Tensor mask = table_tensor(labelspace.attr("valid_slot_mask"), torch.attr("bool"));
  // Must come before the size(1) test below, which needs a second dimension.
  if (mask.dim() != 2)
    host::raise_value_error("labelspace valid_slot_mask must be two-dimensional, got shape " +
                            host::shape_tuple(mask.sizes().vec()));
  // Adds columns of false for the slots the label space does not know. A (3, 20) mask with p = 32
  // gains 12 columns and becomes (3, 32); a mask that already has p columns or more is left as it
  // is.
  if (mask.size(1) < p)
    mask = at::cat({mask, at::zeros({mask.size(0), p - mask.size(1)}, mask.options())}, 1);
  self.attr("register_buffer")("n_points_table", n_points);
  self.attr("register_buffer")("valid_slot_mask", mask);
}

// Builds the sub-networks in dependency order: the backbone's channels size the neck and bound
// num_levels, and d, p_max and the class count are then shared by the queries, decoder and heads.
// Optional parts are set to None when absent, because forward reads each of them and tests for
// None.
void init(py::object self, py::object labelspace, py::object cfg_model) {
  py::module_ nn = py::module_::import("torch.nn");
  // nn.Module must be initialised first: it refuses to assign sub-modules, parameters or buffers
  // before its own registries exist.
  nn.attr("Module").attr("__init__")(self);
  Section s = read_section(cfg_model);
  // A reference into s, so s has to stay alive until the end of the constructor.
  py::dict& cfg = s.cfg;

  self.attr("labelspace") = labelspace;
  self.attr("num_classes") = labelspace.attr("num_classes");
  const int64_t d = host::to_int64(cfg["d_model"]);
  const int64_t nhead = host::to_int64(cfg["nhead"]);
  self.attr("d_model") = py::int_(d);

  py::object ls_p = labelspace.attr("p_max");
  py::object p_cfg = cfg["p_max"];
  // None takes the label space's p_max. A larger value is allowed and leads to padding in
  // register_tables; a smaller one is refused below, since the label space's slots would not fit.
  py::object p_obj = p_cfg.is_none() ? ls_p : py::object(host::to_pyint(p_cfg));
  if (host::compare(p_obj, ls_p, Py_LT))
    host::raise_value_error("model.p_max=" + host::to_str(p_obj) + " is smaller than the labelspace p_max=" +
                            host::to_str(ls_p));
  self.attr("p_max") = p_obj;
  const int64_t p = host::to_int64(p_obj);

  const int64_t n_inst = host::to_int64(cfg["num_instances"]);
  const int64_t levels = host::to_int64(cfg["num_levels"]);
  if (levels < 1)  // the memory would be the whole pyramid or nothing: refuse it here
    host::raise_value_error("num_levels=" + std::to_string(levels) + " must be at least 1");
  const std::string cross = host::to_str(cfg["cross_attn"]);
  const int64_t layers = host::to_int64(cfg["decoder_layers"]);
  self.attr("num_instances") = py::int_(n_inst);
  self.attr("num_levels") = py::int_(levels);
  self.attr("cross_attn") = py::str(cross);
  self.attr("decoder_layers") = py::int_(layers);
  self.attr("heatmap_sigma") = cfg.contains("heatmap_sigma") ? host::to_pyfloat(cfg["heatmap_sigma"]) : py::float_(2.0);
  // Read by forward on each call, so it can be switched on a built model without constructing it
  // again.
  self.attr("export_mode") = py::bool_(false);

  register_tables(self, labelspace, p);

  // The first call fetches the class currently bound, the second constructs it. The same pattern
  // is used for the other sub-networks.
  self.attr("normalizer") = state().normalizer.get()();
  std::string bb_name = host::to_str(cfg["backbone"]);
  bool pretrained = host::truth(cfg["pretrained"]);
  py::object out_indices = py::module_::import("builtins").attr("list")(cfg["out_indices"]);
  bool grad_ckpt = host::truth(cfg["grad_checkpointing"]);
  bool freeze_bn = host::truth(cfg["freeze_bn"]);
  int64_t frozen = host::to_int64(cfg["frozen_stages"]);
  self.attr("backbone") = state().backbone.get()(
      bb_name, py::arg("pretrained") = pretrained, py::arg("out_indices") = out_indices,
      py::arg("grad_checkpointing") = grad_ckpt, py::arg("freeze_bn") = freeze_bn,
      py::arg("frozen_stages") = frozen);

  // The upper bound on num_levels can be checked only now, because the number of levels is known
  // from the built backbone.
  py::object channels = self.attr("backbone").attr("channels");
  const int64_t n_backbone = static_cast<int64_t>(py::len(channels));
  if (n_backbone < levels)
    host::raise_value_error("num_levels=" + std::to_string(levels) + " exceeds the " + std::to_string(n_backbone) +
                            " backbone levels");

  // The neck yields one map per backbone level, not just num_levels. With 4 backbone levels and
  // num_levels = 3, forward attends to the last three maps while the heatmap head still gets the
  // first.
  self.attr("neck") = state().neck.get()(channels, d, py::arg("num_outs") = n_backbone);
  self.attr("pos2d") = state().position.get()(py::arg("num_pos_feats") = floor_div(d, 2), py::arg("normalize") = true);

  // Zero or a negative count means no encoder, and forward then leaves the last map as the neck
  // made it.
  const int64_t coarse_layers = host::to_int64(cfg["coarse_self_attn_layers"]);
  if (coarse_layers > 0) {
    int64_t ffn = host::to_int64(cfg["dim_feedforward"]);
    double dropout = host::to_double(cfg["dropout"]);
    self.attr("coarse_encoder") = state().coarse.get()(coarse_layers, d, nhead, ffn, dropout);
  } else {
    self.attr("coarse_encoder") = py::none();
  }

  // One learned vector of width d per memory level, created only for "dense". With another
  // cross_attn value it is None, and forward then passes the decoder no memory_pos.
  if (cross == "dense") {
    py::object param = nn.attr("Parameter")(at::zeros({levels, d}));
    {
      // The parameter is a leaf that requires gradients, and autograd rejects an in-place fill of
      // such a tensor unless gradient recording is off. The inner block ends the guard right after
      // the fill.
      at::NoGradGuard no_grad;
      host::tensor_arg(param, "level_embed").normal_();
    }
    self.attr("level_embed") = param;
  } else {
    self.attr("level_embed") = py::none();
  }

  self.attr("query_embed") = state().query_embed.get()(n_inst, p_obj, d);
  int64_t d_ffn = host::to_int64(cfg["dim_feedforward"]);
  double dropout = host::to_double(cfg["dropout"]);
  int64_t n_points = host::to_int64(cfg["deformable_points"]);
  bool refine = host::truth(cfg["iterative_refine"]);
  self.attr("decoder") = state().decoder.get()(
      py::arg("num_layers") = layers, py::arg("d_model") = d, py::arg("n_heads") = nhead, py::arg("d_ffn") = d_ffn,
      py::arg("dropout") = dropout, py::arg("n_levels") = levels, py::arg("n_points") = n_points,
      py::arg("cross_attn") = cross, py::arg("iterative_refine") = refine);

  py::object k = self.attr("num_classes");
  py::list heads;
  // Each layer gets its own head with separate weights. _split_outputs picks the head by layer
  // index, so the list must stay as long as the decoder's output lists.
  for (int64_t l = 0; l < layers; ++l) heads.append(state().class_head.get()(d, k, p_obj));
  self.attr("class_heads") = nn.attr("ModuleList")(heads);

  if (host::truth(cfg["aux_heatmap"]))
    self.attr("heatmap_head") = state().heatmap_head.get()(d, 128, k);
  else
    self.attr("heatmap_head") = py::none();

  // Set even when denoising is disabled, since forward reads the attribute in training. The noise
  // settings below are converted only when the section is enabled.
  self.attr("dn") = py::none();
  py::dict& dn = s.dn;
  if (host::truth(dn_value(dn, "enabled", py::bool_(false)))) {
    double label_noise = host::to_double(dn_value(dn, "label_noise", py::float_(0.2)));
    double point_noise = host::to_double(dn_value(dn, "point_noise", py::float_(0.03)));
    double neg_scale = host::to_double(dn_value(dn, "neg_scale", py::float_(2.0)));
    int64_t max_instances = host::to_int64(dn_value(dn, "max_instances", py::int_(40)));
    int64_t max_groups = host::to_int64(dn_value(dn, "max_groups", py::int_(5)));
    self.attr("dn") = state().dn_generator.get()(
        k, p_obj, d, py::arg("label_noise") = label_noise, py::arg("point_noise") = point_noise,
        py::arg("neg_scale") = neg_scale, py::arg("max_instances") = max_instances,
        py::arg("max_groups") = max_groups);
  }
  // None marks an empty cache; _level_wh reads this attribute before it ever writes it.
  self.attr("_level_cache") = py::none();
}

// ---- queries on a built model ---------------------------------------------------------------

py::object num_queries(py::object self) {
  // Computed from the attributes at each read: 100 instances with p_max 20 give 2000.
  py::object n = self.attr("num_instances"), p = self.attr("p_max");
  return n * p;
}

// parameters() yields a shared parameter once, so tied weights are not counted twice, and buffers
// such as the label-space tables are not counted.
py::int_ num_params(py::object self, py::object trainable_only) {
  const bool only = host::truth(trainable_only);
  int64_t total = 0;
  for (py::handle p : self.attr("parameters")()) {
    const at::Tensor& t = host::tensor_arg(p, "parameter");
    if (!only || t.requires_grad()) total += t.numel();
  }
  return py::int_(total);
}

// ---- forward pass ---------------------------------------------------------------------------

TensorArg level_wh(py::object self, py::object shapes, TensorArg ref) {
  py::tuple key = host::to_tuple(shapes);
  const at::Device device = host::tensor_arg(ref, "ref").device();
  py::object cache = self.attr("_level_cache");
  bool fresh = !cache.is_none();
  if (fresh) {
    // The cache is a plain tuple, not a buffer, so moving the model leaves its tensor behind.
    // Equal shapes are therefore not enough; the device has to match as well.
    fresh = host::compare(cache[py::int_(0)], key) &&
            host::tensor_arg(cache[py::int_(1)], "level-size cache").device() == device;
  }
  if (!fresh) {
    const int64_t m = static_cast<int64_t>(key.size());
    std::vector<float> rows;
    rows.reserve(2 * m);
    for (py::handle pair : key) {
      // Swaps the order: a level given as (H, W) = (64, 128) is stored as the row (128, 64),
      // matching points in (x, y).
      rows.push_back(static_cast<float>(host::to_double(pair[py::int_(1)])));
      rows.push_back(static_cast<float>(host::to_double(pair[py::int_(0)])));
    }
    // from_blob only borrows the memory of rows, which dies at the end of this block. The clone
    // gives the tensor its own storage; to(device) alone would return the borrowed tensor
    // unchanged when the target is the CPU.
    at::Tensor wh = at::from_blob(rows.data(), {m, 2}, at::kFloat).clone().to(device);
    self.attr("_level_cache") = py::make_tuple(key, wh);
  }
  return TensorArg(host::wrap(host::tensor_arg(self.attr("_level_cache")[py::int_(1)], "level-size cache")));
}

// (B, n * P, 2) points as (B, n, P, 2) float32: a view where the strides allow, else a copy.
at::Tensor instance_points(const at::Tensor& pts, int64_t b, int64_t n, int64_t p) {
  at::Tensor f = pts.to(at::kFloat);
  try {
    // Both calls need b * n * p * 2 elements. If a range is not a whole number of instances, say
    // 45 queries with p = 20 and so n = 2, the view throws and the reshape then throws too, so the
    // error still reaches the caller.
    return f.view({b, n, p, 2});
  } catch (const c10::Error&) {
    return f.reshape({b, n, p, 2});
  }
}

// start and stop count vertex queries, not instances: 0 to 2000 with p_max 20 gives n = 100.
// forward calls this once for the matching queries and once more for denoising queries, so both go
// through the same class heads.
py::list split_outputs(py::object self, py::object hs_list, py::object pts_list, IntArg start_obj, IntArg stop_obj) {
  const int64_t start = host::to_int64(start_obj), stop = host::to_int64(stop_obj);
  const int64_t p = host::to_int64(self.attr("p_max"));
  const int64_t n = floor_div(stop - start, p);
  py::object heads = self.attr("class_heads");
  py::object zip = py::module_::import("builtins").attr("zip");
  py::list outs;
  // strict makes zip raise if the decoder returned different numbers of feature and point tensors,
  // instead of silently dropping layers.
  for (py::handle pair : zip(hs_list, pts_list, py::arg("strict") = true)) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(pair);
    at::Tensor h = host::tensor_arg(t[0], "decoder features").slice(1, start, stop);
    at::Tensor pts = host::tensor_arg(t[1], "decoder points").slice(1, start, stop);
    const int64_t b = h.size(0);
    // outs grows by one at the end of each pass, so its length is the index of the current layer
    // and selects that layer's head.
    py::object logits = heads[py::int_(py::len(outs))](h);
    py::dict layer;
    layer["pred_logits"] = logits;
    layer["pred_points"] = instance_points(pts, b, n, p);
    outs.append(layer);
  }
  return outs;
}

py::object last_of(py::handle list) { return list[py::int_(-1)]; }
// Makes a new list; with a single decoder layer it is empty.
py::object all_but_last(py::handle list) { return py::list(list[py::slice(std::nullopt, -1, std::nullopt)]); }

// Turns images into pyramid maps, flattens the chosen maps into one memory sequence, runs matching
// and optional denoising queries through the decoder together, then separates the two by position
// along the query dimension.
py::dict forward(py::object self, TensorArg images, py::object targets) {
  const int64_t b = host::tensor_arg(images, "images").size(0);
  py::object fpn = self.attr("neck")(self.attr("backbone")(self.attr("normalizer")(images)));

  const int64_t levels = host::to_int64(self.attr("num_levels"));
  // Keeps the last num_levels maps: with 4 maps and num_levels = 3, indices 1 to 3. The slice is a
  // separate list, so replacing its last entry below does not alter fpn, which the heatmap head
  // reads later.
  py::list mem_maps(fpn[py::slice(-levels, std::nullopt, std::nullopt)]);
  py::object pos2d = self.attr("pos2d");
  py::object coarse = self.attr("coarse_encoder");
  const Py_ssize_t n_mem = static_cast<Py_ssize_t>(mem_maps.size());
  if (!coarse.is_none() && n_mem > 0) {
    py::object m = mem_maps[n_mem - 1];
    mem_maps[n_mem - 1] = coarse(m, pos2d(m));
  }

  py::list shapes;
  std::vector<at::Tensor> flat;
  std::vector<at::Tensor> maps;
  // shapes, flat and maps are filled in the same level order, which the decoder needs to locate a
  // level in the memory. Levels of (64, 128), (32, 64) and (16, 32) occupy 8192, 2048 and 512
  // positions, so the second starts at 8192.
  for (py::handle m : mem_maps) {
    at::Tensor t = host::tensor_arg(m, "pyramid map");
    maps.push_back(t);
    shapes.append(py::make_tuple(t.size(-2), t.size(-1)));
    flat.push_back(flat_positions(t));
  }
  at::Tensor memory = at::cat(flat, 1);

  py::object memory_pos = py::none();
  py::object level_embed = self.attr("level_embed");
  if (!level_embed.is_none()) {
    at::Tensor emb = host::tensor_arg(level_embed, "level_embed");
    std::vector<at::Tensor> parts;
    // Flattened and joined exactly like the memory, so entry i of memory_pos belongs to entry i of
    // memory. Row l of the embedding is broadcast over all positions of level l.
    for (size_t l = 0; l < maps.size(); ++l)
      parts.push_back(flat_positions(host::tensor_arg(pos2d(py::cast(maps[l])), "positional map")) +
                      emb.select(0, static_cast<int64_t>(l)).view({1, 1, -1}));
    memory_pos = py::cast(at::cat(parts, 1));
  }

  std::vector<py::object> q = unpack(self.attr("query_embed")(b), 3);
  py::object content = q[0], pos_static = q[1], ref = q[2];
  py::object wh = self.attr("_level_wh")(shapes, ref);

  // Taken before denoising queries are appended. It is the boundary for the rest of the pass:
  // indices below it are matching queries, those from it on are denoising ones.
  const int64_t n_match = host::tensor_arg(content, "query content").size(1);
  py::object attn_mask = py::none();
  const bool export_mode = host::truth(self.attr("export_mode"));
  py::object dn = py::none();
  if (host::truth(self.attr("training")) && !targets.is_none()) dn = self.attr("dn");
  // A null handle, not None, until the generator returns something. The test near the end checks
  // the handle itself, so starting from py::none() would make it pass without any denoising
  // queries.
  py::object dn_meta;
  int64_t n_dn = 0;
  if (!dn.is_none() && !export_mode) {
    py::object qe = self.attr("query_embed");
    py::object r = dn(targets, b, qe.attr("pt_content").attr("weight"), qe.attr("pt_pos").attr("weight"));
    // The generator may return None for a batch; the pass then continues as if denoising were off.
    if (!r.is_none()) {
      std::vector<py::object> d = unpack(r, 4);
      at::Tensor c = host::tensor_arg(content, "query content"), ps = host::tensor_arg(pos_static, "query positions");
      at::Tensor dc = host::tensor_arg(d[0], "denoising content");
      // The denoising part is cast to the matching queries' type, so joining cannot promote them
      // to another one. Reference points are instead brought to float32 on both sides.
      at::Tensor joined = at::cat({c, dc.to(c.scalar_type())}, 1);
      content = py::cast(joined);
      pos_static = py::cast(at::cat({ps, host::tensor_arg(d[1], "denoising positions").to(ps.scalar_type())}, 1));
      ref = py::cast(at::cat({host::tensor_arg(ref, "ref").to(at::kFloat), host::tensor_arg(d[2], "denoising ref").to(at::kFloat)}, 1));
      n_dn = dc.size(1);
      dn_meta = d[3];
      py::object dn_per_group = dn_meta[py::str("dn_per_group")];
      py::object p_max = self.attr("p_max");
      // Scales the count per group by p_max to get vertex queries, the unit n_match and n_dn use:
      // 10 per group with p_max 20 gives 200.
      py::object per_group = dn_per_group * p_max;
      attn_mask = state().dn_mask.get()(n_match, n_dn, dn_meta[py::str("num_groups")], per_group,
                                         py::arg("device") = content.attr("device"));
    }
  }

  std::vector<py::object> dec = unpack(self.attr("decoder")(content, pos_static, ref, memory, shapes, wh,
                                                             py::arg("memory_pos") = memory_pos,
                                                             py::arg("attn_mask") = attn_mask),
                                       2);
  py::object split = self.attr("_split_outputs");
  // Stops at n_match, so the main predictions keep the same shape whether or not denoising queries
  // were added.
  py::object main = split(dec[0], dec[1], 0, n_match);

  py::dict out;
  py::object final_layer = last_of(main);
  out["pred_logits"] = final_layer[py::str("pred_logits")];
  out["pred_points"] = final_layer[py::str("pred_points")];
  out["aux_outputs"] = export_mode ? py::list() : all_but_last(main);
  py::object hm_head = self.attr("heatmap_head");
  // The key is missing, not None, without a head or in export mode, so readers must test for it.
  // dn_outputs, by contrast, is always present.
  if (!hm_head.is_none() && !export_mode) out["heatmap_logits"] = hm_head(fpn[py::int_(0)]);
  out["dn_outputs"] = py::none();
  if (dn_meta) {
    // With n_match = 2000 and n_dn = 400 this takes queries 2000 to 2400, the part appended after
    // the matching queries.
    py::object dn_out = split(dec[0], dec[1], n_match, n_match + n_dn);
    py::object dn_final = last_of(dn_out);
    py::dict dn_dict;
    dn_dict["pred_logits"] = dn_final[py::str("pred_logits")];
    dn_dict["pred_points"] = dn_final[py::str("pred_points")];
    dn_dict["aux_outputs"] = all_but_last(dn_out);
    dn_dict["dn_meta"] = dn_meta;
    out["dn_outputs"] = dn_dict;
  }
  return out;
}

// ---- deformable sampling ----------------------------------------------------------------------

void require_cpu_float(const at::Tensor& t, const char* what) {
  if (t.device().type() != at::kCPU || t.scalar_type() != at::kFloat)
    host::raise_value_error(std::string(what) + " must be a float32 CPU tensor, got " +
                            std::string(c10::toString(t.scalar_type())) + " on " + t.device().str());
}

void require_shape(const at::Tensor& t, const char* what, const std::vector<int64_t>& want) {
  if (t.sizes().vec() != want)
    host::raise_value_error(std::string(what) + " must have shape " + host::shape_tuple(want) + ", got " +
                            host::shape_of(t));
}

// value (B, S, H * D), shapes L (H_l, W_l) pairs summing to S, grid (B, Q, H, L, K, 2), weight
// (B, Q, H, L, K) -> (B, Q, H * D). The rows are shared out over torch's own threads; grid
// sampling's kernel splits over B * H only, which leaves a decoder's few dozen rows on one.
TensorArg deformable_sample(TensorArg value_arg, py::object shapes, TensorArg grid_arg, TensorArg weight_arg) {
  at::Tensor value = host::tensor_arg(value_arg, "value");
  at::Tensor grid = host::tensor_arg(grid_arg, "grid");
  at::Tensor weight = host::tensor_arg(weight_arg, "weight");
  require_cpu_float(value, "value");
  require_cpu_float(grid, "grid");
  require_cpu_float(weight, "weight");
  if (value.dim() != 3 || grid.dim() != 6)
    host::raise_value_error("value must be (B, S, C) and grid (B, Q, H, L, K, 2), got " + host::shape_of(value) +
                            " and " + host::shape_of(grid));
  tavrel::sampling::Problem p;
  p.batch = grid.size(0);
  p.queries = grid.size(1);
  p.heads = grid.size(2);
  p.points = grid.size(4);
  p.positions = value.size(1);
  int64_t total = 0;
  for (py::handle item : shapes) {
    auto [h, w] = host::unpack_pair(item);
    tavrel::sampling::Level lv{host::to_int64(h), host::to_int64(w), total};
    if (lv.height > (int64_t{1} << 30) || lv.width > (int64_t{1} << 30))
      host::raise_value_error("level sizes must be below 2**30");
    if (lv.height < 1 || lv.width < 1) host::raise_value_error("level sizes must be positive");
    total += lv.height * lv.width;
    p.levels.push_back(lv);
  }
  const int64_t nl = static_cast<int64_t>(p.levels.size());
  if (p.heads < 1 || value.size(2) % p.heads)
    host::raise_value_error("value channels " + std::to_string(value.size(2)) + " are not divisible by " +
                            std::to_string(p.heads) + " heads");
  p.dim = value.size(2) / p.heads;
  require_shape(value, "value", {p.batch, total, p.heads * p.dim});
  require_shape(grid, "grid", {p.batch, p.queries, p.heads, nl, p.points, 2});
  require_shape(weight, "weight", {p.batch, p.queries, p.heads, nl, p.points});
  value = value.contiguous();
  grid = grid.contiguous();
  weight = weight.contiguous();
  at::Tensor out = at::empty({p.batch, p.queries, p.heads * p.dim}, value.options());
  p.value = value.data_ptr<float>();
  p.grid = grid.data_ptr<float>();
  p.weight = weight.data_ptr<float>();
  p.out = out.data_ptr<float>();
  const int64_t row_cost = std::max<int64_t>(1, nl * p.points * p.dim);
  {
    py::gil_scoped_release nogil;
    at::parallel_for(0, p.rows(), std::max<int64_t>(1, 32768 / row_cost),
                     [&](int64_t begin, int64_t end) { tavrel::sampling::sample_rows(p, begin, end); });
  }
  return TensorArg(host::wrap(out));
}

}  // namespace

void define_network_methods(py::object cls) {
  host::register_torch_error_translation();
  host::def_init(cls, &init, py::arg("labelspace"), py::arg("cfg_model"),
                 "The network for a label space (num_classes K, p_max, n_points_table, valid_slot_mask) and a\n"
                 "'model' configuration section: every key of MODEL_KEYS ('name' and 'heatmap_sigma' may be\n"
                 "left out) and a 'denoising' section of DN_KEYS. p_max None takes the label space's; a\n"
                 "larger one pads the slot mask. ValueError for an unknown or missing key, a p_max below the\n"
                 "label space's, or num_levels outside 1 .. the backbone's levels.");
  host::def_property(cls, "num_queries", &num_queries,
                     "num_instances * p_max: the vertex queries the decoder runs, denoising queries aside.");
  host::def_method(cls, "num_params", &num_params, py::arg("trainable_only") = false,
                   "The number of parameter elements; with trainable_only, of those that require gradients.");
  host::def_method(cls, "_level_wh", &level_wh, py::arg("shapes"), py::arg("ref"),
                   "(L, 2) float32 (width, height) of the memory levels given as (H, W) pairs, on ref's\n"
                   "device; kept in _level_cache while shapes and device stay the same.");
  host::def_method(cls, "_split_outputs", &split_outputs, py::arg("hs_list"), py::arg("pts_list"), py::arg("start"),
                   py::arg("stop"),
                   "One dict per decoder layer for the queries start:stop (n whole instances of P slots):\n"
                   "'pred_logits' (B, n, K) from that layer's class head and 'pred_points' (B, n, P, 2)\n"
                   "float32, from the layers' (B, Q, D) features hs_list and (B, Q, 2) points pts_list.");
  host::def_method(cls, "forward", &forward, py::arg("images"), py::arg("targets") = py::none(),
                   "Detections for images (B, 3, H, W), RGB in [0, 1]. Returns a dict: the last decoder\n"
                   "layer's 'pred_logits' (B, N, K) and 'pred_points' (B, N, P, 2) float32 in normalised\n"
                   "(x, y), N = num_instances; 'aux_outputs', the same per earlier layer ([] in export mode);\n"
                   "'heatmap_logits' (B, K, h, w) at the finest pyramid level when the model has a heatmap\n"
                   "head (not in export mode); and 'dn_outputs': None, or in training with denoising enabled\n"
                   "and targets given (the criterion's target dict, which must then hold 'labels', 'inst_mask',\n"
                   "'points' and 'n_points' (B, G) vertex counts), the denoising queries' 'pred_logits',\n"
                   "'pred_points', 'aux_outputs' and 'dn_meta'.");
}

void define_sampling(py::module_ m) {
  m.def("_deformable_sample", &deformable_sample, py::arg("value"), py::arg("shapes"),
                     py::arg("grid"), py::arg("weight"),
                     "Multi-level deformable sampling without autograd: value (B, S, H * D) float32 on the CPU,\n"
                     "the levels' (H_l, W_l) sizes summing to S, grid (B, Q, H, L, K, 2) locations (x, y) in\n"
                     "[-1, 1] (pixel centres unaligned to the corners, zeros off the map) and weight\n"
                     "(B, Q, H, L, K). Returns (B, Q, H * D): per row, the weight-summed bilinear samples.");
}

}  // namespace tavrel::morlan

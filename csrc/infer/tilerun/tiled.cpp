// Tiled prediction: chips a batch at a time, per-chip records flagged and shifted into image
// pixels as fragments, one stitch, results clipped to the image; and preds_to_lines.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/tilerun/pixels.h"
#include "infer/tilerun/blas_threads.h"
#include "infer/tilerun/checks.h"
#include "infer/tilerun/ops.h"
#include "infer/tilerun/settings.h"
#include "infer/tilerun/state.h"
#include "infer/tilerun/torch.h"

namespace tavrel::tilerun {
namespace {

// Fragments of one batch: origins and the post-processor's lists paired strictly, in order.
void add_fragments(const TileOps& ops, py::list& fragments, py::handle origins, py::handle lists, py::handle source,
                   py::handle chip, py::handle eps, int64_t first_chip) {
  // Both sides are turned into lists first so that their lengths can be compared before a single
  // fragment is added; otherwise a mismatch would show up halfway through. The messages are those
  // of Python's zip(strict=True).
  py::list chips = host::to_list(origins);
  py::list results = host::to_list(lists);
  if (results.size() < chips.size()) host::raise_value_error("zip() argument 2 is shorter than argument 1");
  if (results.size() > chips.size()) host::raise_value_error("zip() argument 2 is longer than argument 1");
  py::object width = source.attr("width"), height = source.attr("height");
  for (size_t i = 0; i < chips.size(); ++i) {
    py::object origin = chips[i];
    py::object x0 = origin[py::int_(0)], y0 = origin[py::int_(1)];
    for (py::handle rec : results[i]) {
      host::Points local;
      host::polyline_view(host::item(rec, "points"), local);
      // Cut flags are worked out from the points in chip pixels, with the origin passed beside
      // them, so this call takes local and not the shifted points made on the next line.
      py::object flags = ops.cut_flags(local, x0, y0, chip, width, height, eps);
      py::object points = ops.shifted(local, x0, y0);
      py::object category_id = host::to_pyint(host::item(rec, "category_id"));
      py::object score = host::to_pyfloat(host::item(rec, "score"));
      // The chip number counts over the whole grid and not within the batch: for a batch that
      // starts at chip 8, the chip at i = 2 is number 10.
      fragments.append(ops.fragment(points, category_id, score, flags, first_chip + static_cast<int64_t>(i)));
    }
  }
}

// Stitched records with their points as new float64 arrays clipped to [0, W] x [0, H]; records
// left with fewer than two vertices go.
py::list clipped(py::handle stitched, py::handle source) {
  const double w = host::to_double(source.attr("width")), h = host::to_double(source.attr("height"));
  py::list out;
  for (py::handle r : stitched) {
    host::Points pts = host::as_points(host::item(r, "points"));  // always a new array
    // Works in place through the raw pointer, so the array keeps its length, and the test below
    // sees the vertex count that the record came with.
    tiles::clip_points(pts.mutable_data(), static_cast<size_t>(pts.shape(0)), w, h);
    if (pts.shape(0) < 2) continue;
    // The stitcher's own record is updated and passed on, so its other keys reach the caller
    // unchanged. Records skipped above keep their old points.
    r[py::str("points")] = pts;
    out.append(r);
  }
  return out;
}

// True for an integer-like (an int, a bool, a NumPy integer) below 1. Zero is a step that `range`
// refuses; a negative step would make no batch and report an image without lines as success.
bool is_not_positive_index(py::handle v) {
  std::optional<py::int_> index = host::index_if_integer(v);
  return index && host::compare(*index, py::int_(0), Py_LE);
}

py::list predict_tiled(py::object source, py::object model_fn, py::object labelspace, host::IntArg chip,
                       host::IntArg overlap, py::object eval_cfg, py::object device, py::object amp,
                       host::IntArg batch_size, py::object stitch_params, host::IntArg pad_value,
                       py::object progress) {
  GradOff no_grad;
  BlasHeldToOne blas_one_thread;
  py::object postprocess = bind_postprocess();
  check_source(source);
  check_device(device);
  TileOps ops;
  py::object params = host::truth(stitch_params) ? stitch_params : ops.stitch_params();
  py::object grid = ops.make_grid(source.attr("width"), source.attr("height"), chip, overlap);
  py::int_ n(host::length(grid));
  const int64_t side = host::to_int64(chip);  // make_grid took it as a positive integer
  if (is_not_positive_index(batch_size))
    host::raise_value_error("batch_size must be a positive number of chips, got " + host::repr(batch_size));
  py::object eps = params.attr("edge_eps");
  py::object chip_wh = py::make_tuple(chip, chip);
  py::list fragments;
  for (py::handle start : state().range(0, n, batch_size)) {
    py::object stop = start + batch_size;
    py::object origins = grid[py::slice(start, stop, py::none())];
    py::object batch;
    {
      py::list windows;
      for (py::handle o : origins) {
        py::object x0 = o[py::int_(0)], y0 = o[py::int_(1)];
        auto call = [&] {
          return "source.window(" + host::repr(x0) + ", " + host::repr(y0) + ", " + host::repr(chip) + ", " +
                 host::repr(chip) + ", " + host::repr(pad_value) + ")";
        };
        windows.append(checked_pixels(source.attr("window")(x0, y0, chip, chip, pad_value), call, side, side));
      }
      batch = ops.to_tensor(windows, device);
    }
    py::object outputs = ops.run(model_fn, batch, device, amp);
    batch = py::none();
    PostSettings s = read_post_settings(eval_cfg);
    py::object lists = call_postprocess(postprocess, outputs, labelspace, chip_wh, py::none(), s, false);
    outputs = py::none();
    add_fragments(ops, fragments, origins, lists, source, chip, eps, host::to_int64(start));
    if (!progress.is_none()) {
      py::object done = host::compare(stop, n, Py_LT) ? stop : py::object(n);
      progress(done, n);
    }
  }
  py::object stitched = ops.stitch(fragments, params, labelspace, read_straighten(eval_cfg));
  fragments = py::list();
  return clipped(stitched, source);
}

py::list preds_to_lines(py::object preds) {
  TileOps ops;
  py::list out;
  for (py::handle p : preds) {
    py::object points = host::item(p, "points");
    py::object category_id = host::to_pyint(host::item(p, "category_id"));
    py::str score_key("score"), cut_key("cut_ends");
    // Presence is tested apart from the value, so the default stands in for a missing key alone; a
    // score that is present but None goes to the float conversion.
    py::object score =
        host::contains(p, score_key) ? py::object(host::to_pyfloat(p[score_key])) : py::object(py::float_(1.0));
    py::object cut_ends =
        host::contains(p, cut_key) ? py::object(host::to_tuple(p[cut_key])) : py::make_tuple(false, false);
    // points goes through without a copy or conversion here, so whether the line shares the
    // record's array is up to LineInst.
    out.append(ops.line_inst(points, category_id, score, cut_ends));
  }
  return out;
}

}  // namespace

void add_tiled(py::module_ m) {
  m.def("predict_tiled", &predict_tiled, py::arg("source"), py::arg("model_fn"), py::arg("labelspace"),
        py::arg("chip"), py::arg("overlap"), py::arg("eval_cfg"), py::arg("device"), py::arg("amp") = "bf16",
        py::arg("batch_size") = 8, py::arg("stitch_params") = py::none(), py::arg("pad_value") = 114,
        py::arg("progress") = py::none(),
        "Sliding-window predictions over the whole of source (an ImageSource), stitched across chips,\n"
        "in image pixels.\n\n"
        "Chips of chip x chip pixels lie where make_grid puts them (neighbours sharing at least overlap\n"
        "pixels, row-major); their windows (pad_value past the image's edge) run through model_fn\n"
        "batch_size at a time as (B, 3, chip, chip) float32 tensors in [0, 1] on device, without\n"
        "gradients (under CUDA autocast for amp \"bf16\" or \"fp16\" on a CUDA device), and the\n"
        "post-processor keeps what eval_cfg's \"score_thresh\", \"max_det\" and \"nms_chamfer_px\"\n"
        "allow. Each chip's records become Fragments in image pixels with their cut ends flagged, and\n"
        "are stitched once with stitch_params (StitchParams() when not given) and eval_cfg's\n"
        "\"straighten_2pt\" (True). progress(done, total), when given, is called after every batch with\n"
        "the chips done so far and the grid's size. Returns the stitched records, {\"category_id\",\n"
        "\"score\", \"points\": (N, 2) float64 clipped to [0, width] x [0, height], \"cut_ends\"}; a\n"
        "record left with fewer than two vertices is dropped.\n\n"
        "source must be an ImageSource and device a torch.device (TypeError otherwise); every window\n"
        "must be a (chip, chip, 3) uint8 array (TypeError or ValueError naming the call otherwise);\n"
        "batch_size must be a positive integer (ValueError). While the call runs, the BLAS's own\n"
        "thread pool is held to one thread so that torch's threads (torch.set_num_threads) do the\n"
        "parallel work; the caller's BLAS setting is restored when it returns or raises.");
  m.def("preds_to_lines", &preds_to_lines, py::arg("preds"),
        "One LineInst per prediction record of preds, in order: its \"points\" as they are,\n"
        "int(\"category_id\"), float(\"score\") (1.0 when absent) and tuple(\"cut_ends\") ((False, False)\n"
        "when absent).");
}

}  // namespace tavrel::tilerun

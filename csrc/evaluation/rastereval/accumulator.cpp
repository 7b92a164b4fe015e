// PixelPRF: options, the counts table and the per-image accumulation.
#include "evaluation/rastereval/accumulator.h"

#include <cmath>

#include "evaluation/rastereval/ops.h"
#include "evaluation/rastereval/state.h"
#include "host/interrupt.h"
#include "host/undo.h"

namespace tavrel::evaluation::rastereval {

namespace {

// Builds a new list on each call, because add_counts changes these lists in place: two buckets
// sharing one list would add into each other.
py::list zeros4() {
  py::list out;
  for (int k = 0; k < 4; ++k) out.append(py::int_(0));
  return out;
}

// score_thresh is a plain attribute a caller may reassign: checked where it is read.
void check_score_thresh(py::handle thresh) {
  if (PyFloat_Check(thresh.ptr())) host::refuse_nan(PyFloat_AS_DOUBLE(thresh.ptr()), "score_thresh");
}

void construct(py::object self, host::FloatArg tol_px, host::FloatArg score_thresh, host::IntArg downsample,
               py::object per_class, py::object class_names) {
  self.attr("tol_px") = host::to_pyfloat(tol_px);
  py::float_ thresh = host::to_pyfloat(score_thresh);
  check_score_thresh(thresh);
  self.attr("score_thresh") = thresh;
  py::int_ ds = host::to_pyint(downsample);
  self.attr("downsample") = host::compare(ds, 1, Py_GT) ? ds : py::int_(1);
  self.attr("per_class") = py::bool_(host::truth(per_class));
  py::dict names;
  if (!class_names.is_none()) {
    py::object mapping = py::module_::import("collections.abc").attr("Mapping");
    if (!py::isinstance(class_names, mapping))
      host::raise_type_error("class_names must be a dictionary or None, got " + host::repr(class_names));
    names = py::module_::import("builtins").attr("dict")(class_names);  // the instance's own copy
  }
  self.attr("class_names") = names;
  self.attr("reset")();
}

// Installs a new dict with new lists, so a counts table taken out earlier keeps its values. A
// class id equal to kAll falls on the same key and shares that bucket.
void reset(py::object self) {
  py::dict counts;
  counts[py::int_(kAll)] = zeros4();
  for (py::handle key : py::iter(self.attr("class_names"))) counts[host::to_pyint(key)] = zeros4();
  self.attr("counts") = counts;
  self.attr("n_images") = py::int_(0);
}

py::object radius(py::object self) {
  py::object tol = self.attr("tol_px");
  py::object ds = self.attr("downsample");
  return py::module_::import("builtins").attr("round")(tol / ds);
}

// The slot order is fixed as ph, pt, gh, gt. The sums are Python integers, so totals over many
// images can't overflow.
void add_counts(py::handle list, const Counts& n) {
  py::object c = py::reinterpret_borrow<py::object>(list);
  const int64_t v[4] = {n.ph, n.pt, n.gh, n.gt};
  for (int k = 0; k < 4; ++k) c[py::int_(k)] = py::object(c[py::int_(k)]) + py::int_(v[k]);
}

// The counts are complete before the table is touched, so a line that fails to convert or draw
// leaves this bucket as it was.
void accumulate(const RasterOps& ops, py::object self, py::object bucket, py::object pred_lines,
                py::object gt_lines, py::object crowd_lines, py::object size_wh) {
  RasterOps::Bucket b = ops.count(self, bucket, pred_lines, gt_lines, crowd_lines, size_wh);
  add_counts(b.counts, b.add);
}

// Keeps counts[bucket] and its four items, which adding one bucket changes.
void keep_bucket(host::UndoLog& log, py::handle counts, py::handle bucket) {
  log.keep_item(counts, bucket);
  if (!PyDict_CheckExact(counts.ptr())) return;
  PyObject* list = PyDict_GetItemWithError(counts.ptr(), bucket.ptr());
  if (!list && PyErr_Occurred()) throw py::error_already_set();
  if (!list) return;
  for (int k = 0; k < 4; ++k) log.keep_item(list, py::int_(k));
}

void add(py::object self, py::object preds, py::object gts, py::object size_wh) {
  host::SignalWatch watch;
  const State& b = state();
  RasterOps ops;
  py::object thresh = self.attr("score_thresh");
  check_score_thresh(thresh);
  std::vector<py::object> P, G;
  interrupt::loop();
  for (py::handle x : py::iter(preds)) {
    py::object p = ops.as_pred(x);
    if (host::compare(p.attr("score"), thresh, Py_GE)) P.push_back(p);
    interrupt::tick();
  }
  interrupt::loop();
  for (py::handle x : py::iter(gts)) {
    G.push_back(ops.as_gt(x));
    interrupt::tick();
  }
  // Other errors leave what was done before them; a stop by a signal leaves nothing.
  host::UndoLog log;
  host::undo_on_interrupt(log, [&] {
    log.keep_attr(self, "n_images");
    self.attr("n_images") = py::object(self.attr("n_images")) + py::int_(1);

    py::int_ all(kAll);
    py::list buckets;
    buckets.append(all);
    if (host::truth(self.attr("per_class"))) {
      py::object counts = self.attr("counts");
      auto meet = [&](const py::object& rec) {
        py::object c = rec.attr("category_id");
        if (!host::contains(counts, c)) {
          log.keep_item(counts, c);
          counts[c] = zeros4();
        }
        if (!host::contains(buckets, c)) buckets.append(c);
        interrupt::tick();
      };
      interrupt::loop();
      for (const py::object& p : P) meet(p);
      for (const py::object& g : G) meet(g);
    }
    std::vector<py::object> pred_cid, gt_cid;
    std::vector<char> crowd;
    for (const py::object& p : P) pred_cid.push_back(p.attr("category_id"));
    interrupt::loop();
    for (const py::object& g : G) {
      gt_cid.push_back(g.attr("category_id"));
      crowd.push_back(host::truth(g.attr("iscrowd")));
      interrupt::tick();
    }
    bool own = host::method_is_own(self, b.accumulator, "_accumulate");
    for (py::handle bucket : buckets) {
      bool every = host::compare(bucket, all);
      py::list pl, gl, cl;
      interrupt::loop();
      for (size_t i = 0; i < P.size(); ++i) {
        if (every || host::compare(pred_cid[i], bucket)) pl.append(P[i].attr("points"));
        interrupt::tick();
      }
      interrupt::loop();
      for (size_t j = 0; j < G.size(); ++j) {
        if (every || host::compare(gt_cid[j], bucket)) (crowd[j] ? cl : gl).append(G[j].attr("points"));
        interrupt::tick();
      }
      py::object bk = py::reinterpret_borrow<py::object>(bucket);
      keep_bucket(log, self.attr("counts"), bk);
      if (own) accumulate(ops, self, bk, pl, gl, cl, size_wh);
      else self.attr("_accumulate")(bk, pl, gl, cl, size_wh);
    }
  });
}

}  // namespace

py::object define_accumulator(py::module_ m) {
  py::object cls = host::make_class(m, "PixelPRF", py::tuple());
  state().accumulator = cls;
  cls.attr("__doc__") = py::str(
      "Buffered pixel precision, recall and F1 of rasterised polylines, overall and per class, "
      "accumulated image by image.");
  host::def_init(cls, &construct, py::arg("tol_px") = 5.0, py::arg("score_thresh") = 0.3,
                 py::arg("downsample") = 1, py::arg("per_class") = true, py::arg("class_names") = py::none(),
                 "tol_px: the tolerance in full-resolution pixels. score_thresh: the score from which a\n"
                 "prediction is drawn (not NaN). downsample: the masks' scale divisor (values below 1 act as 1).\n"
                 "per_class: count each class as well as ALL. class_names: {id: name} for the summary\n"
                 "keys (a copy is kept); its classes are counted from the start.");
  host::def_method(cls, "reset", &reset, "Zero counts for ALL and every named class; n_images 0.");
  host::def_property(cls, "radius", &radius,
                     "round(tol_px / downsample): the dilation radius in mask pixels.");
  host::def_method(cls, "add", &add, py::arg("preds"), py::arg("gts"), py::arg("size_wh"),
                   "Adds one image of size_wh = (width, height) to the counts.\n\n"
                   "preds and gts: iterables of PredLine and GTLine, or of objects as_pred and as_gt\n"
                   "convert, with (N, 2) points in pixels; predictions below score_thresh are left out.\n"
                   "Per bucket (ALL, then each class met), counts += [predicted pixels within radius of a\n"
                   "GT or crowd pixel, predicted pixels, GT pixels within radius of a predicted pixel, GT\n"
                   "pixels]. Stopped by Ctrl-C, it leaves the accumulator as it was.");
  host::def_method(cls, "_accumulate", [](py::object self, py::object bucket, py::object pred_lines,
                                           py::object gt_lines, py::object crowd_lines, py::object size_wh) {
                     host::SignalWatch watch;
                     accumulate(RasterOps(), self, bucket, pred_lines, gt_lines, crowd_lines, size_wh); },
                   py::arg("bucket"), py::arg("pred_lines"),
                   py::arg("gt_lines"), py::arg("crowd_lines"), py::arg("size_wh"),
                   "Adds the four pixel counts of one bucket of one image to counts[bucket]: pred_lines,\n"
                   "gt_lines and crowd_lines are iterables of (N, 2) point arrays. Overridable.");
  return cls;
}

}  // namespace tavrel::evaluation::rastereval

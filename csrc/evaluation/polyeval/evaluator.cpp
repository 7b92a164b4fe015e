// PolyevalEvaluator: configuration, accumulated state and the greedy matching of each image.
#include "evaluation/polyeval/evaluator.h"

#include <cmath>
#include <limits>

#include "core/eval/curves.h"
#include "core/eval/matching.h"
#include "core/interrupt/interrupt.h"
#include "evaluation/polyeval/ops.h"
#include "evaluation/polyeval/state.h"
#include "host/interrupt.h"
#include "host/undo.h"

namespace tavrel::evaluation::polyeval {

namespace {
// Evaluates predicted polylines against ground truth image by image, keeping the running totals as
// attributes of the Python object. The constructor stores the configuration and calls reset, which
// creates the counters and the lists keyed by class and threshold that later steps append to.
// add_image converts one image's records, counts them, splits them by class and passes each class
// that has predictions to match_class. That step computes the distances once, matches greedily at
// each threshold, and sends true positives at the middle threshold to record_tp_quality. Both
// inner steps are called directly in C++ unless a subclass overrides them.
constexpr double kInf = std::numeric_limits<double>::infinity();

// list.append(item), without the attribute lookup for a plain list.
void append(py::handle list, py::handle item) {
  // The check also admits list subclasses, and pybind11 appends to those directly, without calling
  // an append method the subclass defines.
  if (py::isinstance<py::list>(list)) py::reinterpret_borrow<py::list>(list).append(item);
  else list.attr("append")(item);
}

// The key must already be present, because the old count is read first; reset seeds every class id
// with 0. A count of 3 with n = 2 becomes 5.
void add_to(py::handle dict, py::handle key, size_t n) {
  py::object d = py::reinterpret_borrow<py::object>(dict);
  d[key] = py::object(d[key]) + py::int_(n);
}

// n copies of v, made in chunks: touching the pages of a large matrix takes a while by itself.
std::vector<double> filled(size_t n, double v) {
  constexpr size_t kChunk = size_t{1} << 16;
  std::vector<double> out;
  out.reserve(n);
  interrupt::Poll& poll = interrupt::loop();
  for (size_t at = 0; at < n; at += kChunk) {
    out.insert(out.end(), std::min(kChunk, n - at), v);
    poll.tick();
  }
  return out;
}

// ---- construction and state ------------------------------------------------------------

void construct(py::object self, py::object labelspace, py::object thresholds, py::object unit,
               host::IntArg n_samples, host::FloatArg score_thresh, py::object frechet_samples) {
  if (!host::compare(unit, py::str("px")) && !host::compare(unit, py::str("m")))
    host::raise_value_error("unit must be 'px' or 'm', got " + host::repr(unit));
  // Materialised first, so arrays and generators are tested for emptiness by their length;
  // a false value that cannot be iterated (None, 0) is empty as well.
  py::list items;
  try {
    items = py::list(py::iter(thresholds));
  } catch (py::error_already_set& failure) {
    if (!failure.matches(PyExc_TypeError) || host::truth(thresholds)) throw;
  }
  if (items.empty()) host::raise_value_error("at least one threshold is required");

  self.attr("labelspace") = labelspace;
  py::list floats;
  for (py::handle t : items) floats.append(host::to_pyfloat(t));
  py::object sorted = py::module_::import("builtins").attr("sorted")(floats);
  // Equal thresholds would share one record key, so each pass would be counted twice.
  double previous = 0.0;
  bool first = true;
  for (py::handle t : py::iter(sorted)) {
    double v = host::to_double(t);
    if (!first && v == previous)
      host::raise_value_error("thresholds must be distinct, got " + host::float_repr(previous) + " more than once");
    previous = v;
    first = false;
  }
  self.attr("thresholds") = py::tuple(sorted);
  self.attr("unit") = unit;
  py::int_ n = host::to_pyint(n_samples);
  self.attr("n_samples") = n;
  py::float_ thresh = host::to_pyfloat(score_thresh);
  host::refuse_nan(host::to_double(thresh), "score_thresh");
  self.attr("score_thresh") = thresh;
  self.attr("frechet_samples") = frechet_samples.is_none() ? py::object(n) : py::object(host::to_pyint(frechet_samples));
  py::list ids;
  for (py::handle spec : py::iter(labelspace.attr("classes"))) ids.append(spec.attr("id"));
  self.attr("class_ids") = ids;
  self.attr("reset")();
}

// New containers replace the old ones instead of being cleared, so a dict or list fetched before
// the reset keeps its contents.
void reset(py::object self) {
  py::object ids = self.attr("class_ids");
  py::object thresholds = self.attr("thresholds");
  self.attr("n_images") = py::int_(0);
  py::dict n_gt, n_pred, scores, tps, tp_dist, endpoint, frechet;
  for (py::handle c : py::iter(ids)) n_gt[c] = py::int_(0);
  for (py::handle c : py::iter(ids)) n_pred[c] = py::int_(0);
  for (py::handle c : py::iter(ids))
    for (py::handle t : py::iter(thresholds)) {
      // match_class builds the same (class, threshold) keys from the same attributes and has no
      // fallback for a missing one. After assigning class_ids or thresholds by hand, call reset
      // before the next image, or a new key raises KeyError. Two classes and three thresholds give
      // six separate lists in each dict.
      py::tuple key = py::make_tuple(c, t);
      scores[key] = py::list();
      tps[key] = py::list();
      tp_dist[key] = py::list();
    }
  for (py::handle c : py::iter(ids)) {
    endpoint[c] = py::list();
    frechet[c] = py::list();
  }
  self.attr("n_gt") = n_gt;
  self.attr("n_pred") = n_pred;
  self.attr("_scores") = scores;
  self.attr("_tps") = tps;
  self.attr("_tp_dist") = tp_dist;
  self.attr("_endpoint") = endpoint;
  self.attr("_frechet") = frechet;
}

py::object middle_threshold(py::object self) {
  py::object t = self.attr("thresholds");
  // Integer division takes the upper of two middle values: index 1 of three thresholds, index 2 of
  // four, index 0 of one.
  return t[py::int_(host::length(t) / 2)];
}

// ---- quality of a true positive ---------------------------------------------------------

// pred_rows / gt_rows: the pair's rows of `rows`-sample stacks from the native resampler, when at
// hand, so that the Frechet distance need not resample them again.
void record_tp_quality(const EvalOps& ops, py::object self, py::handle c, py::handle pred_pts, py::handle gt_pts,
                       double px, const double* pred_rows = nullptr, const double* gt_rows = nullptr,
                       size_t rows = 0) {
  host::Points ha, hb;  // shared by both distances: a default array is not free
  // Each distance is made before its list is looked up, so a failing one leaves the lists alone.
  py::object ep = ops.endpoint_error(pred_pts, gt_pts, px, ha, hb);
  append(self.attr("_endpoint")[c], ep);
  // k is the sample count configured for the Frechet distance, while rows is the count in the
  // ready-made samples, which were stacked with n_samples. The two can differ, so both are passed
  // on.
  py::object k = self.attr("frechet_samples");
  py::object fr = ops.frechet(pred_pts, gt_pts, k, px, ha, hb, pred_rows, gt_rows, rows);
  append(self.attr("_frechet")[c], fr);
}

// ---- what an interrupted image puts back ----------------------------------------------

void keep_list(host::UndoLog& log, py::handle records, py::handle key) {
  if (!PyDict_CheckExact(records.ptr())) return;
  if (PyObject* list = PyDict_GetItemWithError(records.ptr(), key.ptr())) log.keep_length(list);
  else if (PyErr_Occurred()) throw py::error_already_set();
}

// The quality lists of class c; the per-threshold lists are kept as matching looks them up.
void keep_quality(host::UndoLog& log, py::handle self, py::handle c) {
  keep_list(log, self.attr("_endpoint"), c);
  keep_list(log, self.attr("_frechet"), c);
}

// Every record list of class c, for a replaced _match_class.
void keep_records(host::UndoLog& log, py::handle self, py::handle c, py::handle thresholds) {
  for (const char* name : {"_scores", "_tps", "_tp_dist"}) {
    py::object records = self.attr(name);
    for (py::handle t : py::iter(thresholds)) keep_list(log, records, py::make_tuple(c, t));
  }
  keep_quality(log, self, c);
}

// ---- distances of one category --------------------------------------------------------

// log: where the lists it appends to are kept, when an interrupted image must put them back.
void match_class(const EvalOps& ops, py::object self, py::object c, py::object pc_in, py::object gc_in,
                 py::object cc_in, double px, host::UndoLog* log = nullptr) {
  const State& b = state();
  py::list pc = py::list(pc_in), gc = py::list(gc_in), cc = py::list(cc_in);
  size_t P = pc.size(), G = gc.size(), K = cc.size();
  std::vector<double> scores(P);
  std::vector<size_t> with_pts;
  py::list pred_pts, gt_pts, crowd_pts;
  interrupt::loop();
  for (size_t i = 0; i < P; ++i) {
    scores[i] = host::to_double(py::getattr(pc[i], b.score));
    interrupt::tick();
  }
  std::vector<size_t> order = eval::order_desc(scores.data(), P);
  interrupt::loop();
  for (size_t i = 0; i < P; ++i) {
    py::object pts = py::getattr(pc[i], b.points);
    if (host::length(pts) > 0) {
      with_pts.push_back(i);
      pred_pts.append(pts);
    }
    interrupt::tick();
  }
  interrupt::loop();
  for (py::handle g : gc) {
    gt_pts.append(py::getattr(g, b.points));
    interrupt::tick();
  }
  interrupt::loop();
  for (py::handle g : cc) {
    crowd_pts.append(py::getattr(g, b.points));
    interrupt::tick();
  }

  py::object n_samples = self.attr("n_samples");
  Stacks pd = ops.stack(pred_pts, n_samples);
  Stacks gd = ops.stack(gt_pts, n_samples);
  Stacks cd = ops.stack(crowd_pts, n_samples);

  py::object thresholds = self.attr("thresholds");
  std::vector<double> ts;
  for (py::handle t : py::iter(thresholds)) ts.push_back(host::to_double(t));
  // Pairs farther apart than every threshold can never match: the kernel may skip them. A NaN
  // threshold turns the skipping off.
  double limit = -kInf;
  for (double t : ts) {
    if (std::isnan(t)) {
      limit = t;
      break;
    }
    limit = std::max(limit, t);
  }

  std::vector<double> D = filled(P * G, kInf), Dc = filled(P * K, kInf);
  if (!with_pts.empty()) {
    PredSide side{pd};
    ops.chamfer_rows(side, gd, with_pts, px, limit, D, G);
    ops.chamfer_rows(side, cd, with_pts, px, limit, Dc, K);
  }

  double t_mid = host::to_double(self.attr("middle_threshold"));
  bool own_quality = host::method_is_own(self, state().evaluator, "_record_tp_quality");
  // The samples of each prediction and truth line, where the native resampler made them.
  std::vector<const double*> pred_rows(P, nullptr), gt_rows(G, nullptr);
  std::vector<py::handle> stacked_pred(P);
  size_t row_samples = pd.s.samples;
  if (own_quality && pd.native && gd.native && pd.s.resampled_here && gd.s.resampled_here &&
      pd.s.samples == gd.s.samples) {
    for (size_t r = 0; r < with_pts.size() && r < pd.s.lines; ++r) {
      pred_rows[with_pts[r]] = &pd.s.xy[r * row_samples * 2];
      stacked_pred[with_pts[r]] = pred_pts[r];
    }
    for (size_t j = 0; j < G && j < gd.s.lines; ++j) gt_rows[j] = &gd.s.xy[j * row_samples * 2];
  }
  py::dict all_scores = self.attr("_scores"), all_tps = self.attr("_tps"), all_dist = self.attr("_tp_dist");
  if (log) keep_quality(*log, self, c);
  std::vector<py::object> score_objs(P);
  for (size_t i = 0; i < P; ++i) score_objs[i] = py::float_(scores[i]);

  size_t k = 0;
  for (py::handle t : py::iter(thresholds)) {
    double tv = ts[k++];
    py::tuple key = py::make_tuple(c, t);
    py::object s_list = all_scores[key], tp_list = all_tps[key], d_list = all_dist[key];
    if (log)
      for (py::handle list : {s_list, tp_list, d_list}) log->keep_length(list);
    std::vector<eval::Match> matches;
    {
      py::gil_scoped_release unlocked;
      matches = eval::greedy_match(D.data(), G, Dc.data(), K, order, tv);
    }
    interrupt::loop();
    for (const eval::Match& mt : matches) {
      interrupt::tick();
      if (mt.outcome == eval::Outcome::ignored) continue;
      append(s_list, score_objs[mt.pred]);
      bool tp = mt.outcome == eval::Outcome::true_positive;
      append(tp_list, py::bool_(tp));
      if (!tp) continue;
      append(d_list, py::float_(mt.dist));
      if (tv == t_mid) {
        py::object a = py::getattr(pc[mt.pred], b.points), g = py::getattr(gc[mt.gt], b.points);
        // The stacked samples stand for these points only if they are still the objects stacked.
        const double* ra = pred_rows[mt.pred] && a.is(stacked_pred[mt.pred]) ? pred_rows[mt.pred] : nullptr;
        const double* rg = gt_rows[mt.gt] && g.is(gt_pts[mt.gt]) ? gt_rows[mt.gt] : nullptr;
        if (own_quality) record_tp_quality(ops, self, c, a, g, px, ra, rg, row_samples);
        else self.attr("_record_tp_quality")(c, a, g, px);
      }
    }
  }
}

// ---- one image ----------------------------------------------------------------------------

void add_image(py::object self, py::object /*image_id*/, py::object preds, py::object gts,
               host::FloatArg px_to_unit) {
  host::SignalWatch watch;
  const State& b = state();
  EvalOps ops;
  std::vector<py::object> P, G;
  interrupt::loop();
  for (py::handle x : py::iter(preds)) {
    P.push_back(ops.as_pred(x));
    interrupt::tick();
  }
  interrupt::loop();
  for (py::handle x : py::iter(gts)) {
    G.push_back(ops.as_gt(x));
    interrupt::tick();
  }
  double px = host::to_double(px_to_unit);  // checked once the inputs have converted
  if (!std::isfinite(px) || px <= 0.0)
    host::raise_value_error("px_to_unit must be a positive finite scale, got " + host::float_repr(px));
  // Other errors leave what was done before them; a stop by a signal leaves nothing.
  host::UndoLog log;
  host::undo_on_interrupt(log, [&] {
    log.keep_attr(self, "n_images");
    self.attr("n_images") = py::object(self.attr("n_images")) + py::int_(1);

    std::vector<py::object> pred_cid(P.size()), gt_cid(G.size());
    std::vector<char> gt_crowd(G.size()), gt_has(G.size());
    for (size_t i = 0; i < P.size(); ++i) pred_cid[i] = py::getattr(P[i], b.category_id);
    interrupt::loop();
    for (size_t j = 0; j < G.size(); ++j) {
      gt_cid[j] = py::getattr(G[j], b.category_id);
      gt_crowd[j] = host::truth(py::getattr(G[j], b.iscrowd));
      gt_has[j] = host::length(py::getattr(G[j], b.points)) > 0;
      interrupt::tick();
    }
    bool own_match = host::method_is_own(self, state().evaluator, "_match_class");
    py::float_ scale(px);
    for (py::handle c : py::iter(self.attr("class_ids"))) {
      py::list pc, gc, cc;
      interrupt::loop();
      for (size_t i = 0; i < P.size(); ++i) {
        if (host::compare(pred_cid[i], c)) pc.append(P[i]);
        interrupt::tick();
      }
      interrupt::loop();
      for (size_t j = 0; j < G.size(); ++j) {
        if (gt_has[j] && host::compare(gt_cid[j], c)) (gt_crowd[j] ? cc : gc).append(G[j]);
        interrupt::tick();
      }
      py::object n_pred = self.attr("n_pred"), n_gt = self.attr("n_gt");
      log.keep_item(n_pred, c);
      log.keep_item(n_gt, c);
      add_to(n_pred, c, pc.size());
      add_to(n_gt, c, gc.size());
      if (pc.empty()) continue;
      py::object cid = py::reinterpret_borrow<py::object>(c);
      if (own_match) {
        match_class(ops, self, cid, pc, gc, cc, px, &log);
      } else {
        keep_records(log, self, c, self.attr("thresholds"));
        self.attr("_match_class")(cid, pc, gc, cc, scale);
      }
    }
  });
}

}  // namespace

void define_evaluator(py::module_ m) {
  py::object cls = host::make_class(m, "PolyevalEvaluator", py::tuple());
  state().evaluator = cls;
  cls.attr("__doc__") = py::str(
      "Chamfer AP of polyline predictions against ground truth, accumulated image by image.\n\n"
      "add_image matches one image's predictions against its GT and records the outcome; "
      "summarize gives the metric dictionary, stats the raw counts of one class and threshold.");
  host::def_init(cls, &construct, py::arg("labelspace"),
                 py::arg("thresholds") = py::make_tuple(5.0, 10.0, 20.0), py::arg("unit") = "px",
                 py::arg("n_samples") = 100, py::arg("score_thresh") = 0.3,
                 py::arg("frechet_samples") = py::none(),
                 "labelspace: its classes' ids are the evaluated categories. thresholds: Chamfer distance\n"
                 "thresholds in the unit (at least one, all distinct; kept as sorted floats). unit: 'px' or\n"
                 "'m'. n_samples: points each line is resampled to for the Chamfer distance. score_thresh:\n"
                 "the score from which a prediction counts in precision, recall and F1 (not NaN).\n"
                 "frechet_samples: points for the Frechet distance of true positives (None: n_samples).");
  host::def_method(cls, "reset", &reset, "Empties all accumulated state; the configuration stays.");
  host::def_property(cls, "middle_threshold", &middle_threshold,
                     "thresholds[len(thresholds) // 2]: the threshold whose true positives give the\n"
                     "distance and quality figures of the summary.");
  host::def_method(cls, "add_image", &add_image, py::arg("image_id"), py::arg("preds"), py::arg("gts"),
                   py::arg("px_to_unit") = 1.0,
                   "Match one image's predictions against its GT and record the outcome.\n\n"
                   "preds and gts: iterables of PredLine and GTLine, or of objects as_pred and as_gt\n"
                   "convert, with (N, 2) points in pixels. px_to_unit: the unit's length of one pixel\n"
                   "(positive, finite). Per class and threshold, predictions by descending score take the\n"
                   "nearest unmatched GT line within the threshold; one within reach of a crowd line only\n"
                   "is ignored. image_id is not used. Stopped by Ctrl-C, it leaves the evaluator as it was.");
  host::def_method(cls, "_match_class", [](py::object self, py::object c, py::object pc, py::object gc,
                                           py::object cc, host::FloatArg px) {
                     host::SignalWatch watch;
                     match_class(EvalOps(), self, c, pc, gc, cc, host::to_double(px)); },
                   py::arg("c"), py::arg("pc"), py::arg("gc"), py::arg("cc"), py::arg("px_to_unit"),
                   "Matches and records one class c of one image: its predictions pc, GT lines gc and\n"
                   "crowd lines cc (lists of records), at every threshold. Overridable.");
  host::def_method(cls, "_record_tp_quality", [](py::object self, py::object c, host::ArrayArg a,
                                                 host::ArrayArg b, host::FloatArg px) {
                     host::SignalWatch watch;
                     record_tp_quality(EvalOps(), self, c, a, b, host::to_double(px)); },
                   py::arg("c"), py::arg("pred_pts"), py::arg("gt_pts"), py::arg("px_to_unit"),
                   "Records the endpoint error and the Frechet distance, in the unit, of a true positive\n"
                   "of class c at the middle threshold: pred_pts (N, 2) and gt_pts (M, 2). Overridable.");
  define_summary(cls);
}

}  // namespace tavrel::evaluation::polyeval

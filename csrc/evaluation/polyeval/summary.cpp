// PolyevalEvaluator.summarize (the metric dictionary) and .stats (raw counts). Both only read.
#include <cmath>
#include <limits>

#include "evaluation/polyeval/evaluator.h"
#include "evaluation/polyeval/numeric.h"
#include "evaluation/polyeval/ops.h"
#include "host/interrupt.h"

namespace tavrel::evaluation::polyeval {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A missing key raises the host's own error, so the evaluator must hold an entry for each class
// and threshold it lists.
py::object lookup(py::handle dict, py::handle key) {
  py::object d = py::reinterpret_borrow<py::object>(dict);
  return d[key];
}

std::string class_name(py::handle labelspace, py::handle c) {
  return host::to_str(labelspace.attr("spec")(c).attr("name"));
}

py::dict summarize(py::object self) {
  host::SignalWatch watch;
  EvalOps ops;
  py::object labelspace = self.attr("labelspace");
  std::vector<py::object> T, C;
  for (py::handle t : py::iter(self.attr("thresholds"))) T.push_back(py::reinterpret_borrow<py::object>(t));
  for (py::handle c : py::iter(self.attr("class_ids"))) C.push_back(py::reinterpret_borrow<py::object>(c));
  py::object n_gt = self.attr("n_gt"), n_pred = self.attr("n_pred");
  py::object all_scores = self.attr("_scores"), all_tps = self.attr("_tps");
  double score_thresh = host::to_double(self.attr("score_thresh"));
  host::refuse_nan(score_thresh, "score_thresh");
  size_t nt = T.size(), nc = C.size();

  std::vector<double> AP(nc * nt), AR(nc * nt);
  std::vector<int64_t> TP(nt, 0), FP(nt, 0);
  std::vector<py::object> GT(nt, py::int_(0));
  std::vector<char> has_gt(nc);
  py::int_ zero(0);
  for (size_t ci = 0; ci < nc; ++ci) {
    py::object G = lookup(n_gt, C[ci]);
    has_gt[ci] = host::compare(G, zero, Py_GT);
    bool none = host::compare(G, zero);
    for (size_t ti = 0; ti < nt; ++ti) {
      py::tuple key = py::make_tuple(C[ci], T[ti]);
      py::object S = lookup(all_scores, key), B = lookup(all_tps, key);
      if (none) {
        AP[ci * nt + ti] = AR[ci * nt + ti] = kNaN;
      } else {
        auto [ap, ar] = ops.ap_ar(S, B, G);
        AP[ci * nt + ti] = ap;
        AR[ci * nt + ti] = ar;
      }
      std::vector<double> s = doubles(S);
      std::vector<uint8_t> b = flags(B);
      for (size_t k = 0; k < s.size() && k < b.size(); ++k)
        if (s[k] >= score_thresh) ++(b[k] ? TP[ti] : FP[ti]);
      GT[ti] = GT[ti] + G;
    }
  }

  py::dict out;
  auto put = [&](const std::string& key, double v) { out[py::str(key)] = py::float_(v); };
  std::vector<double> all;
  for (size_t ci = 0; ci < nc; ++ci)
    if (has_gt[ci])
      for (size_t ti = 0; ti < nt; ++ti) all.push_back(AP[ci * nt + ti]);
  put("mAP", ops.nanmean(all));
  // The mean at threshold ti over the classes with ground truth.
  auto class_mean = [&](const std::vector<double>& table, size_t ti) {
    std::vector<double> v;
    for (size_t ci = 0; ci < nc; ++ci)
      if (has_gt[ci]) v.push_back(table[ci * nt + ti]);
    return ops.nanmean(v);
  };
  for (size_t ti = 0; ti < nt; ++ti) put("mAP@" + ops.threshold_text(T[ti]), class_mean(AP, ti));
  for (size_t ci = 0; ci < nc; ++ci) {
    std::string name = class_name(labelspace, C[ci]);
    std::vector<double> v(AP.begin() + ci * nt, AP.begin() + (ci + 1) * nt);
    put("AP/" + name, has_gt[ci] ? ops.nanmean(v) : kNaN);
    for (size_t ti = 0; ti < nt; ++ti) put("AP/" + name + "@" + ops.threshold_text(T[ti]), AP[ci * nt + ti]);
  }
  for (size_t ti = 0; ti < nt; ++ti) put("AR@" + ops.threshold_text(T[ti]), class_mean(AR, ti));
  for (size_t ti = 0; ti < nt; ++ti) {
    py::tuple r = ops.prf(py::int_(TP[ti]), py::int_(FP[ti]), GT[ti]);
    std::string text = ops.threshold_text(T[ti]);
    put("precision@" + text, host::to_double(r[0]));
    put("recall@" + text, host::to_double(r[1]));
    put("f1@" + text, host::to_double(r[2]));
  }
  py::object t_mid = self.attr("middle_threshold");
  py::object all_dist = self.attr("_tp_dist"), endpoint = self.attr("_endpoint"), frechet = self.attr("_frechet");
  std::vector<double> dist, ep, fr;
  for (const py::object& c : C) {
    std::vector<double> d = doubles(lookup(all_dist, py::make_tuple(c, t_mid)));
    dist.insert(dist.end(), d.begin(), d.end());
    std::vector<double> e = doubles(lookup(endpoint, c));
    ep.insert(ep.end(), e.begin(), e.end());
    std::vector<double> f = doubles(lookup(frechet, c));
    fr.insert(fr.end(), f.begin(), f.end());
  }
  put("chamfer_tp_mean", ops.nanmean(dist));
  put("endpoint_err", ops.nanmean(ep));
  put("endpoint_err_median", ops.nanmedian(ep));
  put("frechet_mean", ops.nanmean(fr));
  put("frechet_median", ops.nanmedian(fr));
  for (const py::object& c : C) {
    std::string name = class_name(labelspace, c);
    put("counts/gt/" + name, host::to_double(lookup(n_gt, c)));
    put("counts/pred/" + name, host::to_double(lookup(n_pred, c)));
  }
  put("counts/images", host::to_double(self.attr("n_images")));
  return out;
}

py::dict stats(py::object self, py::object category_id, host::FloatArg threshold) {
  host::SignalWatch watch;
  py::tuple key = py::make_tuple(category_id, host::to_pyfloat(threshold));
  py::object tps = self.attr("_tps");
  std::optional<py::object> list = host::item_if_present(tps, key);
  if (!list) host::raise_key_error(key);
  int64_t n = 0, tp = 0;
  interrupt::loop();
  for (py::handle v : py::iter(*list)) {
    ++n;
    if (host::truth(v)) ++tp;
    interrupt::tick();
  }
  py::dict out;
  out["n_gt"] = lookup(self.attr("n_gt"), category_id);
  out["n_pred"] = lookup(self.attr("n_pred"), category_id);
  out["n_tp"] = py::int_(tp);
  out["n_fp"] = py::int_(n - tp);
  return out;
}

}  // namespace

void define_summary(py::object cls) {
  host::def_method(cls, "summarize", &summarize,
                   "The metric dictionary of everything added since the last reset; changes nothing.\n\n"
                   "Float values, in this order: 'mAP' and 'mAP@<t>' per threshold (over classes with GT);\n"
                   "'AP/<class>' and 'AP/<class>@<t>'; 'AR@<t>'; 'precision@<t>', 'recall@<t>', 'f1@<t>'\n"
                   "(predictions from score_thresh on); 'chamfer_tp_mean', 'endpoint_err',\n"
                   "'endpoint_err_median', 'frechet_mean', 'frechet_median' (true positives at the middle\n"
                   "threshold, in the unit); 'counts/gt/<class>', 'counts/pred/<class>', 'counts/images'.\n"
                   "NaN where a figure has nothing to average.");
  host::def_method(cls, "stats", &stats, py::arg("category_id"), py::arg("threshold"),
                   "Raw counts {'n_gt', 'n_pred', 'n_tp', 'n_fp'} (ints) of one class and threshold; KeyError\n"
                   "for a pair the evaluator does not hold.");
}

}  // namespace tavrel::evaluation::polyeval

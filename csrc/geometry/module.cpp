// tavrel_morlan.geometry: the package's polyline functions over the C++ geometry core.
// Each function is listed in `_NATIVE`, so modules that bind it can call the core directly while
// nobody has replaced it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>

#include "core/geometry/polyline.h"
#include "host/host.h"
#include "host/interrupt.h"

namespace py = pybind11;
namespace geom = tavrel::geom;
namespace host = tavrel::host;

namespace {

using host::Points;
// Bytes taken by one resampled vertex, used with the requested count when resample_dense
// allocates.
constexpr size_t kPointBytes = 2 * sizeof(double);

// Validates t, then maps each vertex through its first two rows. The bottom row of a (3, 3) matrix
// is ignored, so no division by a homogeneous coordinate takes place.
geom::Coords affine_apply(geom::PolyView p, const py::object& t) {
  py::module_ np = py::module_::import("numpy");
  // Nested lists and integer matrices are accepted as well, because asarray converts them to
  // float64. The c_style flag guarantees the row-by-row layout that the flat indexing below relies
  // on.
  py::array_t<double, py::array::c_style> m =
      py::array_t<double, py::array::c_style>::ensure(np.attr("asarray")(t, py::arg("dtype") = np.attr("float64")));
  // A failed conversion leaves m null, so that is tested before the shape. The error shows the
  // caller's own value, not the converted array.
  if (!m || m.ndim() != 2 || m.shape(1) != 3 || (m.shape(0) != 2 && m.shape(0) != 3))
    host::raise_value_error("transform must be a (2, 3) or (3, 3) affine matrix, got " + host::repr(t));
  const double* a = m.data();
  // Only an exact identity in the linear part counts. Rows (1, 0, 5) and (0, 1, -2) take this path
  // and shift the polyline by (5, -2).
  bool pure_translation = a[0] == 1.0 && a[1] == 0.0 && a[3] == 0.0 && a[4] == 1.0;
  if (pure_translation) return geom::translate(p, a[2], a[5]);
  // Two slots per vertex: vertex i has its x at 2 * i and its y at 2 * i + 1.
  geom::Coords out(2 * p.n);
  for (size_t i = 0; i < p.n; ++i) {
    // Rows (2, 0, 1) and (0, 3, 0) take the vertex (4, 5) to x = 8 + 1 = 9 and y = 15.
    out[2 * i] = a[0] * p.x(i) + a[1] * p.y(i) + a[2];
    out[2 * i + 1] = a[3] * p.x(i) + a[4] * p.y(i) + a[5];
  }
  return out;
}

}  // namespace

TAVREL_MODULE(geometry, m) {
  using host::ArrayArg;
  using host::FloatArg;
  using host::IntArg;
  m.doc() = "Polyline geometry: (N, 2) float64 arrays, x then y, in path order.";

  m.def("as_points", [](py::object value) { return host::as_points(value); }, py::arg("value"),
        "Any polyline-like value (an array, or a sequence of x, y pairs) as a new (N, 2) float64\n"
        "array, never sharing memory with the value; an empty value gives (0, 2).");
  m.def("dedupe", [](ArrayArg points) {
        Points h; return host::to_points(geom::dedupe(host::polyline_view(points, h))); },
        py::arg("points"),
        "points (N, 2) with each vertex equal to the one before it removed, order kept: (M, 2), M <= N.");
  m.def("bbox", [](ArrayArg points) {
        Points h; geom::Box b = geom::bbox(host::polyline_view(points, h));
        return py::make_tuple(b.x_min, b.y_min, b.x_max, b.y_max); },
        py::arg("points"), "(x_min, y_min, x_max, y_max) of points (N, 2); NaN for an empty polyline.");
  m.def("arc_length", [](ArrayArg points) {
        Points h; return geom::arc_length(host::polyline_view(points, h)); }, py::arg("points"),
        "Total length of points (N, 2) along its segments, a float; 0.0 below two vertices.");
  m.def("cumulative_length", [](ArrayArg points) {
        Points h; return host::to_array(geom::cumulative_length(host::polyline_view(points, h))); },
        py::arg("points"),
        "Arc length from the first vertex to each vertex of points (N, 2): (N,) float64, 0 first.");
  m.def("point_at_arclength", [](ArrayArg points, FloatArg s) {
        Points h; geom::PolyView p = host::polyline_view(points, h);
        double xy[2]; geom::point_at_arclength(p, host::to_double(s), xy);
        return host::to_array({xy[0], xy[1]}); },
        py::arg("points"), py::arg("s"),
        "The point (2,) at arc length s along points (N, 2): a vertex exactly where s is its\n"
        "cumulative length, the end vertices outside [0, length]; NaN for an empty polyline.");
  // The functions whose work can grow without bound answer Ctrl-C.
  m.def("resample_dense", [](ArrayArg points, IntArg n) {
        host::SignalWatch watch;
        Points h; geom::PolyView p = host::polyline_view(points, h);
        host::Count k = host::to_count(n);
        if (p.n == 0 || k.n <= 0) return Points(std::vector<py::ssize_t>{0, 2});
        return host::allocating("n", k, kPointBytes, [&] { return host::to_points(geom::resample_dense(p, k.n)); }); },
        py::arg("points"), py::arg("n"),
        "points (N, 2) resampled to n rows (n, 2) spaced evenly by arc length: sample k lies at\n"
        "length * k / (n - 1), both end vertices included; a one-vertex polyline repeats its vertex.\n"
        "An empty polyline or n <= 0 gives (0, 2).");
  m.def("coverage", [](ArrayArg a, ArrayArg b, FloatArg tol) {
        host::SignalWatch watch;
        Points ha, hb;
        return geom::coverage(host::polyline_view(a, ha), host::polyline_view(b, hb), host::to_double(tol)); },
        py::arg("a"), py::arg("b"), py::arg("tol"),
        "Fraction in [0, 1] of polyline a (N, 2) lying within distance tol of polyline b (M, 2),\n"
        "measured on evenly spaced samples of a.");
  m.def("simplify", [](ArrayArg points, FloatArg eps) {
        host::SignalWatch watch;
        Points h; return host::to_points(geom::simplify(host::polyline_view(points, h), host::to_double(eps))); },
        py::arg("points"), py::arg("eps"),
        "Douglas-Peucker simplification of points (N, 2) with tolerance eps: (M, 2), ends kept.");
  m.def("straighten", [](ArrayArg points) {
        Points h; return host::to_points(geom::straighten(host::polyline_view(points, h))); }, py::arg("points"),
        "points (N, 2) made straight: its end vertices projected onto the total-least-squares line of\n"
        "all its vertices, (2, 2); fewer than two vertices are returned as they are.");
  m.def("canonicalize", [](ArrayArg points) {
        Points h; return host::to_points(geom::canonicalize(host::polyline_view(points, h))); }, py::arg("points"),
        "points (N, 2) in canonical order: reversed when its last vertex precedes its first in\n"
        "(x, y) order, otherwise unchanged; always a new array.");
  m.def("affine_translate", [](FloatArg dx, FloatArg dy) {
        py::array_t<double> t(std::vector<py::ssize_t>{2, 3});
        double* d = t.mutable_data();
        d[0] = 1.0; d[1] = 0.0; d[2] = host::to_double(dx);
        d[3] = 0.0; d[4] = 1.0; d[5] = host::to_double(dy);
        return t; },
        py::arg("dx"), py::arg("dy"), "A (2, 3) affine matrix translating by (dx, dy).");
  m.def("transform_points", [](ArrayArg points, ArrayArg t) {
        Points h; return host::to_points(affine_apply(host::polyline_view(points, h), t)); },
        py::arg("points"), py::arg("t"),
        "points (N, 2) with the affine matrix t, (2, 3) or (3, 3), applied to every vertex: (N, 2).");
  m.def("endpoint_error", [](ArrayArg a, ArrayArg b) {
        Points ha, hb; return geom::endpoint_error(host::polyline_view(a, ha), host::polyline_view(b, hb)); },
        py::arg("a"), py::arg("b"),
        "Mean distance of the end vertices of polylines a (N, 2) and b (M, 2), in the better of the\n"
        "two orientations: a float >= 0, the same when either is reversed; NaN when one is empty.");
  m.def("frechet_dir_invariant", [](ArrayArg a, ArrayArg b, IntArg n_samples) {
        host::SignalWatch watch;
        Points ha, hb;
        geom::PolyView pa = host::polyline_view(a, ha), pb = host::polyline_view(b, hb);
        host::Count k = host::to_count(n_samples);
        return host::allocating("n_samples", k, geom::kFrechetSampleBytes,
                                [&] { return geom::frechet_dir_invariant(pa, pb, k.n); }); },
        py::arg("a"), py::arg("b"), py::arg("n_samples") = 50,
        "Discrete Frechet distance of polylines a (N, 2) and b (M, 2), each resampled to n_samples\n"
        "points (at least 2), in the better of the two orientations: a float >= 0, the same when\n"
        "either is reversed; NaN when one is empty.");

  for (const char* name : {"as_points", "dedupe", "bbox", "arc_length", "cumulative_length",
                           "point_at_arclength", "resample_dense", "coverage", "simplify",
                           "straighten", "canonicalize", "affine_translate", "transform_points",
                           "endpoint_error", "frechet_dir_invariant"})
    host::mark_native(m, name);
}

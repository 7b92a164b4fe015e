// tavrel_morlan.geometry: the package's polyline functions over the C++ geometry core.
// Each function is listed in `_NATIVE`, so modules that bind it can call the core directly while
// nobody has replaced it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>

#include "core/geometry/polyline.h"
#include "host/host.h"

namespace py = pybind11;
namespace geom = tavrel::geom;
namespace host = tavrel::host;

namespace {

using host::Points;
// Size of one output row, an x and a y; resample_dense passes it on as the cost of each requested
// point.
constexpr size_t kPointBytes = 2 * sizeof(double);

// Applies the top two rows of t to each vertex and returns flat x, y pairs. The third row of a (3,
// 3) matrix is accepted but not read.
geom::Coords affine_apply(geom::PolyView p, py::handle t) {
  py::module_ np = py::module_::import("numpy");
  // Forcing float64 and row-major order lets the code below index the matrix as a flat array: a[0]
  // to a[2] are the first row, a[3] to a[5] the second.
  py::array_t<double, py::array::c_style> m =
      py::array_t<double, py::array::c_style>::ensure(np.attr("asarray")(t, py::arg("dtype") = np.attr("float64")));
  // The null test comes first because ensure gives a null array when the conversion fails, and its
  // shape could not be read.
  if (!m || m.ndim() != 2 || m.shape(1) != 3 || (m.shape(0) != 2 && m.shape(0) != 3))
    host::raise_value_error("transform must be a (2, 3) or (3, 3) affine matrix, got " + host::repr(t));
  const double* a = m.data();
  // The comparison is exact, so a matrix whose linear part is only nearly the identity takes the
  // general path below.
  bool pure_translation = a[0] == 1.0 && a[1] == 0.0 && a[3] == 0.0 && a[4] == 1.0;
  if (pure_translation) return geom::translate(p, a[2], a[5]);
  geom::Coords out(2 * p.n);
  for (size_t i = 0; i < p.n; ++i) {
    // With rows (0, -1, 10) and (1, 0, 0), the vertex (2, 3) becomes x = -3 + 10 = 7 and y = 2.
    out[2 * i] = a[0] * p.x(i) + a[1] * p.y(i) + a[2];
    out[2 * i + 1] = a[3] * p.x(i) + a[4] * p.y(i) + a[5];
  }
  return out;
}

}  // namespace

TAVREL_MODULE(geometry, m) {
  m.doc() = "Polyline geometry: (N, 2) float64 arrays, x then y, in path order.";

  m.def("as_points", [](py::handle value) { return host::as_points(value); }, py::arg("value"),
        "Any polyline-like value as a new (N, 2) float64 array; an empty value gives (0, 2).");
  // The holder h is declared ahead of the view made with it and stays in scope until the result is
  // built. The functions below follow the same pattern.
  m.def("dedupe", [](py::handle points) {
        Points h; return host::to_points(geom::dedupe(host::polyline_view(points, h))); },
        py::arg("points"), "Adjacent repeated vertices removed, order kept.");
  m.def("bbox", [](py::handle points) {
        Points h; geom::Box b = geom::bbox(host::polyline_view(points, h));
        return py::make_tuple(b.x_min, b.y_min, b.x_max, b.y_max); },
        py::arg("points"), "(x_min, y_min, x_max, y_max); NaN for an empty polyline.");
  m.def("arc_length", [](py::handle points) {
        Points h; return geom::arc_length(host::polyline_view(points, h)); }, py::arg("points"));
  m.def("cumulative_length", [](py::handle points) {
        Points h; return host::to_array(geom::cumulative_length(host::polyline_view(points, h))); },
        py::arg("points"));
  m.def("point_at_arclength", [](py::handle points, py::handle s) {
        Points h; geom::PolyView p = host::polyline_view(points, h);
        double xy[2]; geom::point_at_arclength(p, host::to_double(s), xy);
        return host::to_array({xy[0], xy[1]}); },
        py::arg("points"), py::arg("s"));
  // The count is converted before the emptiness test, so an n that cannot be converted is reported
  // even when the polyline is empty.
  m.def("resample_dense", [](py::handle points, py::handle n) {
        Points h; geom::PolyView p = host::polyline_view(points, h);
        host::Count k = host::to_count(n);
        // Handled here so that the core is asked only for at least one sample of at least one
        // vertex.
        if (p.n == 0 || k.n <= 0) return Points(std::vector<py::ssize_t>{0, 2});
        // The work runs inside the callback, with the argument's name, the count and the bytes per
        // point given alongside; 1000 points of two 8-byte doubles make 16000 bytes.
        return host::allocating("n", k, kPointBytes, [&] { return host::to_points(geom::resample_dense(p, k.n)); }); },
        py::arg("points"), py::arg("n"));
  // Each polyline has its own holder, since both views are in use at the same time.
  m.def("coverage", [](py::handle a, py::handle b, py::handle tol) {
        Points ha, hb;
        return geom::coverage(host::polyline_view(a, ha), host::polyline_view(b, hb), host::to_double(tol)); },
        py::arg("a"), py::arg("b"), py::arg("tol"));
  m.def("simplify", [](py::handle points, py::handle eps) {
        Points h; return host::to_points(geom::simplify(host::polyline_view(points, h), host::to_double(eps))); },
        py::arg("points"), py::arg("eps"));
  m.def("straighten", [](py::handle points) {
        Points h; return host::to_points(geom::straighten(host::polyline_view(points, h))); }, py::arg("points"));
  m.def("canonicalize", [](py::handle points) {
        Points h; return host::to_points(geom::canonicalize(host::polyline_view(points, h))); }, py::arg("points"));
  m.def("affine_translate", [](py::handle dx, py::handle dy) {
        // The new array starts uninitialised, so all six elements have to be written. For dx = 3
        // and dy = 4 the rows are (1, 0, 3) and (0, 1, 4), which affine_apply recognises as a pure
        // translation.
        py::array_t<double> t(std::vector<py::ssize_t>{2, 3});
        double* d = t.mutable_data();
        d[0] = 1.0; d[1] = 0.0; d[2] = host::to_double(dx);
        d[3] = 0.0; d[4] = 1.0; d[5] = host::to_double(dy);
        return t; },
        py::arg("dx"), py::arg("dy"), "A (2, 3) affine matrix translating by (dx, dy).");
  m.def("transform_points", [](py::handle points, py::handle t) {
        Points h; return host::to_points(affine_apply(host::polyline_view(points, h), t)); },
        py::arg("points"), py::arg("t"));
  m.def("endpoint_error", [](py::handle a, py::handle b) {
        Points ha, hb; return geom::endpoint_error(host::polyline_view(a, ha), host::polyline_view(b, hb)); },
        py::arg("a"), py::arg("b"));
  // Both polylines are converted before the sample count, so an error in a or b is reported ahead
  // of one in n_samples.
  m.def("frechet_dir_invariant", [](py::handle a, py::handle b, py::handle n_samples) {
        Points ha, hb;
        geom::PolyView pa = host::polyline_view(a, ha), pb = host::polyline_view(b, hb);
        host::Count k = host::to_count(n_samples);
        return host::allocating("n_samples", k, geom::kFrechetSampleBytes,
                                [&] { return geom::frechet_dir_invariant(pa, pb, k.n); }); },
        py::arg("a"), py::arg("b"), py::arg("n_samples") = 50);

  // The names must match the definitions above. A function added there needs an entry here too, or
  // it is not marked as native.
  for (const char* name : {"as_points", "dedupe", "bbox", "arc_length", "cumulative_length",
                           "point_at_arclength", "resample_dense", "coverage", "simplify",
                           "straighten", "canonicalize", "affine_translate", "transform_points",
                           "endpoint_error", "frechet_dir_invariant"})
    host::mark_native(m, name);
}

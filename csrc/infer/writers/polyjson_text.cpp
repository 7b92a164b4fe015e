/*
 * Builds the JSON text for one image in a single pass over a shared writer, so the order of the
 * calls is the order of the keys. Each annotation's vertices are first flattened into a list of x,
 * y numbers and then written as one shape. The same markers object goes with every value handed to
 * the Python-value writer. Image path and size follow the shapes.
 */
#include "infer/writers/polyjson_text.h"

#include <vector>

#include "core/json/writer.h"
#include "data/morlan_lines_points.h"
#include "data/morlan_lines_pyjson.h"
#include "host/convert.h"
#include "host/errors.h"

namespace tavrel::polyjson {

namespace {

void write_int(json::Writer& w, py::handle v, pyjson::Markers& m) {
  py::int_ i = host::to_pyint(v);
  pyjson::write_value(w, i.ptr(), m);
}

void write_shape(json::Writer& w, py::handle doc, py::handle ann, int64_t nd, pyjson::Markers& m,
                 const std::vector<double>& xy) {
  using pyjson::round_float;
  w.begin_object();
  w.key_ascii("label");
  py::object label = doc.attr("category_name")(ann.attr("category_id"));
  pyjson::write_value(w, label.ptr(), m);
  w.key_ascii("points");
  w.begin_array();
  // Testing i + 1 instead of subtracting from the unsigned size keeps an empty list from wrapping
  // around.
  for (size_t i = 0; i + 1 < xy.size(); i += 2) {
    w.begin_array();
    w.number(round_float(xy[i], nd));
    w.number(round_float(xy[i + 1], nd));
    w.end_array();
  }
  w.end_array();
  w.key_ascii("group_id");
  w.null();
  w.key_ascii("shape_type");
  // Four numbers are two vertices, hence "line"; six or more give "linestrip".
  w.string_ascii(xy.size() == 4 ? "line" : "linestrip");
  w.key_ascii("flags");
  w.begin_object();
  w.end_object();
  w.key_ascii("description");
  py::object score = ann.attr("score");
  // A score of None leaves the description empty; 0.5 gives "score=0.5000".
  std::string desc;
  if (!score.is_none()) {
    desc = "score=";
    json::append_fixed(desc, host::to_double(score), 4);
  }
  w.string_ascii(desc);
  w.end_object();
}

}  // namespace

std::string file_text(py::handle doc, py::handle image, py::handle anns, py::handle version, py::handle ndigits,
                      const std::function<py::object()>& image_path) {
  json::Writer w(true, "  ");
  pyjson::Markers m;
  w.begin_object();
  w.key_ascii("version");
  pyjson::write_value(w, version.ptr(), m);
  w.key_ascii("flags");
  w.begin_object();
  w.end_object();
  w.key_ascii("shapes");
  w.begin_array();
  // A null handle leaves "shapes" an empty array, and ndigits is then not read.
  if (anns) {
    pyjson::Ndigits nd(ndigits);
    for (py::handle ann : anns) {
      py::object points = ann.attr("points");
      // A failed length call returns -1, which also passes this test, so a pending Python error is
      // rethrown before the annotation is skipped as too short.
      if (PyObject_Length(points.ptr()) < 2) {
        if (PyErr_Occurred()) throw py::error_already_set();
        continue;
      }
      std::vector<double> xy;
      pyjson::for_each_vertex(points, [&](double x, double y) {
        xy.push_back(x);
        xy.push_back(y);
      });
      write_shape(w, doc, ann, nd.get(), m, xy);
    }
  }
  w.end_array();
  w.key_ascii("imagePath");
  pyjson::write_value(w, image_path().ptr(), m);
  w.key_ascii("imageData");
  w.null();
  w.key_ascii("imageHeight");
  write_int(w, image.attr("height"), m);
  w.key_ascii("imageWidth");
  write_int(w, image.attr("width"), m);
  w.end_object();
  return w.text();
}

}  // namespace tavrel::polyjson

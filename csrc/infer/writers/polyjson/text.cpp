/*
 * Builds one image's JSON text by streaming keys and values to a writer in a fixed order, with one
 * shape for each annotation that has enough vertices. Labels is passed in by the caller so that
 * its cache of category names carries over from image to image. Values come from attributes of the
 * Python records, so an exception raised while reading them abandons the text.
 */
#include "infer/writers/polyjson/text.h"

#include <vector>

#include "core/json/writer.h"
#include "host/convert.h"
#include "host/ops.h"
#include "hostjson/encode.h"
#include "hostjson/rounding.h"
#include "hostjson/vertices.h"
#include "infer/writers/polyjson/state.h"

namespace tavrel::polyjson {

py::object Labels::of(py::handle cid) {
  // The exact type test keeps True and 1.0 out of the cache, where they would hash and compare
  // equal to 1 and receive its label.
  if (!bound_ || !PyLong_CheckExact(cid.ptr())) return doc_.attr("category_name")(cid);
  // Returns a borrowed reference, or null both for a missing key and for a failure, hence the
  // error check after it.
  PyObject* hit = PyDict_GetItemWithError(known_.ptr(), cid.ptr());
  if (hit) return py::reinterpret_borrow<py::object>(hit);
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object label = bound_(cid);
  // Stored after the call has succeeded, so a failed lookup leaves no entry and is asked again
  // next time.
  known_[cid] = label;
  return label;
}

namespace {

void write_int(json::Writer& w, py::handle v, hostjson::Markers& m) {
  py::int_ i = host::to_pyint(v);
  hostjson::write_value(w, i.ptr(), m);
}

void write_shape(json::Writer& w, Labels& labels, py::handle ann, int64_t nd, hostjson::Markers& m,
                 const std::vector<double>& xy) {
  w.begin_object();
  w.key_ascii("label");
  py::object label = labels.of(ann.attr(state().category_id));
  hostjson::write_value(w, label.ptr(), m);
  w.key_ascii("points");
  w.begin_array();
  // xy is flat, x then y, so the step is 2; two vertices fill indices 0 to 3 and give two pairs.
  for (size_t i = 0; i + 1 < xy.size(); i += 2) {
    hostjson::check_rounded(w.rounded_pair(xy[i], xy[i + 1], nd));
  }
  w.end_array();
  w.key_ascii("group_id");
  w.null();
  w.key_ascii("shape_type");
  // Four numbers are two vertices. Shorter lists were skipped by file_text, so anything else here
  // has three or more.
  w.string_ascii(xy.size() == 4 ? "line" : "linestrip");
  w.key_ascii("flags");
  w.begin_object();
  w.end_object();
  w.key_ascii("description");
  py::object score = ann.attr(state().score);
  std::string desc;
  // A score of None leaves the description an empty string; the key is written either way.
  if (!score.is_none()) {
    desc = "score=";
    json::append_fixed(desc, host::to_double(score), 4);
  }
  w.string_ascii(desc);
  w.end_object();
}

}  // namespace

std::string file_text(Labels& labels, py::handle image, py::handle anns, py::handle version, py::handle ndigits,
                      const std::function<py::object()>& image_path) {
  json::Writer w(true, "  ");
  hostjson::Markers m;
  w.begin_object();
  w.key_ascii("version");
  hostjson::write_value(w, version.ptr(), m);
  w.key_ascii("flags");
  w.begin_object();
  w.end_object();
  w.key_ascii("shapes");
  w.begin_array();
  // A null handle still produces an empty "shapes" array, and ndigits is not looked at in that
  // case.
  if (anns) {
    hostjson::Ndigits nd(ndigits);
    for (py::handle ann : anns) {
      py::object points = ann.attr(state().points);
      size_t n = host::length(points);
      // Skipped before write_shape, so the category of such an annotation is not asked for.
      if (n < 2) continue;
      std::vector<double> xy;
      xy.reserve(2 * n);
      hostjson::for_each_vertex(points, [&](double x, double y) {
        xy.push_back(x);
        xy.push_back(y);
      });
      write_shape(w, labels, ann, nd.get(), m, xy);
    }
  }
  w.end_array();
  w.key_ascii("imagePath");
  // The callback runs after the shapes loop, so an error from a label or a point goes up before
  // the image path is computed.
  hostjson::write_value(w, image_path().ptr(), m);
  w.key_ascii("imageData");
  w.null();
  w.key_ascii("imageHeight");
  write_int(w, image.attr(state().height), m);
  w.key_ascii("imageWidth");
  write_int(w, image.attr(state().width), m);
  w.end_object();
  return w.take();
}

}  // namespace tavrel::polyjson

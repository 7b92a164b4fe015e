// Image sources: ImageSource (the interface), ArraySource (pixels in memory), RasterSource
// (a raster file read window by window) and open_source, which picks one for a value.
#include <pybind11/pybind11.h>

#include "infer/tilerun/ops.h"
#include "infer/tilerun/state.h"

namespace tavrel::tilerun {
namespace {

void init_base(py::object self, host::IntArg width, host::IntArg height, py::object geo, py::object name) {
  self.attr("width") = width;
  self.attr("height") = height;
  self.attr("geo") = geo;
  self.attr("name") = name;
}

void call_base_init(py::object self, py::object width, py::object height, py::object geo, py::object name) {
  // The initialiser is fetched from the class object, not from self, because self's own `__init__`
  // is the subclass's and would call itself again. Being unbound, it needs self passed explicitly.
  state().image_source_cls.attr("__init__")(self, width, height, geo, name);
}

// The array library's conversions, in the order that makes a conforming array pass untouched.
py::object normalised_image(py::handle image_rgb) {
  py::object np = state().numpy;
  py::object arr = np.attr("asarray")(image_rgb);
  py::object uint8 = np.attr("uint8");
  const int64_t ndim = host::to_int64(arr.attr("ndim"));
  // One image, grey or in channels: a stack of images (or a bare row) would pass as a taller
  // image and fail only when a prediction stacks its windows.
  if (ndim != 2 && ndim != 3)
    host::raise_value_error("image_rgb must be an (H, W) grey or (H, W, C) image, got an array of shape " +
                            host::repr(arr.attr("shape")));
  if (ndim == 2) {
    py::tuple add_axis = py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                        py::slice(py::none(), py::none(), py::none()), py::none());
    arr = np.attr("repeat")(arr[add_axis], 3, py::arg("axis") = 2);
  }
  if (!host::compare(arr.attr("dtype"), uint8, Py_EQ))
    arr = np.attr("clip")(arr, 0, 255).attr("astype")(uint8);
  arr = arr[py::make_tuple(py::ellipsis(), py::slice(py::none(), py::int_(3), py::none()))];
  return np.attr("ascontiguousarray")(arr);
}

void init_raster(py::object self, py::object path, py::object bands, py::object stretch) {
  py::object read_georef = bind_raster_reader("read_raster_georef");
  py::object p = state().path_type(path);
  self.attr("path") = p;
  // The reader must return exactly five values; a different count fails in the unpacking.
  std::vector<py::object> header = host::unpack(read_georef(p), 5);
  py::object georef = header[0], width = header[1], height = header[2], count = header[3];
  // Two lists are kept because an empty result has two meanings: nothing was asked for, or nothing
  // asked for exists. With a count of 1, the request (1, 2, 3) keeps (1); with a count of 3, the
  // request (4,) keeps nothing and is refused as "band 4 out of range 1..3". The order of the
  // request is preserved, since it decides which band becomes red, green and blue.
  py::list asked, kept;
  for (py::handle b : bands) {
    asked.append(b);
    if (host::compare(b, count, Py_LE)) kept.append(b);
  }
  // Bands the raster lacks are left out (the default 1, 2, 3 on a grey raster), but a request
  // that names none of its bands is refused rather than read as band 1.
  if (kept.empty() && !asked.empty())
    host::raise_value_error("band " + host::to_str(asked[0]) + " out of range 1.." + host::to_str(count) + " in " +
                            host::to_str(p));
  // kept can be empty here only when the request itself was empty, and then band 1 is read.
  self.attr("bands") = kept.empty() ? py::make_tuple(1) : py::tuple(kept);
  self.attr("stretch") = stretch;
  py::object geo = georef.is_none() ? py::none() : georef.attr("to_json")();
  call_base_init(self, width, height, geo, p.attr("name"));
}

// Entries must be in lower case with their dot, since open_source lowers the path's suffix before
// comparing: "A.TIF" matches ".tif".
const char* const RASTER_SUFFIXES[] = {".tif", ".tiff", ".vrt", ".jp2"};

py::object open_source(py::object src, py::object geo) {
  State& s = state();
  if (py::isinstance(src, s.numpy.attr("ndarray")))
    return s.array_source_cls(src, py::arg("geo") = geo);
  py::object p = s.path_type(src);
  std::string text = host::to_str(p);
  // As the host's open refuses it: no file name holds NUL, and the system would cut it there.
  if (text.find('\0') != std::string::npos) host::raise_value_error("embedded null byte");
  std::string suffix = host::to_str(p.attr("suffix").attr("lower")());
  for (const char* raster_suffix : RASTER_SUFFIXES)
    if (suffix == raster_suffix) return s.raster_source_cls(p);
  py::object cv2 = host::import_module("cv2");
  // A path that names no file cannot decode; asking the decoder would only make it print a warning.
  // Anything else that is not a regular file is refused before the decoder opens it: a FIFO
  // would block that open forever.
  if (!host::truth(p.attr("is_file")())) {
    if (host::truth(p.attr("exists")())) host::raise(PyExc_OSError, "cannot read image " + text + ": not a regular file");
    host::raise_file_not_found("cannot read image " + text);
  }
  py::object decoded = cv2.attr("imread")(text, cv2.attr("IMREAD_COLOR"));
  // The file is there (checked above): it holds nothing the decoder reads.
  if (decoded.is_none()) host::raise(PyExc_OSError, "cannot decode image " + text + ": not an image file, or a broken one");
  py::object rgb = cv2.attr("cvtColor")(decoded, cv2.attr("COLOR_BGR2RGB"));
  return s.array_source_cls(rgb, py::arg("geo") = geo, py::arg("name") = p.attr("name"));
}

}  // namespace

void add_sources(py::module_ m) {
  using host::ArrayArg;
  using host::IntArg;
  State& s = state();
  py::object base = host::make_class(m, "ImageSource", py::tuple());
  base.attr("__doc__") =
      "An image of `width` x `height` pixels handing out 8-bit RGB windows.\n\n"
      "Subclasses read pixels in `window`; `full` and the predictions read through it. `geo` is the\n"
      "georeference (a JSON-ready dict, or None) and `name` the image's name.";
  s.image_source_cls = base;
  host::def_init(base, &init_base, py::arg("width"), py::arg("height"), py::arg("geo") = py::none(),
      py::arg("name") = "", py::doc("Keeps width, height, geo and name as attributes, as given."));
  host::def_method(base, "window",
      [](py::object, IntArg, IntArg, IntArg, IntArg, IntArg) -> ArrayArg { host::raise_not_implemented(); },
      py::arg("x0"), py::arg("y0"), py::arg("w"), py::arg("h"), py::arg("pad_value") = 114,
      py::doc("The (h, w, C) uint8 window whose top-left pixel is (x0, y0), pad_value where it lies\n"
              "outside the image. The base class holds no pixels: NotImplementedError."));
  host::def_method(base, "full",
      [](py::object self) {
        return ArrayArg(self.attr("window")(0, 0, self.attr("width"), self.attr("height"))); },
      py::doc("The whole image, (height, width, C) uint8, read through this source's own window."));

  py::object arr = host::make_class(m, "ArraySource", py::make_tuple(base));
  s.array_source_cls = arr;
  arr.attr("__doc__") = "An image held in memory as an (H, W, C) uint8 array, shared when it conforms.";
  host::def_init(arr,
      [](py::object self, ArrayArg image_rgb, py::object geo, py::object name) {
        py::object image = normalised_image(image_rgb);
        self.attr("image") = image;
        py::tuple shape = image.attr("shape");
        call_base_init(self, shape[1], shape[0], geo, name);
      },
      py::arg("image_rgb"), py::arg("geo") = py::none(), py::arg("name") = "",
      py::doc("image_rgb is (H, W) grey, repeated into three channels, or (H, W, C) with its first three\n"
              "channels kept; values of another dtype are clipped to [0, 255] and cast to uint8. The result\n"
              "is `image`, (H, W, min(C, 3)) uint8 C-contiguous, sharing the caller's memory when it\n"
              "already is one; width and height are W and H. An array of other than two or three\n"
              "dimensions is a ValueError. Predictions read three channels: a source of one or two\n"
              "channels serves windows, not predictions."));
  host::def_method(arr, "window",
      [](py::object self, IntArg x0, IntArg y0, IntArg w, IntArg h, IntArg pad_value) {
        return ArrayArg(TileOps().extract_chip(self.attr("image"), x0, y0, w, h, pad_value));
      },
      py::arg("x0"), py::arg("y0"), py::arg("w"), py::arg("h"), py::arg("pad_value") = 114,
      py::doc("A new (h, w, C) uint8 array: the image's pixels from (x0, y0), pad_value outside it."));

  py::object raster = host::make_class(m, "RasterSource", py::make_tuple(base));
  s.raster_source_cls = raster;
  raster.attr("__doc__") = "A raster file (GeoTIFF, VRT, JPEG 2000) read window by window; it holds no pixels.";
  host::def_init(raster, &init_raster, py::arg("path"), py::arg("bands") = py::make_tuple(1, 2, 3),
                 py::arg("stretch") = "percentile",
                 py::doc("Reads the raster's header only: width, height, band count and georeference (geo, as\n"
                         "JSON). bands are the 1-based bands that make a window's red, green and blue; those\n"
                         "the raster lacks are left out (the default (1, 2, 3) reads band 1 of a grey raster),\n"
                         "and a request naming none of its bands is a ValueError. stretch (\"percentile\",\n"
                         "\"minmax\" or \"none\") maps each band's values to 8 bits as windows are read. name\n"
                         "is the file's name."));
  host::def_method(raster, "window",
      [](py::object self, IntArg x0, IntArg y0, IntArg w, IntArg h, IntArg pad_value) {
        py::object read_window = bind_raster_reader("read_raster_window");
        return ArrayArg(read_window(self.attr("path"), x0, y0, w, h, py::arg("bands") = self.attr("bands"),
                                    py::arg("stretch") = self.attr("stretch"), py::arg("pad_value") = pad_value));
      },
      py::arg("x0"), py::arg("y0"), py::arg("w"), py::arg("h"), py::arg("pad_value") = 114,
      py::doc("A new (h, w, 3) uint8 RGB array read from the file at (x0, y0) with the source's bands and\n"
              "stretch as they are at the call, pad_value outside the raster."));

  m.def("open_source", &open_source, py::arg("src"), py::arg("geo") = py::none(),
        "An ImageSource for src. A NumPy array is an ArraySource with geo; a path ending in .tif, .tiff,\n"
        ".vrt or .jp2 (any case) is a RasterSource, with the raster's own georeference (geo unused); any\n"
        "other path is an image file decoded into an RGB ArraySource with geo, named after the file. A\n"
        "missing file is a FileNotFoundError; a path that is not a regular file, or a file that does not\n"
        "decode as an image, an OSError; a path holding NUL a ValueError.");
}

}  // namespace tavrel::tilerun

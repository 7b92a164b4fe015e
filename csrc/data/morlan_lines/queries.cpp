// MorlanDoc lookups, views, next ids, appends, per-class counts, subset and merge.
#include <vector>

#include "data/morlan_lines/doc.h"
#include "data/morlan_lines/records.h"
#include "host/ops.h"

namespace tavrel::lines {

namespace {

// The largest `attr` of the records plus 1; 0 without records.
py::object next_id(py::handle records, py::handle attr) {
  // A null `best` means that no record has been seen yet, so negative ids work too: -5 and -3 give
  // -2. Gaps are not filled: 3 and 7 give 8.
  py::object best;
  each(records, [&](py::object r) {
    py::object v = get(r, attr);
    if (!best || host::compare(v, best, Py_GT)) best = v;
  });
  if (!best) return py::int_(0);
  return best + py::int_(1);
}

// The order of the categories is kept, so doc_merge's comparison depends on it. An entry without a
// name raises KeyError.
py::list names_of(py::handle categories) {
  py::list out;
  each(categories, [&](py::object c) { out.append(need(c, state().n.name)); });
  return out;
}

// The category ids as the entries hold them.
std::vector<py::object> ids_of(py::handle categories) {
  std::vector<py::object> out;
  each(categories, [&](py::object c) { out.push_back(need(c, state().n.id)); });
  return out;
}

// Documents whose category names agree position by position may still number them differently:
// each of `other`'s ids goes to the receiver's id at the same position (the first position, when
// an id repeats). Ids already equal there, and ids the host cannot hash, are left out.
py::dict category_remap(py::handle self, py::handle other) {
  std::vector<py::object> mine = ids_of(get(self, state().n.categories));
  std::vector<py::object> theirs = ids_of(get(other, state().n.categories));
  py::dict remap;
  py::set seen;
  for (size_t k = 0; k < theirs.size() && k < mine.size(); ++k) {
    if (!hashable(theirs[k]) || host::contains(seen, theirs[k])) continue;
    seen.add(theirs[k]);
    if (!host::compare(theirs[k], mine[k])) remap[theirs[k]] = mine[k];
  }
  return remap;
}

// The receiver's id for an annotation's category id; the id itself when it has no other.
py::object remapped(py::handle remap, py::object cid) {
  if (PyDict_GET_SIZE(remap.ptr()) == 0 || !hashable(cid)) return cid;
  PyObject* found = PyDict_GetItemWithError(remap.ptr(), cid.ptr());
  if (found) return py::reinterpret_borrow<py::object>(found);
  if (PyErr_Occurred()) throw py::error_already_set();
  return cid;
}

// The copy is shallow: later key changes leave `mapping` alone, but the values are shared.
py::dict new_dict(py::handle mapping) {
  py::dict d;
  if (PyDict_Merge(d.ptr(), mapping.ptr(), 1) != 0) throw py::error_already_set();
  return d;
}

// The class is looked up at each call, so a replaced MorlanDoc is honoured. The type of `self`
// plays no part, even when it is a subclass.
py::object make_doc(py::object categories, py::object images, py::object anns, py::object info) {
  return module_attr("MorlanDoc")(py::arg("categories") = categories, py::arg("images") = images,
                                  py::arg("annotations") = anns, py::arg("info") = info);
}

}  // namespace

Py_ssize_t doc_len(py::handle self) { return py::len(get(self, state().n.images)); }

py::set doc_category_ids(py::handle self) {
  py::set ids;
  each(get(self, state().n.categories), [&](py::object c) { ids.add(host::to_pyint(need(c, state().n.id))); });
  return ids;
}

// The first entry whose id matches wins, and an unknown id is named by its own text: 7 gives "7".
py::str doc_category_name(py::handle self, py::handle cid) {
  const Names& n = state().n;
  for (py::handle c : get(self, n.categories))
    if (host::compare(host::to_pyint(need(c, n.id)), cid)) return py::str(need(c, n.name));
  return py::str(cid);
}

// The first matching entry decides, and without n_points it counts as 2. An id with no entry
// raises KeyError, where doc_category_name falls back to text.
py::int_ doc_n_points_of(py::handle self, py::handle cid) {
  const Names& n = state().n;
  for (py::handle c : get(self, n.categories)) {
    if (!host::compare(host::to_pyint(need(c, n.id)), cid)) continue;
    py::object k = maybe(c, n.n_points);
    return k ? host::to_pyint(k) : py::int_(2);
  }
  host::raise_key_error(cid);
}

// With duplicate ids the later image replaces the earlier one.
py::dict doc_image_by_id(py::handle self) {
  py::dict out;
  each(get(self, state().n.images), [&](py::object img) { out[get(img, state().n.id)] = img; });
  return out;
}

// Image ids used by annotations come first, in first-seen order, even when no image has that id;
// images without annotations follow with empty lists.
py::dict doc_anns_by_image(py::handle self) {
  const Names& n = state().n;
  py::dict out;
  each(get(self, n.annotations), [&](py::object ann) {
    py::object key = get(ann, n.image_id);
    PyObject* lst = PyDict_GetItemWithError(out.ptr(), key.ptr());
    if (!lst) {
      if (PyErr_Occurred()) throw py::error_already_set();
      py::list fresh;
      out[key] = fresh;
      // The pointer is borrowed: `out` now holds the list and keeps it alive after `fresh` goes
      // out of scope.
      lst = fresh.ptr();
    }
    if (PyList_Append(lst, ann.ptr()) != 0) throw py::error_already_set();
  });
  each(get(self, n.images), [&](py::object img) {
    py::object key = get(img, n.id);
    if (!out.contains(key)) out[key] = py::list();
  });
  return out;
}

// Nothing is reserved: two calls with no append between them give the same id.
py::object doc_next_image_id(py::handle self) { return next_id(get(self, state().n.images), state().n.id); }
py::object doc_next_annotation_id(py::handle self) { return next_id(get(self, state().n.annotations), state().n.id); }

py::object doc_add_image(py::handle self, py::object image) {
  get(self, state().n.images).attr("append")(image);
  return image;
}

py::object doc_add_annotation(py::handle self, py::object ann) {
  get(self, state().n.annotations).attr("append")(ann);
  return ann;
}

py::dict doc_per_class_counts(const DocOps& ops, py::handle self) {
  const Names& n = state().n;
  // Keys in first-seen order with their counts; one dictionary lookup per annotation.
  py::dict slot;  // key -> index into counts
  py::list keys;
  std::vector<long long> counts;
  auto bump = [&](py::handle key, long long by) {
    PyObject* i = PyDict_GetItemWithError(slot.ptr(), key.ptr());
    if (!i) {
      if (PyErr_Occurred()) throw py::error_already_set();
      slot[key] = py::int_(counts.size());
      keys.append(key);
      counts.push_back(by);
      return;
    }
    counts[PyLong_AsSize_t(i)] += by;
  };
  py::object cats = get(self, n.categories);
  bool own = ops.own_method(self, Method::DocCategoryName);
  py::object name_of = own ? py::object() : py::reinterpret_borrow<py::object>(self).attr("category_name");
  // The first entry of each id names it, as category_name's scan would.
  py::dict first_name;
  each(cats, [&](py::object c) {
    py::object cid = host::to_pyint(need(c, n.id));
    if (!own) {
      bump(name_of(cid), 0);
      return;
    }
    PyObject* known = PyDict_GetItemWithError(first_name.ptr(), cid.ptr());
    if (!known && PyErr_Occurred()) throw py::error_already_set();
    py::object name = known ? py::reinterpret_borrow<py::object>(known) : py::str(need(c, n.name));
    if (!known) first_name[cid] = name;
    bump(name, 0);
  });
  each(get(self, n.annotations), [&](py::object ann) {
    py::object cid = get(ann, n.category_id);
    if (!own) {
      bump(name_of(cid), 1);
      return;
    }
    if (!hashable(cid)) {
      // An id that cannot be a key is named by the scan itself.
      bump(doc_category_name(self, cid), 1);
      return;
    }
    PyObject* known = PyDict_GetItemWithError(first_name.ptr(), cid.ptr());
    if (!known && PyErr_Occurred()) throw py::error_already_set();
    bump(known ? py::reinterpret_borrow<py::object>(known) : py::str(cid), 1);
  });
  py::dict out;
  for (size_t i = 0; i < counts.size(); ++i) out[keys[i]] = py::int_(counts[i]);
  return out;
}

// Records keep their order and are passed on as the same objects, not copies. Requested ids
// without an image are ignored.
py::object doc_subset(py::handle self, py::handle image_ids) {
  const Names& n = state().n;
  py::set keep;
  each(image_ids, [&](py::object v) { keep.add(host::to_pyint(v)); });
  py::list images, anns;
  each(get(self, n.images), [&](py::object img) {
    if (host::contains(keep, get(img, n.id))) images.append(img);
  });
  // Annotations are chosen by image_id alone, so one whose image is absent from the document stays
  // if its id was asked for.
  each(get(self, n.annotations), [&](py::object ann) {
    if (host::contains(keep, get(ann, n.image_id))) anns.append(ann);
  });
  return make_doc(new_list(get(self, n.categories)), images, anns, new_dict(get(self, n.info)));
}

py::object doc_merge(const DocOps& ops, py::handle self, py::handle other) {
  const Names& n = state().n;
  if (names_of(get(self, n.categories)).not_equal(names_of(get(other, n.categories))))
    host::raise_value_error("cannot merge docs with different categories");
  py::dict categories = category_remap(self, other);
  py::object images = new_list(get(self, n.images));
  py::object anns = new_list(get(self, n.annotations));
  py::object result = make_doc(new_list(get(self, n.categories)), images, anns, new_dict(get(self, n.info)));
  py::object img_off = result.attr("next_image_id")();
  py::object ann_off = result.attr("next_annotation_id")();
  // New records go to side lists first, so a failure leaves nothing half-built behind.
  py::list new_images, new_anns;
  py::dict remap;
  const py::object* image_fields = state().image_fields;
  const py::object* ann_fields = state().ann_fields;
  Py_ssize_t i = 0;
  each(get(other, n.images), [&](py::object img) {
    py::object v[kImageFieldCount];
    for (int k = 1; k < kImageFieldCount; ++k) v[k] = get(img, image_fields[k]);
    v[0] = img_off + py::int_(i++);
    remap[get(img, n.id)] = v[0];
    new_images.append(make_image(ops, v));
  });
  Py_ssize_t j = 0;
  each(get(other, n.annotations), [&](py::object ann) {
    py::object v[kAnnFieldCount];
    for (int k = 2; k < kAnnFieldCount; ++k) v[k] = get(ann, ann_fields[k]);
    v[0] = ann_off + py::int_(j++);
    v[1] = need(remap, get(ann, n.image_id));
    v[2] = remapped(categories, v[2]);
    new_anns.append(make_annotation(ops, v));
  });
  get(result, n.images).attr("extend")(new_images);
  get(result, n.annotations).attr("extend")(new_anns);
  return result;
}

}  // namespace tavrel::lines

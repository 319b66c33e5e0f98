/*
 * Implements _WaveMapView, a read-only mapping from stem strings to a frequency, a cosine wave or
 * a sine wave, chosen by the view's kind and backed by one shared FreqMap. Every lookup goes
 * through row_of_token, which turns a str key into a map row and gives -1 for anything else.
 * getitem, get and __contains__ build on that row, and value_at makes the Python value for it.
 * register_map_views must run before any view is used: it defines the type, registers it as a
 * collections.abc.Mapping and caches the view classes that keys(), values() and items() wrap the
 * instance in.
 */
#include "_wave/maps.hpp"

#include "_wave/arrays.hpp"

#include "py_string.hpp"

#include <cstring>
#include <string>

namespace vexo::wave_binding {
namespace {

// collections.abc KeysView, ValuesView, ItemsView; never torn down, as the module lives on.
nb::object* key_views = new nb::object[3];

// A Frequency view returns a Python float. A wave view computes both waves of the row, copies the
// one of its kind into a new float64 array of kSignalLength samples and returns that array, so
// each access builds a separate array.
nb::object value_at(const WaveMapView& v, int32_t row) {
    const wave::FreqMap& map = *v.map;
    if (v.kind == MapKind::Frequency) return nb::float_(map.frequency[row]);
    // Computed on access: the core keeps no samples per stem.
    double cos256[wave::kSignalLength], sin256[wave::kSignalLength];
    map.wave(static_cast<std::size_t>(row), cos256, sin256);
    void* data = nullptr;
    nb::object out = new_array({static_cast<std::size_t>(wave::kSignalLength)}, Kind::Float64, &data);
    std::memcpy(data, v.kind == MapKind::Cosine ? cos256 : sin256, sizeof cos256);
    // Read-only, so a write raises instead of silently changing an array that no other access will
    // ever see.
    out.attr("flags").attr("writeable") = false;
    return out;
}

// A non-str key gives -1, so it counts as absent.
int32_t find(const WaveMapView& v, nb::handle key) { return row_of_token(*v.map, key); }

nb::object getitem(const WaveMapView& v, nb::handle key) {
    const int32_t row = find(v, key);
    if (row < 0) {
        // The key object itself is the KeyError argument, as a dict lookup would raise it.
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw nb::python_error();
    }
    return value_at(v, row);
}

nb::object get(const WaveMapView& v, nb::handle key, nb::handle fallback) {
    const int32_t row = find(v, key);
    // The default is borrowed and returned unchanged, and the binding makes it None when omitted.
    return row < 0 ? nb::borrow(fallback) : value_at(v, row);
}

nb::list key_list(const WaveMapView& v) {
    nb::list keys;
    // Stems in the map's own order. __iter__ iterates over this list, which is built in full
    // before the first key is produced.
    for (const std::string& stem : v.map->stems) keys.append(nb::str(stem.data(), stem.size()));
    return keys;
}

const char* kind_name(MapKind kind) {
    switch (kind) {
        case MapKind::Frequency: return "frequency map";
        case MapKind::Cosine: return "cosine waves";
        case MapKind::Sine: return "sine waves";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

}  // namespace

int32_t row_of_token(const wave::FreqMap& map, nb::handle token) {
    if (PyUnicode_Check(token.ptr())) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(token.ptr(), &size);
        // UTF-8 encoding can fail, for example on lone surrogates, and that failure is raised as a
        // Python error.
        if (!utf8) throw nb::python_error();
        return map.find(std::string_view(utf8, static_cast<std::size_t>(size)));
    }
    // Hashing a non-str key makes an unhashable key raise TypeError, while any hashable non-str
    // key is simply absent.
    if (PyObject_Hash(token.ptr()) == -1) throw nb::python_error();
    return -1;
}

void register_map_views(nb::module_& m) {
    nb::class_<WaveMapView>(m, "_WaveMapView")
        .def("__len__", [](const WaveMapView& v) { return v.map->size(); })
        .def("__contains__", [](const WaveMapView& v, nb::handle key) { return find(v, key) >= 0; })
        .def("__getitem__", &getitem)
        .def("get", &get, nb::arg("key"), nb::arg("default") = nb::none())
        .def("__iter__", [](const WaveMapView& v) { return nb::iter(key_list(v)); })
        .def("keys", [](nb::handle self) { return key_views[0](self); })
        .def("values", [](nb::handle self) { return key_views[1](self); })
        .def("items", [](nb::handle self) { return key_views[2](self); })
        .def("__eq__", [](nb::handle self, nb::handle other) {
            // Builds dict(self) and compares it with other, so a view equals any mapping with the
            // same items.
            return nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type))(self).equal(other);
        })
        .def("__repr__", [](const WaveMapView& v) {
            return "<" + std::string(kind_name(v.kind)) + " of " + std::to_string(v.map->size()) + " stems>";
        });
    // Unhashable, like a dict, to stay consistent with an __eq__ that compares contents.
    m.attr("_WaveMapView").attr("__hash__") = nb::none();
    nb::module_ abc = nb::module_::import_("collections.abc");
    // Registering as a virtual subclass makes isinstance(view, Mapping) true but inherits no mixin
    // methods, so every method above is defined on the type itself.
    abc.attr("Mapping").attr("register")(m.attr("_WaveMapView"));
    // keys(), values() and items() index these entries, so they are filled here, before any view
    // can be handed out.
    key_views[0] = abc.attr("KeysView");
    key_views[1] = abc.attr("ValuesView");
    key_views[2] = abc.attr("ItemsView");
}

nb::object make_map_view(std::shared_ptr<const wave::FreqMap> map, MapKind kind) {
    return nb::cast(WaveMapView{std::move(map), kind});
}

// Returns nullptr for a foreign object and also for a view of another kind, so callers can tell
// whether an attribute still holds one of ours.
const WaveMapView* as_map_view(nb::handle obj, MapKind kind) {
    if (!nb::isinstance<WaveMapView>(obj)) return nullptr;
    const WaveMapView* v = nb::inst_ptr<WaveMapView>(obj);
    return v->kind == kind ? v : nullptr;
}

}  // namespace vexo::wave_binding

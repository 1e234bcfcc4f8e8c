#include "module/batch_arrays.hpp"

#include <algorithm>
#include <bit>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "core/memory_limits.hpp"

namespace kelvane {

namespace {

namespace npy = py::detail;

constexpr int kEnsureArray = npy::npy_api::NPY_ARRAY_ENSUREARRAY_;
constexpr int kAligned = npy::npy_api::NPY_ARRAY_ALIGNED_;
constexpr int kCContiguous = npy::npy_api::NPY_ARRAY_C_CONTIGUOUS_;
constexpr int kForceCast = npy::npy_api::NPY_ARRAY_FORCECAST_;
constexpr int kEnsureCopy = 0x0020;  // NPY_ARRAY_ENSURECOPY

// PyArray_FromAny with a failure as a null object (the error cleared): the
// caster then fails as it does for any argument it cannot take. A conversion
// that ran out of memory, or was interrupted (KeyboardInterrupt and the other
// errors that are not an Exception), raises its own error instead.
py::object array_from_any(py::handle source, py::dtype* type, int flags) {
    PyObject* raw = npy::npy_api::get().PyArray_FromAny_(source.ptr(), type ? type->release().ptr() : nullptr, 0,
                                                           0, flags, nullptr);
    if (raw == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(raw);
}

py::object private_copy(const py::array& array, py::dtype type) {
    return array_from_any(array, &type, kEnsureArray | kForceCast | kCContiguous | kAligned | kEnsureCopy);
}

bool byte_swapped(const py::array& array) {
    constexpr bool little_endian_host = std::endian::native == std::endian::little;
    return array.dtype().byteorder() == (little_endian_host ? '>' : '<');
}

template <size_t kBytes>
using Bits = std::conditional_t<kBytes == 1, uint8_t,
                                std::conditional_t<kBytes == 2, uint16_t, std::conditional_t<kBytes == 4, uint32_t, uint64_t>>>;

template <class T, bool kSwap>
T read_value(const char* at) {
    Bits<sizeof(T)> bits;
    std::memcpy(&bits, at, sizeof(bits));
    if constexpr (kSwap && sizeof(T) == 2) bits = __builtin_bswap16(bits);
    if constexpr (kSwap && sizeof(T) == 4) bits = __builtin_bswap32(bits);
    if constexpr (kSwap && sizeof(T) == 8) bits = __builtin_bswap64(bits);
    return std::bit_cast<T>(bits);
}

template <class T>
bool fits_int32(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        // Fractions are truncated towards zero, so (-2**31 - 1, 2**31) fits; NaN does not.
        return v > -2147483649.0 && v < 2147483648.0;
    } else if constexpr (std::is_signed_v<T>) {
        return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
    } else {
        return v <= static_cast<std::make_unsigned_t<int32_t>>(std::numeric_limits<int32_t>::max());
    }
}

// Whether the real part of every value of a private complex128 array fits.
bool real_parts_fit(const py::array& array) {
    const double* values = static_cast<const double*>(array.data());
    bool fits = true;
    for (py::ssize_t i = 0, n = array.size(); i < n; ++i) fits &= fits_int32(values[2 * i]);
    return fits;
}

// `count` values `step` bytes apart, each read once, tested and narrowed.
// Booleans read as 0 and 1, whatever byte holds them.
template <class T, bool kTruth, bool kSwap, bool kUnitStep>
bool narrow_run(const char* at, py::ssize_t count, py::ssize_t step, int32_t* out) {
    if constexpr (kUnitStep) step = sizeof(T);
    bool fits = true;
    for (py::ssize_t k = 0; k < count; ++k) {
        T v = read_value<T, kSwap>(at + k * step);
        if constexpr (kTruth) v = v != 0;
        const bool ok = fits_int32(v);
        fits &= ok;
        // Integers wrap (the result is dropped when one did not fit); a real
        // out of range must not reach the conversion at all.
        if constexpr (std::is_floating_point_v<T>) {
            out[k] = static_cast<int32_t>(ok ? v : T(0));
        } else {
            out[k] = static_cast<int32_t>(v);
        }
    }
    return fits;
}

// Reads every value of `array` once, in row-major order, whatever its strides,
// byte order and alignment, and writes it narrowed to `out`; false when one
// does not fit. Dimensions laid out one after the other are walked as one.
template <class T, bool kTruth = false>
bool narrow_each(const py::array& array, int32_t* out) {
    if (array.size() == 0) return true;
    std::vector<py::ssize_t> extent, stride;
    for (py::ssize_t d = 0; d < array.ndim(); ++d) {
        if (array.shape(d) == 1) continue;
        if (!extent.empty() && stride.back() == array.strides(d) * array.shape(d)) {
            extent.back() *= array.shape(d);
            stride.back() = array.strides(d);
        } else {
            extent.push_back(array.shape(d));
            stride.push_back(array.strides(d));
        }
    }
    if (extent.empty()) {
        extent.push_back(1);
        stride.push_back(static_cast<py::ssize_t>(sizeof(T)));
    }
    const size_t inner = extent.size() - 1;
    const bool swap = byte_swapped(array), unit = stride[inner] == static_cast<py::ssize_t>(sizeof(T));
    auto run = unit ? (swap ? &narrow_run<T, kTruth, true, true> : &narrow_run<T, kTruth, false, true>)
                    : (swap ? &narrow_run<T, kTruth, true, false> : &narrow_run<T, kTruth, false, false>);
    std::vector<py::ssize_t> index(inner, 0);
    const char* row = static_cast<const char*>(array.data());
    bool fits = true;
    for (;;) {
        fits &= run(row, extent[inner], stride[inner], out);
        out += extent[inner];
        size_t d = inner;
        for (; d > 0; --d) {
            row += stride[d - 1];
            if (++index[d - 1] < extent[d - 1]) break;
            row -= stride[d - 1] * extent[d - 1];
            index[d - 1] = 0;
        }
        if (d == 0) return fits;
    }
}

// The narrowed copy of an array of integers or booleans of any width, or of
// float32 or float64 values, in any byte order and layout; null when a value
// does not fit.
py::object narrowed_array(const py::array& array) {
    std::vector<py::ssize_t> shape(array.shape(), array.shape() + array.ndim());
    py::array_t<int32_t> narrowed(shape);
    int32_t* out = narrowed.mutable_data();
    const char kind = array.dtype().kind();
    const bool is_signed = kind == 'i';
    bool fits = false;
    switch (array.itemsize()) {
        case 1:
            if (kind == 'b') fits = narrow_each<uint8_t, true>(array, out);
            else fits = is_signed ? narrow_each<int8_t>(array, out) : narrow_each<uint8_t>(array, out);
            break;
        case 2:
            fits = is_signed ? narrow_each<int16_t>(array, out) : narrow_each<uint16_t>(array, out);
            break;
        case 4:
            if (kind == 'f') fits = narrow_each<float>(array, out);
            else fits = is_signed ? narrow_each<int32_t>(array, out) : narrow_each<uint32_t>(array, out);
            break;
        case 8:
            if (kind == 'f') fits = narrow_each<double>(array, out);
            else fits = is_signed ? narrow_each<int64_t>(array, out) : narrow_each<uint64_t>(array, out);
            break;
        default:
            return py::object();
    }
    return fits ? py::object(std::move(narrowed)) : py::object();
}

// The field of a structure of one integer field, as a view of the array;
// null for any other array. NumPy casts such a structure by the field's bits,
// so a uint64 near 2**64 would wrap into range.
py::object sole_integer_field(const py::array& array) {
    if (array.dtype().kind() != 'V') return py::object();
    const py::object names = array.dtype().attr("names");
    if (names.is_none() || py::len(names) != 1) return py::object();
    const py::object field = array[names[py::int_(0)]];
    const auto view = py::reinterpret_borrow<py::array>(field);
    const char kind = view.dtype().kind();
    if (view.ndim() != array.ndim() || (kind != 'i' && kind != 'u')) return py::object();
    return field;
}

// The most 0-d arrays an element is unwrapped through. An element comes boxed
// once or twice (a 0-d array put into an object array, perhaps in a 0-d object
// array of its own) and nothing nests them deeper on purpose, while one that
// holds itself, directly or through others, would be unwrapped for ever with
// the interpreter lock held.
constexpr int kMaxElementNesting = 32;

bool plain_0d_array(const py::object& element) {
    return Py_TYPE(element.ptr()) == npy::npy_api::get().PyArray_Type_ &&
           py::reinterpret_borrow<py::array>(element).ndim() == 0;
}

// What a 0-d object array element holds; null for anything else. NumPy's cast
// reads such an element as what it holds (a subclass it converts as any other
// object, through its __int__ or __float__).
py::object held_object(const py::object& element) {
    if (!plain_0d_array(element) || py::reinterpret_borrow<py::array>(element).dtype().kind() != 'O') {
        return py::object();
    }
    return element.attr("item")();
}

// `element` replaced by what it holds while it is a 0-d object array; null when
// it nests deeper than kMaxElementNesting of them.
py::object element_value(py::object element) {
    for (int unwrapped = 0;; ++unwrapped) {
        py::object inner = held_object(element);
        if (!inner) return element;
        if (unwrapped == kMaxElementNesting) return py::object();
        element = std::move(inner);
    }
}

// An element of an object array read by value. NumPy casts an element that is
// a plain 0-d array by its bits, so a uint64 near 2**64 would wrap into range:
// a 0-d integer array, also inside 0-d object arrays or as the field of a 0-d
// structure, is taken as its Python int instead. Only the object arrays count
// towards the nesting, as in the other batch arrays.
py::object integer_value(py::object element) {
    element = element_value(std::move(element));
    if (!element || !plain_0d_array(element)) return element;
    auto array = py::reinterpret_borrow<py::array>(element);
    if (py::object field = sole_integer_field(array)) {
        element = std::move(field);
        array = py::reinterpret_borrow<py::array>(element);
    }
    const char kind = array.dtype().kind();
    return kind == 'i' || kind == 'u' ? element.attr("item")() : element;
}

// A private copy of the object array with each element as value() gives it;
// null when one cannot be read or nests too deeply.
template <class Value>
py::object object_values(const py::array& objects, Value value_of) {
    const py::object copy = private_copy(objects, py::dtype("O"));
    if (!copy) return copy;
    auto values = py::reinterpret_borrow<py::array>(copy);
    PyObject** slots = static_cast<PyObject**>(values.mutable_data());
    try {
        for (py::ssize_t k = 0, n = values.size(); k < n; ++k) {
            // NumPy reads an unset slot as None; only a plain array holds anything.
            if (slots[k] == nullptr || Py_TYPE(slots[k]) != npy::npy_api::get().PyArray_Type_) continue;
            PyObject* element = slots[k];
            py::object value = value_of(py::reinterpret_borrow<py::object>(element));
            if (!value) return py::object();
            slots[k] = value.release().ptr();
            Py_DECREF(element);
        }
    } catch (const py::error_already_set&) {
        return py::object();
    }
    return copy;
}

bool plain_int32(const py::array& array) {
    return array.dtype().kind() == 'i' && array.itemsize() == 4 && !byte_swapped(array) &&
           (array.flags() & kCContiguous) != 0 && (array.flags() & kAligned) != 0;
}

// An ndarray itself (not a subclass, which the conversion reads as its plain
// data) already of the type and layout a conversion would give: used as it
// is, without asking NumPy, as small calls convert five of them each.
bool exact_ndarray(py::handle source) { return Py_TYPE(source.ptr()) == npy::npy_api::get().PyArray_Type_; }

}  // namespace

py::object int32_array_of(py::handle source) {
    if (exact_ndarray(source) && plain_int32(py::reinterpret_borrow<py::array>(source))) {
        return py::reinterpret_borrow<py::object>(source);
    }
    // The caller's object as an array of its own type; a subclass, such as a
    // masked array, as its plain data.
    const py::object converted = array_from_any(source, nullptr, kEnsureArray);
    if (!converted) return py::object();
    const auto own = py::reinterpret_borrow<py::array>(converted);
    const char kind = own.dtype().kind();
    if (kind == 'V') {
        if (const py::object field = sole_integer_field(own)) {
            return narrowed_array(py::reinterpret_borrow<py::array>(field));
        }
    }
    if (kind == 'i' || kind == 'u' || kind == 'b') {
        return plain_int32(own) ? py::object(own) : narrowed_array(own);
    }
    if (kind == 'f' && (own.itemsize() == 4 || own.itemsize() == 8)) return narrowed_array(own);
    // Any other kind NumPy casts first, into a private 64-bit array whose
    // values are then tested: other reals as float64, anything else
    // (datetimes, objects, strings, a structure of one other field) as int64, an
    // object array's elements by their values. Complex values are tested by
    // their real parts before NumPy drops the imaginary ones, with its
    // warning, from the private copy.
    if (kind == 'c') {
        const py::object wide = private_copy(own, py::dtype::of<std::complex<double>>());
        if (!wide || !real_parts_fit(py::reinterpret_borrow<py::array>(wide))) return py::object();
        const py::object real = private_copy(py::reinterpret_borrow<py::array>(wide), py::dtype::of<double>());
        return real ? narrowed_array(py::reinterpret_borrow<py::array>(real)) : py::object();
    }
    const bool real = kind == 'f';
    const py::object values = kind == 'O' ? object_values(own, integer_value) : py::object(own);
    if (!values) return py::object();
    const py::object wide = private_copy(py::reinterpret_borrow<py::array>(values),
                                         real ? py::dtype::of<double>() : py::dtype::of<int64_t>());
    return wide ? narrowed_array(py::reinterpret_borrow<py::array>(wide)) : py::object();
}

py::object forced_array(py::handle source, py::dtype type) {
    if (exact_ndarray(source)) {
        const auto array = py::reinterpret_borrow<py::array>(source);
        if ((array.flags() & kCContiguous) != 0 && (array.flags() & kAligned) != 0 &&
            npy::npy_api::get().PyArray_EquivTypes_(array.dtype().ptr(), type.ptr())) {
            return py::reinterpret_borrow<py::object>(source);
        }
    }
    return array_from_any(source, &type, kEnsureArray | kCContiguous | kForceCast);
}

py::object nesting_checked_source(py::handle source, const py::dtype& type) {
    if (py::isinstance<py::array>(source) && py::reinterpret_borrow<py::array>(source).dtype().kind() != 'O') {
        return py::reinterpret_borrow<py::object>(source);
    }
    // Anything else is found as an array first, to see whether it holds objects.
    const py::object found = array_from_any(source, nullptr, kEnsureArray);
    if (!found) return py::reinterpret_borrow<py::object>(source);  // the cast refuses it, as before
    const auto array = py::reinterpret_borrow<py::array>(found);
    if (array.dtype().kind() == 'O') return object_values(array, element_value);
    // Values found as `type` are those the cast would make. So are those an
    // object's __array__ gave, once cast: asking it again would call it twice.
    // Any other are cast from the caller's object, as before: NumPy reads a
    // sequence's Python numbers as `type` directly, not through the type it
    // found for them.
    if (npy::npy_api::get().PyArray_EquivTypes_(array.dtype().ptr(), type.ptr())) return found;
    if (py::hasattr(source, "__array__")) return found;
    return py::reinterpret_borrow<py::object>(source);
}

ArrayShape shape_of(const py::array& array) {
    ArrayShape shape;
    shape.ndim = array.ndim();
    for (int64_t k = 0; k < 3 && k < shape.ndim; ++k) shape.extent[k] = array.shape(k);
    return shape;
}

StructureBatch make_batch(const BatchArrays& a) {
    BatchArrayViews views{a.numbers.data(),   shape_of(a.numbers), a.positions.data(),
                          shape_of(a.positions), a.cells.data(),   shape_of(a.cells),
                          a.pbc.data(),       shape_of(a.pbc),     a.offsets.data(),
                          shape_of(a.offsets)};
    return make_structure_batch(views);
}

namespace {

// Never empty storage: an empty array still has a non-null data pointer, and
// the batch checks tell missing arrays by null ones.
template <class T>
std::vector<T> copy_of(const T* data, int64_t count) {
    std::vector<T> copy;
    copy.reserve(static_cast<size_t>(count > 0 ? count : 1));
    if (count > 0) copy.assign(data, data + count);
    return copy;
}

}  // namespace

BatchCopy copy_batch(const BatchArrays& arrays) {
    const StructureBatch b = make_batch(arrays);
    BatchCopy copy;
    try {
        copy.numbers = copy_of(b.numbers, b.n_atoms);
        copy.positions = copy_of(b.positions, 3 * b.n_atoms);
        copy.cells = copy_of(b.cells, 9 * b.n_structures);
        copy.pbc = copy_of(b.pbc, 3 * b.n_structures);
        copy.offsets = copy_of(b.offsets, b.n_structures + 1);
    } catch (const std::bad_alloc&) {
        const double atoms = static_cast<double>(b.n_atoms), structures = static_cast<double>(b.n_structures);
        throw_not_enough_memory("the copy of the batch arrays",
                                atoms * (sizeof(int32_t) + 3 * sizeof(double)) +
                                    structures * (9 * sizeof(double) + 3 * sizeof(int32_t) + sizeof(int64_t)) +
                                    sizeof(int64_t));
    }
    copy.view = b;
    copy.view.numbers = copy.numbers.data();
    copy.view.positions = copy.positions.data();
    copy.view.cells = copy.cells.data();
    copy.view.pbc = copy.pbc.data();
    copy.view.offsets = copy.offsets.data();
    return copy;
}

}  // namespace kelvane

#include "module/batch_arrays.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace kelvane {

namespace {

// The range test of a contiguous, aligned, native-order integer array, in one
// pass without calls back into NumPy: such arrays (int64 from ASE or from
// lists of ints) are the common case.
template <class T>
bool integers_fit_int32(const py::array& array) {
    const T* values = static_cast<const T*>(array.data());
    T lo = values[0], hi = values[0];
    for (py::ssize_t i = 1, n = array.size(); i < n; ++i) {
        lo = std::min(lo, values[i]);
        hi = std::max(hi, values[i]);
    }
    constexpr int64_t low_end = std::numeric_limits<int32_t>::min();
    constexpr int64_t high_end = std::numeric_limits<int32_t>::max();
    if constexpr (std::is_signed_v<T>) {
        return lo >= low_end && hi <= high_end;
    } else {
        return hi <= static_cast<uint64_t>(high_end);
    }
}

bool plain_layout(const py::array& array) {
    constexpr int aligned = 0x0100;  // NPY_ARRAY_ALIGNED
    const int flags = array.flags();
    const char order = array.dtype().byteorder();
    return (flags & py::array::c_style) != 0 && (flags & aligned) != 0 && (order == '=' || order == '|');
}

}  // namespace

bool values_fit_int32(const py::array& array) {
    if (array.size() == 0) return true;
    const char kind = array.dtype().kind();
    const py::ssize_t width = array.itemsize();
    if (kind == 'b' || (kind == 'i' && width <= 4) || (kind == 'u' && width < 4)) return true;
    if ((kind == 'i' || kind == 'u') && (width == 4 || width == 8) && plain_layout(array)) {
        if (kind == 'i') return integers_fit_int32<int64_t>(array);
        return width == 4 ? integers_fit_int32<uint32_t>(array) : integers_fit_int32<uint64_t>(array);
    }
    py::object values = array;
    switch (kind) {
        case 'i':
        case 'u':
        case 'f':
            break;
        case 'c':
            values = array.attr("real");  // the cast keeps the real part
            break;
        case 'm':
        case 'M':
            values = array.attr("astype")("int64");
            break;
        default:
            return true;
    }
    try {
        const double lo = values.attr("min")().cast<double>();
        const double hi = values.attr("max")().cast<double>();
        // Fractions are truncated towards zero, so (-2**31 - 1, 2**31) fits.
        return lo > -2147483649.0 && hi < 2147483648.0;
    } catch (const py::error_already_set&) {
        return false;
    } catch (const py::cast_error&) {
        return false;
    }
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
    copy.numbers = copy_of(b.numbers, b.n_atoms);
    copy.positions = copy_of(b.positions, 3 * b.n_atoms);
    copy.cells = copy_of(b.cells, 9 * b.n_structures);
    copy.pbc = copy_of(b.pbc, 3 * b.n_structures);
    copy.offsets = copy_of(b.offsets, b.n_structures + 1);
    copy.view = b;
    copy.view.numbers = copy.numbers.data();
    copy.view.positions = copy.positions.data();
    copy.view.cells = copy.cells.data();
    copy.view.pbc = copy.pbc.data();
    copy.view.offsets = copy.offsets.data();
    return copy;
}

}  // namespace kelvane

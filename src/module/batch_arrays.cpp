#include "module/batch_arrays.hpp"

namespace kelvane {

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

}  // namespace kelvane

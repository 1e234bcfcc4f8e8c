// A model file path as Python's own file functions pass it. The options keep
// the bytes handed to the file system; a str stands for the bytes that
// os.fsencode gives (file-system encoding with surrogate escapes), so a name
// read from a folder that is not valid UTF-8 still names its file, and the
// field reads back as os.fsdecode of the bytes, which can be set again.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace kelvane {

struct FilePath {
    std::string bytes;
};

}  // namespace kelvane

namespace pybind11::detail {

// Takes str, bytes, bytearray and os.PathLike, as open() does; anything else,
// or a str that has no bytes in the file-system encoding, is refused with the
// usual argument TypeError. The name stays "str" so that the signatures and
// that message read as they did with a plain string field.
template <>
struct type_caster<kelvane::FilePath> {
    PYBIND11_TYPE_CASTER(kelvane::FilePath, const_name("str"));
    bool load(handle source, bool convert);
    static handle cast(const kelvane::FilePath& path, return_value_policy policy, handle parent);
};

}  // namespace pybind11::detail

namespace kelvane {

namespace py = pybind11;

// Registers the std::string `field` as the read/write path property `name`,
// with the signatures of a plain field (self, then the value).
template <class Record>
py::class_<Record>& def_path_readwrite(py::class_<Record>& cls, const char* name, std::string Record::*field) {
    return cls.def_property(
        name, py::cpp_function([field](const Record& record) { return FilePath{record.*field}; }, py::is_method(cls)),
        py::cpp_function([field](Record& record, FilePath path) { record.*field = std::move(path.bytes); },
                         py::is_method(cls)));
}

}  // namespace kelvane

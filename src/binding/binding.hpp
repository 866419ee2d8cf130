// The Python side of sonoweave: RAII guards over the C API, the call-boundary
// conventions every entry point follows, and the pieces module.cpp assembles.
// The only code of the project that sees Python.h.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../simd/targets.hpp"
#include "../common/ratio.hpp"
#include "../tables/tables.hpp"

namespace sonoweave::py {

// An owned reference. Instead of Py_XDECREF on every return path, hold it in a Ref.
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(PyObject* owned) noexcept : p_(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref gone(std::exchange(p_, std::exchange(other.p_, nullptr)));
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// A buffer view released on every path unless kept. Instead of PyBuffer_Release before
// each return, acquire through one of these. The view lives in the caller's storage, so
// that keep() can hand it, still acquired, to whoever releases that storage later.
class BufferView {
public:
    explicit BufferView(Py_buffer& storage) noexcept : view_(storage) {}
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held_) PyBuffer_Release(&view_);
    }
    // False with the interpreter's error set when the object refuses.
    bool acquire(PyObject* obj, int flags) noexcept {
        held_ = PyObject_GetBuffer(obj, &view_, flags) == 0;
        return held_;
    }
    // The view stays acquired past this guard; the storage's owner releases it.
    void keep() noexcept { held_ = false; }
    Py_buffer& operator*() noexcept { return view_; }
    Py_buffer* operator->() noexcept { return &view_; }

private:
    Py_buffer& view_;
    bool held_ = false;
};

// No guard releases the interpreter lock: a thread the interpreter ends at exit is ended
// inside PyEval_RestoreThread by a forced unwind, which must not meet a noexcept frame or
// run destructors that touch Python objects without the lock. See Converter_process.

// ---- errors ---------------------------------------------------------------

// Raises `type` with `message` (UTF-8) as its single argument. Always returns null.
PyObject* raise(PyObject* type, std::string_view message) noexcept;

// The failed-conversion TypeError: "'<type>' object cannot be converted to '<target>'".
PyObject* raise_conversion_error(PyObject* obj, const char* target) noexcept;

// With an error set by converting the argument `name`: a plain TypeError becomes
// "argument '<name>': <text>" keeping the original's __cause__; others pass unchanged.
void wrap_argument_error(const char* name) noexcept;

// An internal failure: writes a diagnostic to stderr and raises PanicException
// (derived from BaseException). Always returns null.
PyObject* raise_panic(const char* message, const char* where) noexcept;

// Runs an entry point so that no C++ exception reaches the interpreter:
// std::bad_alloc, std::length_error and the table budget's refusal become MemoryError,
// anything else a PanicException. `f` returns a new reference or null with the error set.
template <class F>
PyObject* boundary(const char* where, F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::length_error&) {
        return PyErr_NoMemory();
    } catch (const BudgetExceeded& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
        return nullptr;
    } catch (const std::exception& e) {
        return raise_panic(e.what(), where);
    } catch (...) {
        return raise_panic(nullptr, where);
    }
}

// ---- argument binding -------------------------------------------------------

struct ParameterTable {
    const char* class_name;  // null for module functions
    const char* function_name;
    const char* const* positional;
    std::size_t positional_count;
    std::size_t positional_only;
    std::size_t required;
};

// Binds args/kwargs to the table's parameters; a slot stays null for an optional
// parameter not given. False with a TypeError set on a binding error.
bool bind_arguments(const ParameterTable& table, PyObject* args, PyObject* kwargs,
                    PyObject** slots) noexcept;

// ---- conversions (false with the error set; not yet wrapped) -----------------

bool to_u32(PyObject* obj, std::uint32_t& out) noexcept;
bool to_u16(PyObject* obj, std::uint16_t& out) noexcept;
// The view stays valid while obj lives.
bool to_text(PyObject* obj, std::string_view& out) noexcept;
using RatePairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
bool to_rate_pairs(PyObject* obj, RatePairs& out);  // may throw std::bad_alloc

// The text in double quotes with Rust-style escapes, for messages that echo input; past
// 64 characters, the first 64 and then `... (N characters)`.
std::string quoted(PyObject* str);  // may throw std::bad_alloc

// ---- the pieces of the module -------------------------------------------------

PyObject* converter_type() noexcept;  // borrowed; created on first call

// The kernel target every converter of the process runs: the best this CPU has, or
// the one SONOWEAVE_KERNEL named, chosen once when the module is created.
const simd::Target& kernel_target() noexcept;

// process releases the GIL for a call of at least this much work (Converter::work);
// below it, handing the lock over costs more than another thread gains.
std::uint64_t release_work() noexcept;
PyObject* prewarm(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
PyObject* table_count(PyObject* module, PyObject* unused) noexcept;

// "sample rates A and B reduce to the ratio down:up, above the largest supported factor
// ...", for rates whose ratio r is not supported.
PyObject* raise_ratio_too_large(std::uint32_t in_rate, std::uint32_t out_rate, Ratio r) noexcept;

}  // namespace sonoweave::py

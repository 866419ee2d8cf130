// Module initialisation, and the two module functions over the table registry.
//
// In Python terms:
//
//     Converter = <the type of converter_type.cpp>
//     def prewarm(pairs) -> int: ...    # build tables ahead of a fork
//     def table_count() -> int: ...
//     __version__ = SONOWEAVE_VERSION  # pyproject.toml's, passed by CMakeLists.txt
//     __all__ = ["Converter", "prewarm", "table_count", "__version__"]
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "../simd/targets.hpp"
#include "../convert/convert.hpp"
#include "../tables/tables.hpp"
#include "binding.hpp"
#include "texts.hpp"

namespace sonoweave::py {

namespace {
const char* const prewarm_params[] = {"pairs"};
const simd::Target* chosen_target = nullptr;
// The work (multiply-adds) from which a released call gains; below it the hand-off
// costs more (benchmarks/threads.py). See release_work().
std::uint64_t release_threshold = 80000;
const ParameterTable prewarm_table{nullptr, "prewarm", prewarm_params, 1, 0, 1};
}  // namespace

PyObject* prewarm(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return boundary("prewarm", [&]() -> PyObject* {
        PyObject* arg;
        if (!bind_arguments(prewarm_table, args, kwargs, &arg)) return nullptr;
        RatePairs pairs;
        if (!to_rate_pairs(arg, pairs)) {
            wrap_argument_error("pairs");
            return nullptr;
        }
        // Every pair is checked before any table is built: the tables a converter of each
        // ratio reads on this process's kernels.
        std::vector<Ratio> ratios;
        ratios.reserve(pairs.size());
        for (auto [in_rate, out_rate] : pairs) {
            const auto r = resampling(in_rate, out_rate);
            if (!r) continue;
            if (!r->supported()) return raise_ratio_too_large(in_rate, out_rate, *r);
            ratios.push_back(*r);
        }
        const fir::Kernels& kernels = kernel_set(kernel_target()).fir;
        for (const Ratio r : ratios) fir_table(r, kernels);
        return PyLong_FromUnsignedLongLong(registry::count());
    });
}

PyObject* table_count(PyObject*, PyObject*) noexcept {
    return boundary("table_count",
                    [&]() -> PyObject* { return PyLong_FromUnsignedLongLong(registry::count()); });
}

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "sonoweave", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyMethodDef prewarm_def = {
    "prewarm", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(prewarm)),
    METH_VARARGS | METH_KEYWORDS,
    "prewarm(pairs)\n--\n\n"
    "Build coefficient tables ahead of time.\n\n"
    "Call this from the forkserver parent during preload: the tables are then\n"
    "inherited copy-on-write by every agent and, being immutable, are never\n"
    "dirtied \xe2\x80\x94 so they cost zero per-agent private memory."};

PyMethodDef table_count_def = {"table_count", table_count, METH_NOARGS, "table_count()\n--\n\n"};

PyObject* module_cache = nullptr;

// Appends the name to the module's __all__, then sets the attribute.
bool add_public(PyObject* module, PyObject* name, PyObject* value) {
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    if (!PyList_Check(all.get())) return raise_conversion_error(all.get(), text::target_list), false;
    if (PyList_Append(all.get(), name) < 0)
        return raise_panic(text::all_append_failed, text::module_initialisation), false;
    return PyObject_SetAttr(module, name, value) == 0;
}

// The interpreter's error is printed and an internal failure raised in its place.
bool api_failure() {
    PyErr_Print();
    raise_panic(text::api_call_failed, text::module_initialisation);
    return false;
}

bool add_text_name(PyObject* module, const char* name, PyObject* value) {
    Ref key(PyUnicode_FromString(name));
    if (!key) return api_failure();
    return add_public(module, key.get(), value);
}

bool add_function(PyObject* module, PyMethodDef* def) {
    Ref module_name(PyModule_GetNameObject(module));
    if (!module_name) return false;
    Ref function(PyCMethod_New(def, module, module_name.get(), nullptr));
    if (!function) return false;
    Ref name(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return false;
    if (!PyUnicode_Check(name.get())) return raise_conversion_error(name.get(), text::target_str), false;
    return add_public(module, name.get(), function.get());
}

bool populate(PyObject* module) {
    PyObject* type = converter_type();
    if (!type || !add_text_name(module, "Converter", type)) return false;
    if (!add_function(module, &prewarm_def) || !add_function(module, &table_count_def)) return false;
    Ref version(PyUnicode_FromString(SONOWEAVE_VERSION));
    if (!version) return api_failure();
    return add_text_name(module, "__version__", version.get());
}

// Sets out to the decimal number `text` spells: only digits, at most `digits` of them
// (so the value cannot wrap), and at most `most`.
bool whole_number(const char* text, std::size_t digits, std::uint64_t most, std::uint64_t& out) {
    if (std::strlen(text) > digits) return false;
    std::uint64_t value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    }
    if (value > most) return false;
    out = value;
    return true;
}

// The environment's choices, read once, when the module is first created.
// SONOWEAVE_KERNEL names the kernel target to run (the best one this CPU has, if unset
// or empty); SONOWEAVE_TABLE_BUDGET_MB sets the table memory budget in MiB;
// SONOWEAVE_RELEASE_WORK the work from which process releases the GIL.
bool read_environment() {
    const char* name = std::getenv("SONOWEAVE_KERNEL");
    const simd::Target* target = name && *name ? simd::find(name) : &simd::best();
    if (!target || !target->supported()) {
        // The targets, all or those this CPU has, for the message.
        auto listed = [](bool supported_only) {
            std::string names;
            for (const simd::Target& t : simd::targets())
                if (!supported_only || t.supported())
                    names += (names.empty() ? "" : text::kernel_separator) + std::string(t.name);
            return names;
        };
        if (!target)
            PyErr_Format(PyExc_ImportError, text::unknown_kernel, name, listed(false).c_str());
        else
            PyErr_Format(PyExc_ImportError, text::unsupported_kernel, name, listed(true).c_str());
        return false;
    }
    if (const char* value = std::getenv("SONOWEAVE_TABLE_BUDGET_MB"); value && *value) {
        // A whole number of MiB, at most 2^40 (a budget beyond any machine).
        std::uint64_t mib = 0;
        if (!whole_number(value, 13, std::uint64_t{1} << 40, mib)) {
            PyErr_SetString(PyExc_ImportError, text::bad_table_budget);
            return false;
        }
        registry::set_budget(mib << 20);
    }
    if (const char* value = std::getenv("SONOWEAVE_RELEASE_WORK"); value && *value) {
        std::uint64_t work = 0;
        if (!whole_number(value, 16, std::uint64_t{1} << 50, work)) {
            PyErr_SetString(PyExc_ImportError, text::bad_release_work);
            return false;
        }
        release_threshold = work;
    }
    chosen_target = target;
    return true;
}

PyObject* init() {
    // Only the main interpreter (id 0) may have the module: its state is process-wide,
    // and a sub-interpreter that imported first must not lock the main one out.
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, text::no_error_set);
        return nullptr;
    }
    if (id != 0) {
        PyErr_SetString(PyExc_ImportError, text::sub_interpreter);
        return nullptr;
    }
    if (module_cache) return Py_NewRef(module_cache);
    if (!read_environment()) return nullptr;
    Ref module(PyModule_Create2(&module_def, PYTHON_ABI_VERSION));
    if (!module || !populate(module.get())) return nullptr;
    if (!module_cache) module_cache = Py_NewRef(module.get());
    return Py_NewRef(module_cache);
}

}  // namespace

const simd::Target& kernel_target() noexcept { return chosen_target ? *chosen_target : simd::best(); }

std::uint64_t release_work() noexcept { return release_threshold; }

}  // namespace sonoweave::py

PyMODINIT_FUNC PyInit_sonoweave() {
    return sonoweave::py::boundary(sonoweave::py::text::module_initialisation,
                                   [] { return sonoweave::py::init(); });
}

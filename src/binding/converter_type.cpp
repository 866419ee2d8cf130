// The Converter type: construction, process, reset, latency_samples, and the
// per-instance borrow flag that keeps two calls off one converter.
//
// In Python terms:
//
//     class Converter:
//         def __new__(cls, in_rate, in_channels, out_rate, out_channels, out_dtype="i16"): ...
//         def process(self, data) -> bytes: ...   # lock released for long numeric work
//         def reset(self) -> None: ...
//         @property
//         def latency_samples(self) -> int: ...
#include <optional>
#include <type_traits>

#include "../convert/convert.hpp"
#include "binding.hpp"
#include "texts.hpp"

namespace sonoweave::py {
namespace {

struct ConverterObject {
    PyObject_HEAD
    Converter conv;
    Py_ssize_t borrow;  // 0 free, -1 held by one call, n > 0 held by n readers
};

PyObject* type_object = nullptr;

ConverterObject* receiver(PyObject* self) noexcept {
    if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type_object))) {
        raise_conversion_error(self, text::target_converter);
        return nullptr;
    }
    return reinterpret_cast<ConverterObject*>(self);
}

void end_borrow(ConverterObject* obj) noexcept {
    obj->borrow = 0;
    Py_DECREF(reinterpret_cast<PyObject*>(obj));
}

// The exclusive hold of process and reset, ended on every path unless kept.
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(ConverterObject* obj) noexcept : obj_(obj) {
        if (obj->borrow != 0) {
            obj_ = nullptr;
            PyErr_SetString(PyExc_RuntimeError, text::already_borrowed);
            return;
        }
        obj->borrow = -1;
        Py_INCREF(reinterpret_cast<PyObject*>(obj));
    }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ~ExclusiveBorrow() {
        if (obj_) end_borrow(obj_);
    }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    // The hold stays on past this guard; end_borrow ends it.
    ConverterObject* keep() noexcept { return std::exchange(obj_, nullptr); }

private:
    ConverterObject* obj_;
};

const char* const new_params[] = {"in_rate", "in_channels", "out_rate", "out_channels", "out_dtype"};
const ParameterTable new_table{"Converter", "__new__", new_params, 5, 0, 4};

const char* const process_params[] = {"data"};
const ParameterTable process_table{"Converter", "process", process_params, 1, 0, 1};

bool convert_argument(bool ok, const char* name) noexcept {
    if (!ok) wrap_argument_error(name);
    return ok;
}

PyObject* Converter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return boundary("Converter.__new__", [&]() -> PyObject* {
        PyObject* a[5];
        if (!bind_arguments(new_table, args, kwargs, a)) return nullptr;
        std::uint32_t in_rate, out_rate;
        std::uint16_t in_channels, out_channels;
        if (!convert_argument(to_u32(a[0], in_rate), "in_rate") ||
            !convert_argument(to_u16(a[1], in_channels), "in_channels") ||
            !convert_argument(to_u32(a[2], out_rate), "out_rate") ||
            !convert_argument(to_u16(a[3], out_channels), "out_channels"))
            return nullptr;
        std::string_view dtype = "i16";
        if (a[4] && !convert_argument(to_text(a[4], dtype), "out_dtype")) return nullptr;
        const std::optional<SampleFormat> format = parse_sample_format(dtype);
        if (!format)
            return raise(PyExc_ValueError, text::bad_dtype + quoted(a[4]));
        switch (check_config(in_rate, in_channels, out_rate, out_channels)) {
        case ConfigStatus::ok: break;
        case ConfigStatus::zero_rate: return raise(PyExc_ValueError, text::zero_rate);
        case ConfigStatus::zero_channels: return raise(PyExc_ValueError, text::zero_channels);
        case ConfigStatus::ratio_too_large: return raise_ratio_too_large(in_rate, out_rate, Ratio::of(in_rate, out_rate));
        }
        Converter conv(in_rate, in_channels, out_rate, out_channels, *format, kernel_set(kernel_target()));

        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* self = (alloc ? alloc : PyType_GenericAlloc)(type, 0);
        if (!self) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_SystemError, text::no_error_set);
            return nullptr;
        }
        auto* obj = reinterpret_cast<ConverterObject*>(self);
        new (&obj->conv) Converter(std::move(conv));
        obj->borrow = 0;
        return self;
    });
}

void Converter_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<ConverterObject*>(self)->conv.~Converter();
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// One-byte unsigned items: no format, or B / c alone or after a byte-order prefix.
bool byte_format(const char* f) noexcept {
    if (!f) return true;
    if (f[0] == '@' || f[0] == '=' || f[0] == '<' || f[0] == '>' || f[0] == '!') ++f;
    return (f[0] == 'B' || f[0] == 'c') && f[1] == '\0';
}

// The vectorcall arguments as the tuple and dict the common binder reads.
bool pack_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref& tuple,
                    Ref& dict) noexcept {
    tuple = Ref(PyTuple_New(nargs));
    if (!tuple) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        if (PyTuple_SetItem(tuple.get(), i, args[i]) != 0) return false;
    }
    if (!kwnames) return true;
    dict = Ref(PyDict_New());
    if (!dict) return false;
    for (Py_ssize_t i = 0, n = PyTuple_Size(kwnames); i < n; ++i)
        if (PyDict_SetItem(dict.get(), PyTuple_GetItem(kwnames, i), args[nargs + i]) != 0) return false;
    return true;
}

// What a call that releases the lock holds across its unlocked run: the exclusive
// borrow, the acquired input view, and the sizes and place of the call. Plain data,
// because the interpreter may end the thread where the lock is taken back (see
// Converter_process), and nothing may then be destroyed.
struct UnlockedRun {
    ConverterObject* obj = nullptr;  // borrowed and referenced; null when there is no such run
    Py_buffer view;
    Converter::Call call;
    std::uint8_t* out;
};
static_assert(std::is_trivially_destructible_v<UnlockedRun>);

// The part of process with the lock held before the run. Returns the result, a new
// reference, or null with the error set. A call short enough to keep the lock is run
// here and is then complete; a longer one returns its result unfilled and hands `run`
// what the run and process_finish need.
//
// process(data) by position, the hot path, takes its argument straight from the
// interpreter's vector; any other spelling goes through the common binder and its
// messages.
// Never inlined into Converter_process: its exception handlers would give that frame a
// personality routine, which the unwinder then calls as a thread is ended at exit (the
// C++ runtime's own, where it is linked in statically, cannot read that unwinder's context).
[[gnu::noinline]] PyObject* process_begin(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames, UnlockedRun& run) noexcept {
    return boundary("Converter.process", [&]() -> PyObject* {
        PyObject* data;
        Ref tuple, dict;
        if (nargs == 1 && !kwnames) {
            data = args[0];
        } else if (!pack_arguments(args, nargs, kwnames, tuple, dict) ||
                   !bind_arguments(process_table, tuple.get(), dict.get(), &data)) {
            return nullptr;
        }
        ConverterObject* obj = receiver(self);
        if (!obj) return nullptr;
        ExclusiveBorrow borrow(obj);
        if (!borrow) return nullptr;

        BufferView view(run.view);
        if (!view.acquire(data, PyBUF_FULL_RO)) {
            wrap_argument_error("data");
            return nullptr;
        }
        if (!view->shape) return raise(PyExc_BufferError, text::shape_null);
        if (!view->strides) return raise(PyExc_BufferError, text::strides_null);
        if (view->itemsize != 1 || !byte_format(view->format))
            return raise(PyExc_BufferError, text::not_bytes);
        if (!PyBuffer_IsContiguous(&*view, 'C')) return raise(PyExc_ValueError, text::not_contiguous);

        // Everything that can fail happens here, before the stream moves.
        Converter& conv = obj->conv;
        Converter::Call call;
        if (!conv.measure(static_cast<std::size_t>(view->len), call)) return PyErr_NoMemory();
        conv.prepare(call);
        Ref result(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(call.out_bytes)));
        if (!result) return nullptr;
        // The new bytes object is ours alone until returned, so it is filled in place.
        auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(result.get()));
        // A short call keeps the GIL: handing it over and back costs more than a second
        // thread gains from so little work (benchmarks/threads.py), and nothing when there
        // is no frame.
        if (call.frames == 0 || conv.work(call) < release_work()) {
            conv.run(call, static_cast<const std::uint8_t*>(view->buf), out);
            return result.release();
        }
        view.keep();
        run.call = call;
        run.out = out;
        run.obj = borrow.keep();
        return result.release();
    });
}

// The part of process after an unlocked run, with the lock held again.
[[gnu::noinline]] void process_finish(UnlockedRun& run) noexcept {
    PyBuffer_Release(&run.view);
    end_borrow(run.obj);
}

// process(data). At exit, CPython 3.11 to 3.13 end a thread that asks for the lock back
// with pthread_exit inside PyEval_RestoreThread: a forced unwind, which calls
// std::terminate at a noexcept frame, and whose cleanups would run without the lock. So
// the lock is released and taken back here, in a frame that is not noexcept and holds
// nothing to destroy; what `run` holds is abandoned with the exiting process.
PyObject* Converter_process(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    UnlockedRun run;
    PyObject* result = process_begin(self, args, nargs, kwnames, run);
    if (!run.obj) return result;
    PyThreadState* state = PyEval_SaveThread();
    run.obj->conv.run(run.call, static_cast<const std::uint8_t*>(run.view.buf), run.out);
    PyEval_RestoreThread(state);
    process_finish(run);
    return result;
}

PyObject* Converter_reset(PyObject* self, PyObject*) noexcept {
    return boundary("Converter.reset", [&]() -> PyObject* {
        ConverterObject* obj = receiver(self);
        if (!obj) return nullptr;
        ExclusiveBorrow borrow(obj);
        if (!borrow) return nullptr;
        obj->conv.reset();
        Py_RETURN_NONE;
    });
}

PyObject* Converter_latency_samples(PyObject* self, void*) noexcept {
    return boundary("Converter.latency_samples", [&]() -> PyObject* {
        ConverterObject* obj = receiver(self);
        if (!obj) return nullptr;
        if (obj->borrow == -1) return raise(PyExc_RuntimeError, text::already_mutably_borrowed);
        ++obj->borrow;
        PyObject* value = PyLong_FromUnsignedLongLong(obj->conv.latency_samples());
        --obj->borrow;
        return value;
    });
}

PyMethodDef Converter_methods[] = {
    {"process", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Converter_process)),
     METH_FASTCALL | METH_KEYWORDS,
     "process($self, data)\n--\n\n"
     "Convert one buffer of interleaved little-endian int16 PCM.\n\n"
     "Accepts anything supporting the buffer protocol \xe2\x80\x94 `bytes`, `bytearray`,\n"
     "`memoryview`, `array.array`, a uint8 numpy view \xe2\x80\x94 so callers never have\n"
     "to copy into `bytes` first. The GIL is released around the filter loop\n"
     "of any call long enough to gain from it, so callers already offloading\n"
     "to a thread keep their parallelism."},
    {"reset", Converter_reset, METH_NOARGS, "reset($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef Converter_getset[] = {
    {"latency_samples", Converter_latency_samples, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char Converter_doc[] =
    "Converter(in_rate, in_channels, out_rate, out_channels, out_dtype=\"i16\")\n--\n\n"
    "Downmix + resample + dtype conversion for one audio stream.\n\n"
    "One instance per (consumer, source format, target format). Instances are\n"
    "cheap: the coefficient table is shared process-wide, so an instance holds\n"
    "only its own delay line.";

PyType_Slot Converter_slots[] = {
    {Py_tp_doc, const_cast<char*>(Converter_doc)},
    {Py_tp_new, reinterpret_cast<void*>(Converter_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Converter_dealloc)},
    {Py_tp_methods, Converter_methods},
    {Py_tp_getset, Converter_getset},
    {Py_tp_base, &PyBaseObject_Type},
    {0, nullptr},
};

PyType_Spec Converter_spec = {
    text::converter_type_name,
    sizeof(ConverterObject),
    0,
    Py_TPFLAGS_DEFAULT,
    Converter_slots,
};

}  // namespace

PyObject* converter_type() noexcept {
    if (!type_object) type_object = PyType_FromSpec(&Converter_spec);
    return type_object;
}

}  // namespace sonoweave::py

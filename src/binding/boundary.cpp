// The call boundary: argument binding and its messages, conversions of Python
// objects to native values, argument wrapping, and internal failures.
#include <cstdio>

#include "../tables/tables.hpp"
#include "binding.hpp"
#include "texts.hpp"

namespace sonoweave::py {

// Builds the str from an explicit length, so embedded NULs pass through. If building it fails (for
// instance on bytes that are not valid UTF-8), the decoding error stays set in place of `type`.
// Null is returned either way, and the Ref drops its reference after PyErr_SetObject has taken its
// own.
PyObject* raise(PyObject* type, std::string_view message) noexcept {
    Ref text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (text) PyErr_SetObject(type, text.get());
    return nullptr;
}

namespace {

// The qualified name of obj's type, or the fallback text when it cannot be read.
Ref type_qualname(PyObject* obj) noexcept {
    // A failure to read the qualified name is cleared and replaced by the fallback text. If even
    // that string cannot be made, the Ref is empty with that error set, and callers must check it.
    Ref name(PyType_GetQualName(Py_TYPE(obj)));
    if (!name) {
        PyErr_Clear();
        name = Ref(PyUnicode_FromString(text::unknown_type_name));
    }
    return name;
}

// The exception type is cached in a function-local static and never released. If creation fails,
// the static stays null with the error set, and the next call tries again.
PyObject* panic_type() noexcept {
    static PyObject* type = nullptr;
    if (!type)
        type = PyErr_NewExceptionWithDoc(text::panic_name, text::panic_doc, PyExc_BaseException,
                                         nullptr);
    return type;
}

}  // namespace

// On every path the result is null, with either the TypeError or whatever error stopped the type
// name or the message from being built.
PyObject* raise_conversion_error(PyObject* obj, const char* target) noexcept {
    Ref name = type_qualname(obj);
    if (!name) return nullptr;
    Ref message(PyUnicode_FromFormat(text::conversion_error, name.get(), target));
    if (message) PyErr_SetObject(PyExc_TypeError, message.get());
    return nullptr;
}

// The type is compared by identity, so TypeError subclasses are restored untouched. Once the error
// is fetched and normalized, the three Refs own it. If str() or any later step fails, the original
// error is lost and that step's error is what stays set. The wrapped error keeps the original's
// __cause__ but not the original itself or its traceback.
void wrap_argument_error(const char* name) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type != PyExc_TypeError) {
        PyErr_Restore(type, value, tb);
        return;
    }
    PyErr_NormalizeException(&type, &value, &tb);
    Ref old_type(type), old(value), old_tb(tb);
    Ref old_text(PyObject_Str(old.get()));
    if (!old_text) {
        PyErr_WriteUnraisable(old.get());
        Ref tname(PyType_GetName(Py_TYPE(old.get())));
        if (tname) {
            old_text = Ref(PyUnicode_FromFormat(text::unprintable_error, tname.get()));
        } else {
            PyErr_Clear();
            old_text = Ref(PyUnicode_FromString(text::unprintable_unnamed));
        }
        if (!old_text) return;
    }
    Ref message(PyUnicode_FromFormat(text::argument_error, name, old_text.get()));
    if (!message) return;
    Ref wrapped(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
    if (!wrapped) return;
    // PyException_GetCause returns a new reference, which PyException_SetCause steals, so nothing
    // here releases it.
    if (PyObject* cause = PyException_GetCause(old.get())) PyException_SetCause(wrapped.get(), cause);
    PyErr_SetObject(PyExc_TypeError, wrapped.get());
}

// The diagnostic reaches stderr before any Python object is created, so it survives even when
// raising fails.
PyObject* raise_panic(const char* message, const char* where) noexcept {
    if (!message) message = text::failure_without_message;
    std::fprintf(stderr, text::failure_diagnostic, where, message);
    if (PyObject* type = panic_type()) return raise(type, message);
    // Not even the exception type can be made: report it as a SystemError rather
    // than take the process down.
    PyErr_Clear();
    return raise(PyExc_SystemError, message);
}

PyObject* raise_ratio_too_large(std::uint32_t in_rate, std::uint32_t out_rate, Ratio r) noexcept {
    // Each value is widened to unsigned long to match the %lu conversions of the format text.
    return PyErr_Format(PyExc_ValueError, text::ratio_too_large, static_cast<unsigned long>(in_rate),
                        static_cast<unsigned long>(out_rate), static_cast<unsigned long>(r.down),
                        static_cast<unsigned long>(r.up), static_cast<unsigned long>(max_factor));
}

// ---- argument binding -------------------------------------------------------

namespace {

// Gives "Converter.process()" for a method when class_name is "Converter", or "prewarm()" for a
// module function.
std::string display_name(const ParameterTable& t) {
    std::string d;
    if (t.class_name) {
        d += t.class_name;
        d += '.';
    }
    d += t.function_name;
    d += "()";
    return d;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string name_list(const std::vector<const char*>& names) {
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            s += names.size() == 2 ? text::list_two
                                   : (i + 1 == names.size() ? text::list_last : text::list_comma);
        s += '\'';
        s += names[i];
        s += '\'';
    }
    return s;
}

// `slots` must hold positional_count entries. Every reference stored in them is borrowed from args
// or kwargs and is valid only while those live. Positionals fill the slots first, so a keyword
// naming one of them shows up as a duplicate.
bool bind(const ParameterTable& t, PyObject* args, PyObject* kwargs, PyObject** slots) {
    const std::size_t nargs = args ? static_cast<std::size_t>(PyTuple_Size(args)) : 0;
    for (std::size_t i = 0; i < t.positional_count; ++i) slots[i] = nullptr;
    for (std::size_t i = 0; i < nargs && i < t.positional_count; ++i)
        slots[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));

    if (nargs > t.positional_count) {
        const char* given = nargs == 1 ? text::given_one : text::given_many;
        // The range form applies when some parameters are optional. With required 2,
        // positional_count 3 and 4 given, it reports 2 to 3 expected and 4 given.
        if (t.required != t.positional_count)
            PyErr_Format(PyExc_TypeError, text::too_many_positional_range, display_name(t).c_str(),
                         t.required, t.positional_count, nargs, given);
        else
            PyErr_Format(PyExc_TypeError, text::too_many_positional, display_name(t).c_str(),
                         t.positional_count, nargs, given);
        return false;
    }

    std::vector<const char*> positional_only_given;
    if (kwargs) {
        Py_ssize_t at = 0;
        PyObject *key, *value;
        // Keywords are checked in dict order. An unknown name or a duplicate fails at once, so it
        // takes precedence over misused positional-only names, which are only collected here. A
        // non-str key matches nothing and is reported as unexpected.
        while (PyDict_Next(kwargs, &at, &key, &value)) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
            if (!utf8) PyErr_Clear();
            // The key's whole text, so that "pairs\0x" is not taken for "pairs".
            const std::string_view key_text(utf8 ? utf8 : "", utf8 ? static_cast<std::size_t>(size) : 0);
            std::size_t found = t.positional_count;
            for (std::size_t i = 0; utf8 && i < t.positional_count; ++i)
                if (key_text == t.positional[i]) found = i;
            if (found == t.positional_count) {
                PyErr_Format(PyExc_TypeError, text::unexpected_keyword, display_name(t).c_str(), key);
                return false;
            }
            if (found < t.positional_only) {
                positional_only_given.push_back(t.positional[found]);
                continue;
            }
            if (slots[found]) {
                PyErr_Format(PyExc_TypeError, text::multiple_values, display_name(t).c_str(),
                             t.positional[found]);
                return false;
            }
            slots[found] = value;
        }
    }
    // Reported after the whole dict has been read, so a single message names every positional-only
    // parameter that was passed by keyword.
    if (!positional_only_given.empty()) {
        PyErr_Format(PyExc_TypeError, text::positional_only_as_keyword, display_name(t).c_str(),
                     name_list(positional_only_given).c_str());
        return false;
    }
    // Only the required slots past the positional ones are checked. With required 3, one
    // positional and the third by keyword, only the second is listed as missing.
    if (nargs < t.required) {
        std::vector<const char*> missing;
        for (std::size_t i = nargs; i < t.required; ++i)
            if (!slots[i]) missing.push_back(t.positional[i]);
        if (!missing.empty()) {
            PyErr_Format(PyExc_TypeError, text::missing_positional, display_name(t).c_str(),
                         missing.size(), missing.size() == 1 ? text::missing_one : text::missing_many,
                         name_list(missing).c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

// Only std::bad_alloc, from building the messages and name lists, is turned into a Python error
// here.
bool bind_arguments(const ParameterTable& table, PyObject* args, PyObject* kwargs,
                    PyObject** slots) noexcept {
    try {
        return bind(table, args, kwargs, slots);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

// ---- conversions --------------------------------------------------------------

namespace {
void out_of_range() noexcept {
    PyErr_SetString(PyExc_OverflowError, text::out_of_range);
}
}  // namespace

// Exact or derived ints take the direct path, while other objects go through __index__, so a float
// fails with PyNumber_Index's TypeError. Negatives get the OverflowError of
// PyLong_AsUnsignedLongLong. The -1 sentinel counts as failure only with an error set. A value
// such as 4294967296 fits 64 bits but exceeds 0xFFFFFFFF, so it gets the out_of_range message.
bool to_u32(PyObject* obj, std::uint32_t& out) noexcept {
    unsigned long long v;
    if (PyLong_Check(obj)) {
        v = PyLong_AsUnsignedLongLong(obj);
    } else {
        Ref index(PyNumber_Index(obj));
        if (!index) return false;
        v = PyLong_AsUnsignedLongLong(index.get());
    }
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    if (v > 0xFFFFFFFFull) {
        out_of_range();
        return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool to_u16(PyObject* obj, std::uint16_t& out) noexcept {
    // 64 bits whatever the width of long (32 bits on Windows), with PyLong_AsLong's
    // own message past them: the same exception for the same value everywhere.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow) {
        PyErr_SetString(PyExc_OverflowError, text::too_large_for_long);
        return false;
    }
    // -1 is a valid return without an error. It passes this check and is then refused as out of
    // range by the next one.
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < 0 || v > 65535) {
        out_of_range();
        return false;
    }
    out = static_cast<std::uint16_t>(v);
    return true;
}

// The view points into the UTF-8 text the str object keeps. A str that cannot be encoded, such as
// one holding a lone surrogate, fails here with the encoder's error.
bool to_text(PyObject* obj, std::string_view& out) noexcept {
    if (!PyUnicode_Check(obj)) {
        raise_conversion_error(obj, text::target_str);
        return false;
    }
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!utf8) return false;
    out = std::string_view(utf8, static_cast<std::size_t>(size));
    return true;
}

// A str is refused first because it is itself a sequence and would otherwise fail item by item. A
// failing len() is cleared, since the length only sizes the reservation. On failure, `out` may
// already hold the pairs read before the bad item.
bool to_rate_pairs(PyObject* obj, RatePairs& out) {
    if (PyUnicode_Check(obj)) {
        raise(PyExc_TypeError, text::str_as_pairs);
        return false;
    }
    if (!PySequence_Check(obj)) {
        raise_conversion_error(obj, text::target_sequence);
        return false;
    }
    Py_ssize_t size = PySequence_Size(obj);
    if (size < 0)
        PyErr_Clear();
    else  // a length is only a hint: a hostile __len__ must not make us allocate
        out.reserve(static_cast<std::size_t>(size < 4096 ? size : 4096));
    Ref it(PyObject_GetIter(obj));
    if (!it) return false;
    // PyTuple_Check admits tuple subclasses. When PyIter_Next returns null, the loop ends either
    // on exhaustion or on an iterator error, and the final PyErr_Occurred tells the two apart.
    while (Ref item{PyIter_Next(it.get())}) {
        if (!PyTuple_Check(item.get())) {
            raise_conversion_error(item.get(), text::target_tuple);
            return false;
        }
        Py_ssize_t n = PyTuple_Size(item.get());
        if (n != 2) {
            PyErr_Format(PyExc_ValueError, text::pair_length, n);
            return false;
        }
        std::uint32_t a, b;
        if (!to_u32(PyTuple_GetItem(item.get(), 0), a) || !to_u32(PyTuple_GetItem(item.get(), 1), b))
            return false;
        out.emplace_back(a, b);
    }
    return !PyErr_Occurred();
}

namespace {

// This is the standard UTF-8 byte layout. For example, U+00E9 takes the two-byte branch: 0xC0|0x03
// and 0x80|0x29, giving C3 A9.
void append_utf8(std::string& s, Py_UCS4 c) {
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void append_code(std::string& s, Py_UCS4 c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    s += buf;
}

// Beyond ASCII a character is echoed as it is unless it is not printable or is a
// combining mark (categories Mn and Me), judged by the interpreter's Unicode database.
bool echo_as_is(Py_UCS4 c) {
    Ref ch(PyUnicode_FromOrdinal(static_cast<int>(c)));
    if (!ch) return PyErr_Clear(), false;
    Ref printable(PyObject_CallMethod(ch.get(), "isprintable", nullptr));
    if (!printable) return PyErr_Clear(), false;
    if (printable.get() != Py_True) return false;
    static PyObject* unicodedata = nullptr;
    if (!unicodedata) unicodedata = PyImport_ImportModule("unicodedata");
    if (!unicodedata) return PyErr_Clear(), true;
    Ref category(PyObject_CallMethod(unicodedata, "category", "O", ch.get()));
    if (!category) return PyErr_Clear(), true;
    const char* cat = PyUnicode_AsUTF8AndSize(category.get(), nullptr);
    if (!cat) return PyErr_Clear(), true;
    return !(cat[0] == 'M' && (cat[1] == 'n' || cat[1] == 'e'));
}

}  // namespace

std::string quoted(PyObject* str) {
    std::string s = "\"";
    // Characters are read one code point at a time from a str; every path that reaches here passes
    // a str.
    const Py_ssize_t n = PyUnicode_GetLength(str);
    // A long text is cut, so that the message costs little whatever the caller passed.
    constexpr Py_ssize_t most = 64;
    for (Py_ssize_t i = 0; i < n && i < most; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(str, i);
        switch (c) {
        case '"': s += "\\\""; break;
        case '\\': s += "\\\\"; break;
        case '\t': s += "\\t"; break;
        case '\r': s += "\\r"; break;
        case '\n': s += "\\n"; break;
        case 0: s += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F || (c > 0x7F && !echo_as_is(c)))
                append_code(s, c);
            else
                append_utf8(s, c);
        }
    }
    s += '"';
    // A 70-character text yields its first 64 characters, then cut_before, "70" and cut_after.
    // Exactly 64 characters are never cut.
    if (n > most) s += text::cut_before + std::to_string(n) + text::cut_after;
    return s;
}

}  // namespace sonoweave::py

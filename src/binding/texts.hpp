// The fixed texts of the module: its messages, the names its conversion errors give,
// and the names it registers its type and exception under.
//
// These texts are the module's contract. Callers match them exactly, byte for byte, so
// they are kept as they are, even where they name types this code does not have
// (PyString, Sequence, PyTuple, PyList, `Vec`). Change none of them without changing
// every caller that matches it.
//
// Outside the binding, one more text of the contract reaches Python as a
// PanicException's message: the table registry's "table registry poisoned:
// PoisonError { .. }" (src/tables/tables.cpp). Docstrings stay with the method tables
// they document.
//
// A text with % directives is a format for PyUnicode_FromFormat and PyErr_Format
// (%U and %S take objects) or, where noted, for the C library's printf family.
#pragma once

namespace sonoweave::py::text {

// ---- names --------------------------------------------------------------------------

// The type's full name: its __module__ is "builtins" and its __name__ "Converter".
inline constexpr const char converter_type_name[] = "builtins.Converter";

inline constexpr const char panic_name[] = "sonoweave.PanicException";
inline constexpr const char panic_doc[] =
    "Raised when native code called from Python fails with an internal error.\n\n"
    "Like SystemExit it derives from BaseException, not Exception, so it\n"
    "typically propagates all the way up the stack and ends the interpreter.";

// ---- failed conversions -------------------------------------------------------------

// TypeError: "'<type's qualified name>' object cannot be converted to '<target>'".
inline constexpr const char conversion_error[] = "'%U' object cannot be converted to '%s'";
// The type's name in that message when it cannot be read.
inline constexpr const char unknown_type_name[] = "<failed to extract type name>";

// The targets that message names.
inline constexpr const char target_str[] = "PyString";        // out_dtype; a function's __name__
inline constexpr const char target_sequence[] = "Sequence";   // prewarm's pairs
inline constexpr const char target_tuple[] = "PyTuple";       // an item of pairs
inline constexpr const char target_list[] = "PyList";         // the module's __all__
inline constexpr const char target_converter[] = "Converter";  // a method's receiver

// TypeError for a str given as prewarm's pairs: a str is a sequence, but never of pairs.
inline constexpr const char str_as_pairs[] = "Can't extract `str` to `Vec`";

// ValueError for an item of pairs that is a tuple of another length (a Py_ssize_t).
inline constexpr const char pair_length[] =
    "expected tuple of length 2, but got tuple of length %zd";

// OverflowError for a rate or a channel count out of the native type's range.
inline constexpr const char out_of_range[] = "out of range integral type conversion attempted";
// OverflowError for a channel count beyond 64 bits.
inline constexpr const char too_large_for_long[] = "Python int too large to convert to C long";

// TypeError raised in place of one from converting an argument: "argument '<name>': <its
// text>", and what stands for its text when str() of the error fails.
inline constexpr const char argument_error[] = "argument '%s': %U";
inline constexpr const char unprintable_error[] = "<unprintable %U object>";
inline constexpr const char unprintable_unnamed[] = "<unprintable object>";

// ---- argument binding ---------------------------------------------------------------
//
// The first %s is the callable's name as display_name spells it: "Converter.process()",
// "prewarm()". Counts are size_t.

// "Converter.__new__() takes from 4 to 5 positional arguments but 6 were given"
inline constexpr const char too_many_positional_range[] =
    "%s takes from %zu to %zu positional arguments but %zu %s";
// "prewarm() takes 1 positional arguments but 2 were given"
inline constexpr const char too_many_positional[] = "%s takes %zu positional arguments but %zu %s";
inline constexpr const char given_one[] = "was given";
inline constexpr const char given_many[] = "were given";

inline constexpr const char unexpected_keyword[] = "%s got an unexpected keyword argument '%S'";
inline constexpr const char multiple_values[] = "%s got multiple values for argument '%s'";
// The last %s is a list of names (list_two, list_comma, list_last).
inline constexpr const char positional_only_as_keyword[] =
    "%s got some positional-only arguments passed as keyword arguments: %s";
// "Converter.process() missing 1 required positional argument: 'data'"; the second %s is
// missing_one or missing_many, the last a list of names.
inline constexpr const char missing_positional[] = "%s missing %zu required positional %s: %s";
inline constexpr const char missing_one[] = "argument";
inline constexpr const char missing_many[] = "arguments";

// A list of names, each in single quotes: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
inline constexpr const char list_two[] = " and ";
inline constexpr const char list_comma[] = ", ";
inline constexpr const char list_last[] = ", and ";

// ---- the Converter ------------------------------------------------------------------

// RuntimeError for process or reset while another call holds the converter, and for
// latency_samples while process or reset does.
inline constexpr const char already_borrowed[] = "Already borrowed";
inline constexpr const char already_mutably_borrowed[] = "Already mutably borrowed";

// ValueError for out_dtype; the value follows as quoted() echoes it.
inline constexpr const char bad_dtype[] = "out_dtype must be 'i16' or 'f32', got ";
// quoted()'s tail after a text cut at its first characters: "... (<its length> characters)".
inline constexpr const char cut_before[] = "... (";
inline constexpr const char cut_after[] = " characters)";

inline constexpr const char zero_rate[] = "sample rates must be non-zero";
inline constexpr const char zero_channels[] = "channel counts must be non-zero";
// ValueError: the rates, then their ratio as down:up, then max_factor.
inline constexpr const char ratio_too_large[] =
    "sample rates %lu and %lu reduce to the ratio %lu:%lu, above the largest supported factor of %lu";

// process's input buffer.
inline constexpr const char shape_null[] = "shape is null";
inline constexpr const char strides_null[] = "strides is null";
inline constexpr const char not_bytes[] = "buffer contents are not compatible with u8";
inline constexpr const char not_contiguous[] = "audio buffer must be C-contiguous bytes";

// ---- internal failures --------------------------------------------------------------

// PanicException's message for a failure that gave none.
inline constexpr const char failure_without_message[] = "internal failure without a message";
// The diagnostic written to stderr (printf family): where, then the message.
inline constexpr const char failure_diagnostic[] = "sonoweave: internal failure in %s: %s\n";
// The `where` of the failures of module initialisation.
inline constexpr const char module_initialisation[] = "module initialisation";
inline constexpr const char all_append_failed[] = "could not append __name__ to __all__";
inline constexpr const char api_call_failed[] = "Python API call failed";
// SystemError for a C API call that reported a failure without setting an error.
inline constexpr const char no_error_set[] = "attempted to fetch exception but none was set";

// ---- importing ----------------------------------------------------------------------

// ImportError.
inline constexpr const char sub_interpreter[] =
    "sonoweave does not support sub-interpreters: it can only be imported "
    "by the main interpreter";
// The name as given, cut at 32 bytes, then the targets of the build.
inline constexpr const char unknown_kernel[] =
    "SONOWEAVE_KERNEL names no kernel target of sonoweave: %.32s; the targets are %s";
// The name, then the targets this CPU supports.
inline constexpr const char unsupported_kernel[] =
    "SONOWEAVE_KERNEL names a kernel target this CPU does not support: %s; "
    "supported here: %s";
// Between the names of the targets in those two.
inline constexpr const char kernel_separator[] = ", ";
inline constexpr const char bad_table_budget[] =
    "SONOWEAVE_TABLE_BUDGET_MB must be a whole number of MiB, at most 2**40";
inline constexpr const char bad_release_work[] =
    "SONOWEAVE_RELEASE_WORK must be a whole number of multiply-adds, at most 2**50";

}  // namespace sonoweave::py::text

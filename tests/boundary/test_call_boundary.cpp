// The call boundary from the C++ side, in an embedded interpreter: what a C++
// exception becomes, and the argument wrapping and binding paths that Python code
// cannot reach (errors set without an instance, non-str keyword keys,
// positional-only parameters, tables none of the module's callables has).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/binding.hpp"

PyMODINIT_FUNC PyInit_sonoweave();

namespace sonoweave::py {
namespace {

// Everything written to file descriptor 2 between construction and finish().
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = dup(2);
        file_ = std::tmpfile();
        dup2(fileno(file_), 2);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture() { finish(); }

    std::string finish() {
        if (!file_) return text_;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        std::rewind(file_);
        char buf[512];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text_.append(buf, n);
        std::fclose(file_);
        file_ = nullptr;
        return text_;
    }

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
    std::string text_;
};

// The pending exception, normalised, taken out of the interpreter.
struct Raised {
    Ref type, value;
};
Raised take_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Py_XDECREF(tb);
    return {Ref(type), Ref(value)};
}

std::string str(PyObject* obj) {
    Ref s(PyObject_Str(obj));
    if (!s) return PyErr_Clear(), "<str failed>";
    Ref utf8(PyUnicode_AsEncodedString(s.get(), "utf-8", "backslashreplace"));
    return utf8 ? std::string(PyBytes_AsString(utf8.get()), static_cast<std::size_t>(PyBytes_Size(utf8.get())))
                : (PyErr_Clear(), "<encode failed>");
}

// repr(exc.args)
std::string args_of(PyObject* exc) {
    Ref args(PyObject_GetAttrString(exc, "args"));
    Ref r(args ? PyObject_Repr(args.get()) : nullptr);
    return r ? str(r.get()) : (PyErr_Clear(), "<no args>");
}

// Evaluates a Python expression with only the builtins in scope.
Ref eval(const char* expression) {
    Ref code(Py_CompileString(expression, "<test>", Py_eval_input));
    Ref globals(PyDict_New());
    if (!code || !globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0)
        return Ref();
    return Ref(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
}

// Runs statements with `names` in scope and returns the value they leave in `result`.
Ref run(const char* statements, std::initializer_list<std::pair<const char*, PyObject*>> names) {
    Ref code(Py_CompileString(statements, "<test>", Py_file_input));
    Ref globals(PyDict_New());
    if (!code || !globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0)
        return Ref();
    for (auto [name, value] : names)
        if (PyDict_SetItemString(globals.get(), name, value) < 0) return Ref();
    Ref done(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    if (!done) return Ref();
    PyObject* result = PyDict_GetItemString(globals.get(), "result");
    return Ref(result ? Py_NewRef(result) : nullptr);
}

class CallBoundary : public testing::Test {
protected:
    void TearDown() override {
        // A test must not leave an exception behind for the next one.
        if (PyErr_Occurred()) {
            PyErr_Print();
            ADD_FAILURE() << "an exception was left set";
        }
    }
};

// ---- boundary() ---------------------------------------------------------------

TEST_F(CallBoundary, LogicErrorBecomesPanicException) {
    StderrCapture err;
    PyObject* r = boundary("Converter.process", []() -> PyObject* {
        throw std::logic_error("table registry poisoned: PoisonError { .. }");
    });
    const std::string diagnostic = err.finish();
    EXPECT_EQ(r, nullptr);
    Raised e = take_error();
    ASSERT_TRUE(e.type);

    EXPECT_EQ(str(e.type.get()), "<class 'sonoweave.PanicException'>");
    EXPECT_EQ(PyObject_IsSubclass(e.type.get(), PyExc_BaseException), 1);
    EXPECT_EQ(PyObject_IsSubclass(e.type.get(), PyExc_Exception), 0);
    EXPECT_EQ(args_of(e.value.get()), "('table registry poisoned: PoisonError { .. }',)");
    Ref doc(PyObject_GetAttrString(e.type.get(), "__doc__"));
    EXPECT_NE(str(doc.get()).find("BaseException"), std::string::npos);

    EXPECT_NE(diagnostic.find("Converter.process"), std::string::npos) << diagnostic;
    EXPECT_NE(diagnostic.find("table registry poisoned: PoisonError { .. }"), std::string::npos)
        << diagnostic;

    // The type is made once: a second failure raises the same class.
    StderrCapture quiet;
    boundary("again", []() -> PyObject* { throw std::runtime_error("x"); });
    EXPECT_EQ(take_error().type.get(), e.type.get());
}

TEST_F(CallBoundary, PanicEscapesExceptException) {
    static PyMethodDef def = {
        "boom",
        [](PyObject*, PyObject*) noexcept -> PyObject* {
            return boundary("boom", []() -> PyObject* { throw std::logic_error("broken invariant"); });
        },
        METH_NOARGS, nullptr};
    Ref boom(PyCFunction_New(&def, nullptr));
    ASSERT_TRUE(boom);
    StderrCapture quiet;
    Ref caught(run("try:\n"
                   "    boom()\n"
                   "    result = 'nothing'\n"
                   "except Exception:\n"
                   "    result = 'Exception'\n"
                   "except BaseException as e:\n"
                   "    result = (type(e).__name__, e.args)\n",
                   {{"boom", boom.get()}}));
    ASSERT_TRUE(caught) << (PyErr_Print(), "");
    EXPECT_EQ(str(caught.get()), "('PanicException', ('broken invariant',))");
}

TEST_F(CallBoundary, ExceptionWithoutTextBecomesPanicWithGenericText) {
    StderrCapture err;
    EXPECT_EQ(boundary("f", []() -> PyObject* { throw 42; }), nullptr);
    const std::string diagnostic = err.finish();
    Raised e = take_error();
    EXPECT_EQ(str(e.type.get()), "<class 'sonoweave.PanicException'>");
    EXPECT_EQ(args_of(e.value.get()), "('internal failure without a message',)");
    EXPECT_NE(diagnostic.find("internal failure without a message"), std::string::npos);
}

TEST_F(CallBoundary, AllocationFailureBecomesMemoryError) {
    StderrCapture err;
    EXPECT_EQ(boundary("f", []() -> PyObject* { throw std::bad_alloc(); }), nullptr);
    EXPECT_TRUE(take_error().type.get() == PyExc_MemoryError);
    EXPECT_EQ(boundary("f",
                       []() -> PyObject* {
                           std::vector<double> v;
                           v.reserve(std::numeric_limits<std::size_t>::max() / 2);  // length_error
                           return nullptr;
                       }),
              nullptr);
    EXPECT_TRUE(take_error().type.get() == PyExc_MemoryError);
    EXPECT_EQ(err.finish(), "");  // an orderly error, not an internal failure
}

TEST_F(CallBoundary, ResultsAndSetErrorsPassThrough) {
    Ref value(PyLong_FromLong(123456789));
    const Py_ssize_t before = Py_REFCNT(value.get());
    StderrCapture err;
    Ref got(boundary("f", [&] { return Py_NewRef(value.get()); }));
    EXPECT_EQ(got.get(), value.get());
    EXPECT_EQ(Py_REFCNT(value.get()), before + 1);
    EXPECT_FALSE(PyErr_Occurred());

    Ref error(PyObject_CallFunction(PyExc_ValueError, "s", "sample rates must be non-zero"));
    EXPECT_EQ(boundary("f", [&]() -> PyObject* { return PyErr_SetObject(PyExc_ValueError, error.get()), nullptr; }),
              nullptr);
    Raised e = take_error();
    EXPECT_EQ(e.value.get(), error.get());  // the very exception, untouched
    EXPECT_EQ(err.finish(), "");
}

// ---- wrap_argument_error ------------------------------------------------------

TEST_F(CallBoundary, WrapPrefixesTypeErrorsHowEverTheyWereSet) {
    struct Case {
        void (*set)();
        const char* args;
    };
    const Case cases[] = {
        // A type and a text, not yet an instance.
        {[] { PyErr_SetString(PyExc_TypeError, "inner text"); }, "(\"argument 'in_rate': inner text\",)"},
        // No value at all.
        {[] { PyErr_SetNone(PyExc_TypeError); }, "(\"argument 'in_rate': \",)"},
        // A tuple value becomes the instance's args; its str() is what gets prefixed.
        {[] {
             Ref v(Py_BuildValue("(si)", "a", 1));
             PyErr_SetObject(PyExc_TypeError, v.get());
         },
         "(\"argument 'in_rate': ('a', 1)\",)"},
    };
    for (const Case& c : cases) {
        c.set();
        wrap_argument_error("in_rate");
        Raised e = take_error();
        EXPECT_TRUE(e.type.get() == PyExc_TypeError);
        EXPECT_EQ(args_of(e.value.get()), c.args);
    }
}

TEST_F(CallBoundary, WrapLeavesOtherErrorsAlone) {
    Ref sub(PyErr_NewException("test.NamedTypeError", PyExc_TypeError, nullptr));
    for (PyObject* type : {PyExc_ValueError, PyExc_OverflowError, sub.get()}) {
        Ref error(PyObject_CallFunction(type, "s", "inner"));
        PyErr_SetObject(type, error.get());
        wrap_argument_error("pairs");
        Raised e = take_error();
        EXPECT_EQ(e.type.get(), type);
        EXPECT_EQ(e.value.get(), error.get());
    }
    wrap_argument_error("pairs");  // nothing set: nothing raised
    EXPECT_FALSE(PyErr_Occurred());
}

// ---- bind_arguments -----------------------------------------------------------

const char* const abc[] = {"a", "b", "c"};
const ParameterTable all_positional_only{nullptr, "f", abc, 3, 3, 3};
const ParameterTable first_positional_only{"K", "m", abc, 3, 1, 1};
const ParameterTable no_parameters{nullptr, "g", abc, 0, 0, 0};

struct BindCase {
    const ParameterTable* table;
    const char* args;    // a tuple expression, or null for no tuple
    const char* kwargs;  // a dict expression, or null for no dict
    const char* message;
};

const BindCase bind_errors[] = {
    // Every positional-only name passed by keyword, listed in the order met.
    {&all_positional_only, "()", "{'c': 3, 'a': 1}", "f() got some positional-only arguments passed as "
                                                     "keyword arguments: 'c' and 'a'"},
    {&all_positional_only, "()", "{'b': 2, 'a': 1, 'c': 3}",
     "f() got some positional-only arguments passed as keyword arguments: 'b', 'a', and 'c'"},
    {&first_positional_only, "(1,)", "{'a': 1}",
     "K.m() got some positional-only arguments passed as keyword arguments: 'a'"},
    // An unknown keyword is found during the walk, before the positional-only report.
    {&all_positional_only, "()", "{'a': 1, 'zz': 2}", "f() got an unexpected keyword argument 'zz'"},
    // Keys that have no parameter's text: not a str, no UTF-8 form.
    {&first_positional_only, "()", "{1: 2}", "K.m() got an unexpected keyword argument '1'"},
    {&first_positional_only, "()", "{b'b': 2}", "K.m() got an unexpected keyword argument 'b'b''"},
    {&first_positional_only, "()", "{'\\udc80': 2}",
     "K.m() got an unexpected keyword argument '\\udc80'"},
    {&first_positional_only, "(1, 2)", "{'b': 2}", "K.m() got multiple values for argument 'b'"},
    {&first_positional_only, "(1, 2, 3, 4)", nullptr,
     "K.m() takes from 1 to 3 positional arguments but 4 were given"},
    {&no_parameters, "(1,)", nullptr, "g() takes 0 positional arguments but 1 was given"},
    {&no_parameters, "()", "{'a': 1}", "g() got an unexpected keyword argument 'a'"},
    {&all_positional_only, nullptr, nullptr, "f() missing 3 required positional arguments: 'a', 'b', and 'c'"},
    {&all_positional_only, "(1,)", "{}", "f() missing 2 required positional arguments: 'b' and 'c'"},
};

TEST_F(CallBoundary, BindingErrors) {
    for (const BindCase& c : bind_errors) {
        SCOPED_TRACE(testing::Message() << c.message);
        Ref args(c.args ? eval(c.args) : Ref());
        Ref kwargs(c.kwargs ? eval(c.kwargs) : Ref());
        ASSERT_FALSE(PyErr_Occurred());
        PyObject* slots[3];
        EXPECT_FALSE(bind_arguments(*c.table, args.get(), kwargs.get(), slots));
        Raised e = take_error();
        ASSERT_TRUE(e.type.get() == PyExc_TypeError) << str(e.value.get());
        EXPECT_EQ(str(e.value.get()), c.message);
    }
}

TEST_F(CallBoundary, BindingFillsSlotsAndClearsTheRest) {
    Ref args(eval("('x',)"));
    Ref kwargs(eval("{'c': 'z'}"));
    PyObject* garbage = reinterpret_cast<PyObject*>(0x1);
    PyObject* slots[3] = {garbage, garbage, garbage};
    ASSERT_TRUE(bind_arguments(first_positional_only, args.get(), kwargs.get(), slots));
    EXPECT_EQ(slots[0], PyTuple_GetItem(args.get(), 0));
    EXPECT_EQ(slots[1], nullptr);  // optional, not given
    EXPECT_EQ(slots[2], PyDict_GetItemString(kwargs.get(), "c"));

    // No tuple and no dict at all.
    PyObject* none[1];
    EXPECT_TRUE(bind_arguments(no_parameters, nullptr, nullptr, none));
}

// ---- the module, embedded ------------------------------------------------------

TEST_F(CallBoundary, ModuleWorksEmbedded) {
    Ref module(PyImport_ImportModule("sonoweave"));
    ASSERT_TRUE(module) << (PyErr_Print(), "");
    Ref out(run("c = m.Converter(16000, 2, 48000, 1)\n"
                "result = (len(c.process(bytes(400))), c.latency_samples, m.table_count() >= 1,\n"
                "          hasattr(m, 'PanicException'), m.__all__)\n",
                {{"m", module.get()}}));
    ASSERT_TRUE(out) << (PyErr_Print(), "");
    EXPECT_EQ(str(out.get()), "(600, 48, True, False, ['Converter', 'prewarm', 'table_count', '__version__'])");
}

}  // namespace
}  // namespace sonoweave::py

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Objects as plain malloc blocks, so that LeakSanitizer can see into them.
    setenv("PYTHONMALLOC", "malloc", 0);
    if (PyImport_AppendInittab("sonoweave", PyInit_sonoweave) < 0) return 2;
    Py_Initialize();
    // The interpreter stays up until exit, like that of any process that imported the module.
    return RUN_ALL_TESTS();
}

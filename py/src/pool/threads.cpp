// set_num_threads / get_num_threads: the size of the engine's thread pool, for
// people who share a machine. The module reads no environment variable for it.
#include "lib/guard.hpp"
#include "lib/registry.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe::py {

// Two thin wrappers let Python cap the engine's thread pool and ask for its current size. The
// setting lives in the pool, not here, so it is shared by all callers in the process.
extern const Function kSetNumThreadsFunction;
extern const Function kGetNumThreadsFunction;
namespace {

constexpr Parameter kSetNumThreadsParams[] = {{"n"}};

PyObject* set_num_threads(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kSetNumThreadsFunction.signature, args, nargs, kwnames);
    // Zero is passed on like any other number; its special meaning is left to the pool.
    const uint64_t n = arguments.convert(0, to_u64);
    set_pool_thread_limit(static_cast<size_t>(n));
    Py_RETURN_NONE;
  });
}

PyObject* get_num_threads(PyObject*, PyObject*) {
  // Reports the parallelism in effect, not the number last set, so after set_num_threads(0) it
  // does not answer 0.
  return guarded([&] { return PyLong_FromSize_t(pool_parallelism()); });
}

}  // namespace

const Function kSetNumThreadsFunction{
    {"set_num_threads", nullptr, kSetNumThreadsParams},
    "Cap the threads that evaluation and mask work use at n (the calling thread\n"
    "included); 0 lifts the cap, back to one thread per CPU this process may use.\n\n"
    "Takes effect for the next call into the engine; calls already running finish\n"
    "with the threads they started with.",
    set_num_threads};

// Takes no arguments, so the slot for the argument-array form stays null and the two-parameter
// function follows it.
const Function kGetNumThreadsFunction{
    {"get_num_threads", nullptr, {}},
    "Number of threads that take part in the engine's parallel work (the calling\n"
    "thread included).",
    nullptr,
    get_num_threads};

const Area kThreadPoolArea{{}, kFunctionTable<&kSetNumThreadsFunction, &kGetNumThreadsFunction>};

}  // namespace tallyframe::py

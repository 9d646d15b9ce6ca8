// gauss_legendre and wigner_d: the special functions of the core, computed
// with the interpreter lock released.
#include "module_functions.hpp"

#include "arrays.hpp"
#include "error/format.hpp"
#include "errors.hpp"
#include "frame.hpp"
#include "special/gauss_legendre.hpp"
#include "special/wigner.hpp"
#include "call.hpp"

namespace velkor::bindings::special {
namespace {

constexpr const char* GAUSS_LEGENDRE_PARAMETERS[] = {"n"};
// The last field counts the leading required parameters: here n is required.
constexpr Signature GAUSS_LEGENDRE{"gauss_legendre", GAUSS_LEGENDRE_PARAMETERS, 1};

// n is converted while the lock is held; an error from the core rule is raised only after the lock
// has been taken back.
PyObject* gauss_legendre(PyObject*, PyObject** args) {
    const std::uint64_t n = to_u64(args[0], "n");
    auto rule = without_lock([&] { return velkor::special::gauss_legendre::gauss_legendre(n); });
    if (!rule) errors::raise(std::move(rule).error());
    Ref nodes = to_array(std::move(rule->nodes), {static_cast<Py_ssize_t>(n)});
    Ref weights = to_array(std::move(rule->weights), {static_cast<Py_ssize_t>(n)});
    // Both arrays are returned as one tuple (nodes, weights), each of shape (n,).
    return tuple({&nodes, &weights});
}

constexpr const char* WIGNER_D_PARAMETERS[] = {"m", "n", "l_max", "x"};
constexpr Signature WIGNER_D{"wigner_d", WIGNER_D_PARAMETERS, 4};

PyObject* wigner_d(PyObject*, PyObject** args) {
    const std::int32_t m = to_i32(args[0], "m");
    const std::int32_t n = to_i32(args[1], "n");
    const std::uint64_t l_max = to_u64(args[2], "l_max");
    PyObject* array = to_array(args[3], ArrayKind::Float64Vector, "x");

    // Borrowed before the layout checks below, which have their own message.
    Borrowed<double> x = take_shared<double>(array, "x");
    const std::uint64_t len = x.size();
    const numpy::ArrayFields* fields = numpy::fields(array);
    // An empty x skips the layout test, since nothing is read from it; otherwise xs below is read
    // as raw contiguous doubles.
    if (len > 0 && (!(fields->flags & numpy::ALIGNED) || !(fields->flags & numpy::C_CONTIGUOUS) || !fields->data))
        raise(PyExc_TypeError, "The given array is not contiguous or is misaligned.");

    // product yields nothing when len * (l_max + 1) overflows. The separate l_max bound covers an
    // empty x, where the product is 0, and l_max = 2^64 - 1, where l_max + 1 wraps to 0. Example:
    // len = 1000, l_max = 999 gives 1,000,000 values, well under the limit.
    const auto count = product({len, l_max + 1});
    if (l_max > MAX_WIGNER_D_VALUES - 1 || !count || *count > MAX_WIGNER_D_VALUES)
        errors::raise(error::Error::invalid_input(
            format::format("wigner_d needs max(x.size, 1) * (l_max + 1) <= {}, got x.size = {}, l_max = {}",
                           MAX_WIGNER_D_VALUES, len, l_max)));
    Refusal refusal;
    // zeros reports a refused allocation through refusal instead of throwing; it is raised as
    // MemoryError while the lock is still held.
    Buffer<double> out = Buffer<double>::zeros(*count, refusal);
    if (refusal != Refusal::None)
        raise(PyExc_MemoryError, format::format("wigner_d cannot allocate {} float64 values for its output: {}",
                                                *count, std::string_view(refusal_reason(refusal)))
                                     .c_str());

    const double* xs = reinterpret_cast<const double*>(fields->data);
    const std::size_t row = l_max + 1;
    // Element i fills row i of out, the values for l = 0..l_max; with row = 4, element 2 writes
    // offsets 8..11. VELKOR_TRY stops the loop at the first failing element.
    error::Status status = without_lock([&]() -> error::Status {
        for (std::size_t i = 0; i < len; ++i)
            VELKOR_TRY(velkor::special::wigner::wigner_d(m, n, xs[i], out.span().subspan(i * row, row)));
        return error::ok();
    });
    if (!status) errors::raise(std::move(status).error());
    // release hands the new array's reference to the caller as the return value.
    return to_array(std::move(out), {static_cast<Py_ssize_t>(len), static_cast<Py_ssize_t>(row)}).release();
}

// The "name(args)\n--\n\n" opening of each docstring is the form from which CPython takes the
// function's text signature.
PyMethodDef definitions[] = {
    method<GAUSS_LEGENDRE, gauss_legendre>(
        "gauss_legendre(n)\n--\n\n"
        "Gauss-Legendre nodes (ascending) and weights on [-1, 1] as two float64 arrays\n"
        "of length n (see velkor.special.gauss_legendre). Raises InvalidInputError for\n"
        "n == 0 or n > MAX_GAUSS_LEGENDRE_POINTS (tested before allocating) and\n"
        "OverflowError for a negative n or one beyond the unsigned 64-bit range."),
    method<WIGNER_D, wigner_d>(
        "wigner_d(m, n, l_max, x)\n--\n\n"
        "Wigner d^l_{mn}(x) for l = 0..=l_max at each x = cos(theta), as a float64 array\n"
        "of shape (len(x), l_max + 1) (see velkor.special.wigner_d). x must be an\n"
        "aligned, contiguous, native-endian 1-D float64 array (otherwise TypeError); it\n"
        "is read in place with the interpreter lock released and must not be changed\n"
        "from another thread during the call. Raises InvalidInputError for an x outside\n"
        "[-1, 1] or an output of more than MAX_WIGNER_D_VALUES values, BufferError when\n"
        "another extension holds a writeable borrow of x, MemoryError when the output\n"
        "cannot be allocated, and OverflowError for m or n outside the 32-bit range."),
};

}  // namespace
}  // namespace velkor::bindings::special

namespace velkor::bindings {

// The order of this list is the order in which the two functions become module attributes.
std::vector<PyMethodDef*> special_functions() {
    return {&special::definitions[0], &special::definitions[1]};
}

}  // namespace velkor::bindings

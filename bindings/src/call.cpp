/*
 * Turns failures carried out of lock-released work into Python exceptions, words MemoryError
 * texts, probes the allocator, and guards output sizes with bounded counts and overflow-checked
 * products. It also packs owned references into tuples.
 */
#include "call.hpp"

#include <cstdlib>
#include <string_view>

namespace velkor::bindings {

void raise_failure(Failure failure) {
    // A core error is raised through errors::raise. Any other failure holds a MemoryRefusal, whose
    // prepared text becomes the MemoryError.
    if (auto* core = std::get_if<error::Error>(&failure.what)) errors::raise(std::move(*core));
    raise(PyExc_MemoryError, std::get<MemoryRefusal>(failure.what).text.c_str());
}

const char* refusal_reason(Refusal refusal) {
    return refusal == Refusal::CapacityExceeded
               ? "memory allocation failed because the computed capacity exceeded the collection's maximum"
               : "memory allocation failed because the memory allocator returned an error";
}

std::string refusal_text(std::size_t count, const char* what, Refusal refusal) {
    return format::format("cannot allocate {} values for {}: {}", count, what, std::string_view(refusal_reason(refusal)));
}

bool grantable(std::size_t bytes) {
    // Through a volatile pointer, so that the block is really asked for and
    // not folded away with its free.
    void* volatile block = std::malloc(bytes);
    const bool granted = block != nullptr;
    std::free(block);
    return granted;
}

error::Result<std::uint64_t> bounded(const char* what, std::optional<std::uint64_t> count, const char* unit,
                                     bool derivatives, std::uint64_t limit, const char* limit_name) {
    if (count && *count <= limit) return *count;
    // An absent count, as product gives on overflow, is shown as exceeding the largest uint64.
    const std::string shown = count ? format::format("{}", *count) : std::string("more than 18446744073709551615");
    return error::Error::invalid_input(format::format("{} would hold {} {}{}, more than {} = {}", what, shown, unit,
                                                      derivatives ? " (counting derivatives)" : "", limit_name,
                                                      limit));
}

std::optional<std::uint64_t> product(std::initializer_list<std::uint64_t> factors) {
    std::uint64_t result = 1;
    for (std::uint64_t factor : factors)
        if (__builtin_mul_overflow(result, factor, &result)) return std::nullopt;
    return result;
}

PyObject* tuple(std::initializer_list<Ref*> items) {
    Ref result = owned(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (Ref* item : items) {
        // A null or empty item becomes a new reference to None. A present one hands its reference
        // over to the tuple.
        PyObject* value = item && *item ? item->release() : (Py_INCREF(Py_None), Py_None);
        PyTuple_SetItem(result.get(), i++, value);  // steals value
    }
    return result.release();
}

}  // namespace velkor::bindings

// Values of several independent lanes side by side, operated on together:
// each lane rounded exactly as the same scalar operation, so a lane
// computes what the scalar code computes, bit for bit.
//
// A lane vector is a few GCC vectors of a register's width: 16 bytes (two
// doubles, SSE2, the x86-64 baseline) or 32 bytes (four doubles, AVX, for
// code compiled for AVX and chosen at run time). Vectors of the register's
// width are what the compiler lowers well: arithmetic, comparisons and
// selects each become one instruction, whereas wider generic vectors turn
// comparisons into scalar code. No intrinsics: the compiler picks the
// instructions, and with -ffp-contract=off it never fuses a product into a
// sum, so both widths round every lane alike.
#pragma once

#include <cstddef>
#include <cstdint>

// Every operation is forced inline: a lane vector passed through a call
// leaves its registers, and the point of the lanes is to keep them busy.
#define VELKOR_LANES_INLINE [[gnu::always_inline]] inline

namespace velkor::mie::lanes {

template <class Real, std::size_t Bytes>
struct Native;

// `type` is the register; `unaligned` the same vector read from or written
// to doubles in memory, at the alignment of a double.
template <>
struct Native<double, 16> {
    typedef double type __attribute__((vector_size(16)));
    typedef double unaligned __attribute__((vector_size(16), aligned(8), may_alias));
    static constexpr std::size_t width = 2;
};

template <>
struct Native<double, 32> {
    typedef double type __attribute__((vector_size(32)));
    typedef double unaligned __attribute__((vector_size(32), aligned(8), may_alias));
    static constexpr std::size_t width = 4;
};

// Lane k set (all ones) or clear, as comparisons yield it.
template <class Real, std::size_t L, std::size_t Bytes>
struct Mask {
    using Part = decltype(typename Native<Real, Bytes>::type{} < typename Native<Real, Bytes>::type{});
    static constexpr std::size_t W = Native<Real, Bytes>::width;
    static constexpr std::size_t PARTS = L / W;
    Part part[PARTS];

    VELKOR_LANES_INLINE bool operator[](std::size_t k) const { return part[k / W][k % W] != 0; }
    VELKOR_LANES_INLINE void set(std::size_t k, bool value) { part[k / W][k % W] = value ? -1 : 0; }

    VELKOR_LANES_INLINE friend Mask operator&(Mask p, Mask q) {
        Mask r;
        for (std::size_t i = 0; i < PARTS; ++i) r.part[i] = p.part[i] & q.part[i];
        return r;
    }
    VELKOR_LANES_INLINE friend bool any(Mask p) {
        Part folded = p.part[0];
        for (std::size_t i = 1; i < PARTS; ++i) folded |= p.part[i];
        for (std::size_t k = 0; k < W; ++k)
            if (folded[k]) return true;
        return false;
    }
};

template <class Real, std::size_t L, std::size_t Bytes>
struct Vector {
    using value_type = Real;
    using Part = typename Native<Real, Bytes>::type;
    using MaskType = Mask<Real, L, Bytes>;
    static constexpr std::size_t LANES = L;
    static constexpr std::size_t W = Native<Real, Bytes>::width;
    static constexpr std::size_t PARTS = L / W;
    static_assert(PARTS * W == L, "whole registers of lanes");
    Part part[PARTS];

    // Lanes 0..L-1 from and to L consecutive values.
    VELKOR_LANES_INLINE static Vector load(const Real* values) {
        using Unaligned = typename Native<Real, Bytes>::unaligned;
        Vector r;
        for (std::size_t i = 0; i < PARTS; ++i) r.part[i] = *reinterpret_cast<const Unaligned*>(values + i * W);
        return r;
    }
    VELKOR_LANES_INLINE void store(Real* values) const {
        using Unaligned = typename Native<Real, Bytes>::unaligned;
        for (std::size_t i = 0; i < PARTS; ++i) *reinterpret_cast<Unaligned*>(values + i * W) = part[i];
    }

    VELKOR_LANES_INLINE static Vector broadcast(Real s) {
        Vector r;
        for (std::size_t i = 0; i < PARTS; ++i) r.part[i] = Part{} + s;
        return r;
    }
    VELKOR_LANES_INLINE Real operator[](std::size_t k) const { return part[k / W][k % W]; }
    VELKOR_LANES_INLINE void set(std::size_t k, Real value) { part[k / W][k % W] = value; }

#define VELKOR_LANES_BINARY(op)                                                                              \
    VELKOR_LANES_INLINE friend Vector operator op(Vector p, Vector q) {                                      \
        Vector r;                                                                                            \
        for (std::size_t i = 0; i < PARTS; ++i) r.part[i] = p.part[i] op q.part[i];                          \
        return r;                                                                                            \
    }                                                                                                        \
    VELKOR_LANES_INLINE friend Vector operator op(Real s, Vector q) {                                        \
        Vector r;                                                                                            \
        for (std::size_t i = 0; i < PARTS; ++i) r.part[i] = s op q.part[i];                                  \
        return r;                                                                                            \
    }                                                                                                        \
    VELKOR_LANES_INLINE friend Vector operator op(Vector p, Real s) {                                        \
        Vector r;                                                                                            \
        for (std::size_t i = 0; i < PARTS; ++i) r.part[i] = p.part[i] op s;                                  \
        return r;                                                                                            \
    }
    VELKOR_LANES_BINARY(+)
    VELKOR_LANES_BINARY(-)
    VELKOR_LANES_BINARY(*)
    VELKOR_LANES_BINARY(/)
#undef VELKOR_LANES_BINARY

#define VELKOR_LANES_COMPARE(op)                                                                             \
    VELKOR_LANES_INLINE friend Mask<Real, L, Bytes> operator op(Vector p, Vector q) {                        \
        Mask<Real, L, Bytes> r;                                                                              \
        for (std::size_t i = 0; i < PARTS; ++i) r.part[i] = p.part[i] op q.part[i];                          \
        return r;                                                                                            \
    }                                                                                                        \
    VELKOR_LANES_INLINE friend Mask<Real, L, Bytes> operator op(Vector p, Real s) {                          \
        Mask<Real, L, Bytes> r;                                                                              \
        for (std::size_t i = 0; i < PARTS; ++i) r.part[i] = p.part[i] op s;                                  \
        return r;                                                                                            \
    }
    VELKOR_LANES_COMPARE(<)
        VELKOR_LANES_COMPARE(>=)
    VELKOR_LANES_COMPARE(==)
#undef VELKOR_LANES_COMPARE

    // |p|, clearing the sign bit.
    VELKOR_LANES_INLINE friend Vector abs(Vector p) {
        using Bits = typename Mask<Real, L, Bytes>::Part;
        constexpr auto magnitude_bits = static_cast<decltype(Bits{}[0])>(~(std::uint64_t(1) << 63));
        Vector r;
        for (std::size_t i = 0; i < PARTS; ++i) r.part[i] = (Part)((Bits)p.part[i] & magnitude_bits);
        return r;
    }

    VELKOR_LANES_INLINE friend Vector operator-(Vector p) {
        Vector r;
        for (std::size_t i = 0; i < PARTS; ++i) r.part[i] = -p.part[i];
        return r;
    }

    // p where the mask is set, else q.
    VELKOR_LANES_INLINE friend Vector select(Mask<Real, L, Bytes> mask, Vector p, Vector q) {
        Vector r;
        for (std::size_t i = 0; i < PARTS; ++i) r.part[i] = mask.part[i] ? p.part[i] : q.part[i];
        return r;
    }
};

}  // namespace velkor::mie::lanes

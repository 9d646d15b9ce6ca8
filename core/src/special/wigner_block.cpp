// Block form of the three recurrences of wigner_d. Each expression below is
// the scalar routine's expression with its degree-only factors taken from a
// table or formed once per degree; the factors are grouped exactly as the
// scalar code groups them (a * b * c is (a * b) * c), so that, with no
// contraction into fused multiply-adds, every argument sees the same
// sequence of roundings.
#include "special/wigner_block.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "special/wigner.hpp"

namespace velkor::special::wigner {

namespace {

// The steps below write degree l of every lane to `row` (negated on request)
// and then advance the lanes to degree l + 1. Writing within the step keeps
// the loop from being turned into a library copy, and Width > 0 fixes the
// lane count at compile time for full blocks.

// The equal-index difference recurrence.
template <std::size_t Width, bool Negate>
void step_equal(double a, double inverse, double p, double q, double r, std::size_t count,
                double* __restrict delta, double* __restrict value, const double* __restrict c,
                double* __restrict row) {
    // Width > 0 fixes the trip count at compile time for a full block; Width 0 runs over the count
    // lanes of a partial run.
    const std::size_t lanes = Width > 0 ? Width : count;
    for (std::size_t j = 0; j < lanes; ++j) {
        // Degree l is stored before the state moves on, so on return value holds degree l + 1 and
        // delta its difference from degree l.
        row[j] = Negate ? -value[j] : value[j];
        // This keeps the scalar run's grouping ((a c) v) + ((delta p) q) r, with a = (2l+1) l
        // (l+1) tabulated, p = m + l, q = l - m and r = l + 1.
        const double numerator = a * c[j] * value[j] + delta[j] * p * q * r;
        delta[j] = inverse * numerator;
        value[j] = value[j] + delta[j];
    }
}

// The general difference recurrence.
template <std::size_t Width, bool Negate>
void step_difference(double s, double t, double kA, double inverse, std::size_t count, double* __restrict delta,
                     double* __restrict value, const double* __restrict c, double* __restrict row) {
    const std::size_t lanes = Width > 0 ? Width : count;
    for (std::size_t j = 0; j < lanes; ++j) {
        row[j] = Negate ? -value[j] : value[j];
        // s + t c is the scalar bracket l alpha + k L_aux + (2l+1) l k c, with its degree-only sum
        // s taken from the table; kA stands for k A.
        const double bracket = (s + t * c[j]) * value[j] + kA * delta[j];
        delta[j] = inverse * bracket;
        value[j] = value[j] + delta[j];
    }
}

// The plain three-term recurrence (never reflected).
template <std::size_t Width>
void step_three_term(double g, double p, double mn, double kA, double denominator, std::size_t count,
                     double* __restrict previous, double* __restrict current, const double* __restrict x,
                     double* __restrict row) {
    // No step rescales: start marks lanes whose start value carries a binary exponent as scalar,
    // and those never reach these steps.
    const std::size_t lanes = Width > 0 ? Width : count;
    for (std::size_t j = 0; j < lanes; ++j) {
        row[j] = current[j];
        // As in run_three_term, the division by l A_{l+1} stays a true division, not a
        // multiplication by a reciprocal.
        const double next = (g * (p * x[j] - mn) * current[j] - kA * previous[j]) / denominator;
        previous[j] = current[j];
        current[j] = next;
    }
}

// The last degree, where no step follows.
void store(const double* __restrict value, bool negate, std::size_t count, double* __restrict row) {
    // Only the value is written, because the state is not advanced at the final degree.
    for (std::size_t j = 0; j < count; ++j) row[j] = negate ? -value[j] : value[j];
}

}  // namespace

WignerBlock::WignerBlock(std::int32_t m, std::int32_t n, std::size_t length)
    : m_(m), n_(n), length_(length), lmin_(static_cast<std::size_t>(std::max(std::abs(m_), std::abs(n_)))) {}

const WignerBlock::EqualTables& WignerBlock::equal_tables() {
    // The tables are built on first use and kept; start requests them so that advance can
    // dereference them.
    if (equal_) return *equal_;
    EqualTables& t = equal_.emplace();
    t.a.assign(length_, 0.0);
    t.inverse.assign(length_, 0.0);
    const double m = static_cast<double>(m_);
    // Entries run from degree 1, where an equal run starts stepping when lmin_ = 0, to length_ -
    // 2; the last degree is only stored, so its entries stay 0.
    for (std::size_t l = 1; l + 1 < length_; ++l) {
        const double ll = static_cast<double>(l);
        t.a[l] = (2.0 * ll + 1.0) * ll * (ll + 1.0);
        const double denominator = (ll + 1.0 - m) * (m + ll + 1.0) * ll;
        t.inverse[l] = 1.0 / denominator;
    }
    return t;
}

const WignerBlock::DifferenceTables& WignerBlock::difference_tables(std::int64_t n_flipped) {
    // Slot 0 holds the coefficients for n_ and slot 1 those for the reflected -n_; for n_ = 0 both
    // share slot 0. advance picks the slot by the same test.
    std::optional<DifferenceTables>& slot = difference_[n_flipped == n_ ? 0 : 1];
    if (slot) return *slot;
    DifferenceTables& t = slot.emplace();
    t.s.assign(length_, 0.0);
    t.kA.assign(length_, 0.0);
    t.inverse.assign(length_, 0.0);
    const double m = static_cast<double>(m_);
    const double n = static_cast<double>(n_flipped);
    const double lmin_real = static_cast<double>(lmin_);
    double A = 0.0;
    double L_aux = lmin_real * (lmin_real + 1.0) - m * n;
    // The loop repeats run_general_difference's per-degree coefficients, carrying A and L_aux the
    // same way, so the tabulated values equal the ones the scalar routine forms.
    for (std::size_t l = lmin_; l + 1 < length_; ++l) {
        const double ll = static_cast<double>(l);
        const double k = ll + 1.0;
        const double A_next = std::sqrt((k + n) * (k - n) * (k + m) * (k - m));
        const double alpha = (2.0 * k * m * n + ((m - n) * (m - n) + 1.0 - 2.0 * k) * (k * k)) /
                             (k * ll - m * n + A_next);
        t.s[l] = ll * alpha + k * L_aux;
        t.kA[l] = k * A;
        t.inverse[l] = 1.0 / (ll * A_next);
        L_aux = 2.0 * k + alpha;
        A = A_next;
    }
    return t;
}

const WignerBlock::ThreeTermTables& WignerBlock::three_term_tables(std::int64_t n_flipped) {
    // The plain recurrence never runs on a reflected argument.
    if (three_term_) return *three_term_;
    ThreeTermTables& t = three_term_.emplace();
    t.kA.assign(length_, 0.0);
    t.denominator.assign(length_, 0.0);
    const double m = static_cast<double>(m_);
    const double n = static_cast<double>(n_flipped);
    double A = 0.0;
    for (std::size_t l = lmin_; l + 1 < length_; ++l) {
        const double ll = static_cast<double>(l);
        const double k = ll + 1.0;
        // Each factor pair gets its own square root, as in run_three_term, unlike the single root
        // in the difference tables.
        const double A_next = std::sqrt((k + m) * (k - m)) * std::sqrt((k + n) * (k - n));
        t.kA[l] = k * A;
        t.denominator[l] = ll * A_next;
        A = A_next;
    }
    return t;
}

error::Status WignerBlock::start(std::span<const double> x) {
    VELKOR_ASSERT(x.size() <= width, "a Wigner block holds at most `width` arguments");
    // An empty row checks the argument with wigner_d's own message.
    for (const double xj : x) VELKOR_TRY(wigner_d(static_cast<std::int32_t>(m_), static_cast<std::int32_t>(n_), xj, {}));
    // The previous block's lanes and runs are discarded; the tables are kept because they depend
    // only on m_, n_ and length_.
    count_ = x.size();
    runs_.clear();
    for (std::size_t j = 0; j < count_; ++j) {
        // This is the same row_start that wigner_d calls, so every lane takes the scalar routine's
        // reflection, region and start value.
        const RowStart start = row_start(m_, n_, x[j]);
        const std::int64_t n_flipped = start.n;
        const ScaledValue& s = start.value;
        Run run;
        run.flip = start.flip;
        run.n = static_cast<double>(n_flipped);
        run.first_degree = lmin_;
        // For both difference kinds first_ holds delta and second_ the value, both starting at the
        // mantissa as the scalar Difference state does; argument_ holds c = x - 1.
        if (start.region == Region::equal) {
            run.kind = Kind::equal;
            first_[j] = s.mantissa;
            second_[j] = s.mantissa;
            argument_[j] = start.x - 1.0;
            if (lmin_ == 0) {
                // d_0 = 1 is written apart; the state starts at d_1 = x.
                first_[j] = start.x - 1.0;
                second_[j] = start.x;
                run.first_degree = 1;
            }
        } else if (start.region == Region::difference) {
            run.kind = Kind::difference;
            first_[j] = s.mantissa;
            second_[j] = s.mantissa;
            argument_[j] = start.x - 1.0;
        } else {
            // For the three-term kind first_ is d_{l-1}, zero at the first degree, second_ is d_l,
            // and argument_ is x itself.
            run.kind = Kind::three_term;
            first_[j] = 0.0;
            second_[j] = s.mantissa;
            argument_[j] = start.x;
        }
        // A start value below 2^-900 needs the exponent-tracking rescale, which the block steps
        // lack, so wigner_d computes the whole row into the lane's own buffer. Its status is
        // dropped because the argument was already checked above.
        if (s.exponent != 0) {
            run.kind = Kind::scalar;
            scalar_rows_[j].resize(length_);
            (void)wigner_d(static_cast<std::int32_t>(m_), static_cast<std::int32_t>(n_), x[j], scalar_rows_[j]);
        }
        // The tables are built here rather than in advance, which dereferences them
        // unconditionally.
        if (run.kind == Kind::equal) (void)equal_tables();
        if (run.kind == Kind::difference) (void)difference_tables(n_flipped);
        if (run.kind == Kind::three_term) (void)three_term_tables(n_flipped);
        // Consecutive lanes with the same kind, reflection and n merge into one run, which shares
        // one table lookup per degree. Scalar lanes always stay single-lane runs, as advance's
        // copy from scalar_rows_[j0] requires.
        if (!runs_.empty() && run.kind != Kind::scalar && runs_.back().kind == run.kind &&
            runs_.back().flip == run.flip && runs_.back().n == run.n && runs_.back().end == j) {
            runs_.back().end = j + 1;
        } else {
            run.begin = j;
            run.end = j + 1;
            runs_.push_back(run);
        }
    }
    return error::ok();
}

// Writes degrees begin..end-1 of every run into tile, placing degree l at offset (l - begin) *
// width. Each step moves the lane state up one degree, so calls must follow each other without
// gaps or repeats. The first call must begin no later than each run's first degree.
void WignerBlock::advance(std::size_t begin, std::size_t end, double* tile) {
    const double m = static_cast<double>(m_);
    // l + m is odd exactly when l + |m| is, so the parity of |m| gives the reflection sign
    // (-1)^(l+m): for m = -3 and l = 4, the sum 5 is odd and the entry is negated.
    const std::uint64_t m_parity = static_cast<std::uint64_t>(std::abs(m_)) % 2;
    for (const Run& run : runs_) {
        const std::size_t j0 = run.begin, count = run.end - run.begin;
        double* first = first_.data() + j0;
        double* second = second_.data() + j0;
        const double* argument = argument_.data() + j0;
        if (run.kind == Kind::scalar) {
            // A scalar run holds one lane, copied from its precomputed row without touching any
            // state.
            for (std::size_t l = begin; l < end; ++l) tile[(l - begin) * width + j0] = scalar_rows_[j0][l];
            continue;
        }
        const EqualTables* e = run.kind == Kind::equal ? &*equal_ : nullptr;
        const DifferenceTables* d =
            run.kind == Kind::difference ? &*difference_[static_cast<std::int64_t>(run.n) == n_ ? 0 : 1] : nullptr;
        const ThreeTermTables* t = run.kind == Kind::three_term ? &*three_term_ : nullptr;
        const double mn = m * run.n;
        for (std::size_t l = begin; l < end; ++l) {
            double* row = tile + (l - begin) * width + j0;
            // Below its first degree a run writes constants and leaves its state alone.
            // first_degree exceeds lmin_ only for an equal run with lmin_ = 0.
            if (l < run.first_degree) {
                // Zero below lmin; d^0_00 = 1 exactly.
                const double below = (l == 0 && lmin_ == 0) ? 1.0 : 0.0;
                for (std::size_t j = 0; j < count; ++j) row[j] = below;
                continue;
            }
            const bool negate = run.flip && (l + m_parity) % 2 != 0;
            // At the last degree the value is stored without a step, so no table entry beyond
            // length_ - 2 is read.
            if (l + 1 >= length_) {
                store(second, negate, count, row);
                continue;
            }
            const double ll = static_cast<double>(l);
            const double k = ll + 1.0;
            const bool full = count == width;
            switch (run.kind) {
                case Kind::equal: {
                    // p, q and r are the scalar run's (m + l), (l - m) and (l + 1), formed once
                    // per degree.
                    const double a = e->a[l], inverse = e->inverse[l], p = m + ll, q = ll - m, r = ll + 1.0;
                    if (full && negate)
                        step_equal<width, true>(a, inverse, p, q, r, count, first, second, argument, row);
                    else if (full)
                        step_equal<width, false>(a, inverse, p, q, r, count, first, second, argument, row);
                    else if (negate)
                        step_equal<0, true>(a, inverse, p, q, r, count, first, second, argument, row);
                    else
                        step_equal<0, false>(a, inverse, p, q, r, count, first, second, argument, row);
                    break;
                }
                case Kind::difference: {
                    const double s = d->s[l], t = (2.0 * ll + 1.0) * ll * k, kA = d->kA[l], inverse = d->inverse[l];
                    if (full && negate)
                        step_difference<width, true>(s, t, kA, inverse, count, first, second, argument, row);
                    else if (full)
                        step_difference<width, false>(s, t, kA, inverse, count, first, second, argument, row);
                    else if (negate)
                        step_difference<0, true>(s, t, kA, inverse, count, first, second, argument, row);
                    else
                        step_difference<0, false>(s, t, kA, inverse, count, first, second, argument, row);
                    break;
                }
                case Kind::three_term: {
                    // g and p give the scalar (2l + 1) and l k; mn was formed once per run above.
                    const double g = 2.0 * ll + 1.0, p = ll * k, kA = t->kA[l], denominator = t->denominator[l];
                    if (full)
                        step_three_term<width>(g, p, mn, kA, denominator, count, first, second, argument, row);
                    else
                        step_three_term<0>(g, p, mn, kA, denominator, count, first, second, argument, row);
                    break;
                }
                case Kind::scalar:
                    // Unreachable, because scalar runs were copied and skipped above.
                    break;
            }
        }
    }
}

}  // namespace velkor::special::wigner

// The published data of the built-in amino-acid models (exchangeabilities and
// equilibrium frequencies), from which their eigen tables are derived.
#pragma once

#include <array>

namespace skolvar::aa_published {

// S(i,j), j < i, at i(i-1)/2 + j, unscaled as published.
extern const std::array<double, 190> dayhoff_exch, jtt_exch, wag_exch, mtrev24_exch, lg_exch;
extern const std::array<double, 20> dayhoff_freq, jtt_freq, wag_freq, mtrev24_freq, lg_freq;

}  // namespace skolvar::aa_published

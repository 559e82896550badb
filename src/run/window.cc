#include "run/window.h"

#include <cmath>

namespace brivel {

ProgressSpan SpanOf(int64_t position, int64_t max, int scale) {
  auto share = [&](int64_t p) { return ProgressShare(p, max, scale); };
  // The first position whose share reaches `pixels`. The estimate is mended by a step or two
  // where rounding put it off.
  auto first_reaching = [&](int pixels) -> int64_t {
    if (pixels <= 0) return INT64_MIN;
    if (pixels > scale || max <= 0) return INT64_MAX;
    long double estimate = std::ceil(static_cast<long double>(max) * pixels / scale);
    int64_t p = estimate >= static_cast<long double>(max) ? max : static_cast<int64_t>(estimate);
    while (p > 1 && share(p - 1) >= pixels) --p;
    while (p < max && share(p) < pixels) ++p;
    return p;
  };
  ProgressSpan span;
  span.share = share(position);
  span.from = first_reaching(span.share);
  span.until = first_reaching(span.share + 1);
  return span;
}

}  // namespace brivel

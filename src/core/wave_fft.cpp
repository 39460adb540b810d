/*
 * Reorders the points by bit-reversed index, then merges transforms of 1, 2, 4... points in place
 * until one spans all n.
 */
#include "core/wave_fft.h"

#include <cmath>
#include <utility>

namespace wave {

void fft(float* re, float* im, size_t n) {
  if (n < 2) return;
  // j is i with its bits reversed, kept by a carry running down from the top bit: for n = 8, i = 1
  // gives j = 4. The test i < j swaps each pair once, not back again.
  for (size_t i = 1, j = 0; i < n; i++) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (size_t m = 2; m <= n; m <<= 1) {
    // Twiddle step in single precision; the factor is a running rotation.
    float ang = float(-2.0 * M_PI / double(m));
    float wr = std::cos(ang), wi = std::sin(ang);
    size_t h = m / 2;
    for (size_t s = 0; s < n; s += m) {
      float fr = 1.0f, fi = 0.0f;
      for (size_t k = 0; k < h; k++) {
        float& ar = re[s + k];
        float& ai = im[s + k];
        float& br = re[s + k + h];
        float& bi = im[s + k + h];
        float tr = fr * br - fi * bi;
        float ti = fr * bi + fi * br;
        br = ar - tr;
        bi = ai - ti;
        ar = ar + tr;
        ai = ai + ti;
        float nr = fr * wr - fi * wi;
        fi = fr * wi + fi * wr;
        fr = nr;
      }
    }
  }
}

}  // namespace wave

#include "core/wave_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

TEST(Fft, MatchesDirectDft) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1, 1);
  for (size_t n = 2; n <= 65536; n *= 2) {
    std::vector<float> re(n), im(n);
    for (size_t i = 0; i < n; i++) re[i] = d(rng), im[i] = d(rng);
    std::vector<float> r2 = re, i2 = im;
    wave::fft(r2.data(), i2.data(), n);
    // Direct DFT at a handful of bins (all of them for small n), in double.
    // Relative error over the checked bins, as a norm ratio.
    double mag2 = 0, err2 = 0;
    size_t step = n <= 256 ? 1 : n / 61 + 1;
    for (size_t k = 0; k < n; k += step) {
      std::complex<double> s = 0;
      for (size_t t = 0; t < n; t++) {
        double a = -2.0 * M_PI * double((k * t) % n) / double(n);
        s += std::complex<double>(re[t], im[t]) * std::polar(1.0, a);
      }
      mag2 += std::norm(s);
      err2 += std::norm(s - std::complex<double>(r2[k], i2[k]));
    }
    // The single-precision running rotation drifts slowly with size: 1e-4 holds
    // through 16384 points; the two largest sizes stay within 3e-4.
    EXPECT_LT(std::sqrt(err2 / mag2), n <= 16384 ? 1e-4 : 3e-4) << "n=" << n;
  }
}

TEST(Fft, ImpulseCosineAndTrivialSizes) {
  std::vector<float> re(8, 0), im(8, 0);
  re[0] = 1;
  wave::fft(re.data(), im.data(), 8);
  for (size_t i = 0; i < 8; i++) {
    EXPECT_FLOAT_EQ(re[i], 1);
    EXPECT_NEAR(im[i], 0, 1e-7);
  }

  const size_t n = 512, bin = 12;
  std::vector<float> c(n), ci(n, 0);
  for (size_t i = 0; i < n; i++) c[i] = float(std::cos(2 * M_PI * double(bin * i) / n));
  wave::fft(c.data(), ci.data(), n);
  EXPECT_NEAR(std::hypot(c[bin], ci[bin]), n / 2.0, 1e-2);
  EXPECT_NEAR(std::hypot(c[n - bin], ci[n - bin]), n / 2.0, 1e-2);
  EXPECT_NEAR(std::hypot(c[bin + 1], ci[bin + 1]), 0, 1e-2);

  float one = 0.5f, onei = 0.25f;
  wave::fft(&one, &onei, 1);
  EXPECT_EQ(one, 0.5f);
  EXPECT_EQ(onei, 0.25f);
}

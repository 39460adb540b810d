#include "speech/ai.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "base/progress.h"

#ifdef QUILLON_HAVE_RNNOISE
#include <rnnoise.h>
#endif

namespace ai {

const char* name(AiMode m) { return m == AiMode::SpeechEnhance ? "SpeechEnhance" : "NoiseRemoval"; }

std::function<bool()> available = [] {
#ifdef QUILLON_HAVE_RNNOISE
  return true;
#else
  return false;
#endif
};

audio::Plane denoise(const audio::Plane& p, size_t* frames) {
  const size_t n = p.size();
  audio::Plane out(n, 0.0f);
  size_t run = 0;
#ifdef QUILLON_HAVE_RNNOISE
  DenoiseState* st = rnnoise_create(nullptr);
  float in[FRAME], res[FRAME];
  // Frames while the offset is below n + DELAY: the last input sample comes out
  // DELAY samples later, and the first DELAY outputs are dropped so the cleaned
  // sound lines up with the input.
  for (size_t off = 0; off < n + DELAY; off += FRAME, ++run) {
    // Reported by the thread the work runs on (the first plane's); a stop
    // leaves the rest silent, and the caller drops the result.
    if (run % 512 == 0 && !progress::report(off, n + DELAY)) break;
    for (size_t i = 0; i < FRAME; ++i) in[i] = off + i < n ? p[off + i] * 32767.0f : 0.0f;
    rnnoise_process_frame(st, res, in);
    for (size_t i = 0; i < FRAME; ++i) {
      const size_t at = off + i;
      if (at >= DELAY && at - DELAY < n) out[at - DELAY] = res[i] / 32767.0f;
    }
  }
  rnnoise_destroy(st);
#endif
  if (frames) *frames = run;
  return out;
}

void apply(audio::Buffer& buf, size_t start, size_t end, AiMode mode, float strength) {
  if (!available()) return;
  const size_t len = buf.len();
  const size_t s = std::min(start, end), e = std::min(std::max(start, end), len);
  if (e <= s) return;
  const uint32_t rate = buf.rate;
  std::vector<audio::Plane> planes = audio::copy_range(buf, s, e);
  const size_t n = e - s;
  if (std::isnan(strength)) strength = 0;
  const float wet = std::clamp(strength, 0.0f, 1.0f), dry = 1 - wet;
  // Channels are independent: each goes to the model rate, through the denoiser
  // and back on its own thread.
  auto clean = [&](audio::Plane& p) {
    if (rate != RATE) p = audio::resample_plane(p, double(rate) / RATE, audio::resampled_len(n, rate, RATE));
    const audio::Plane d = denoise(p);
    for (size_t i = 0; i < p.size(); ++i) p[i] = dry * p[i] + wet * d[i];
    if (rate != RATE) p = audio::resample_plane(p, double(RATE) / rate, audio::resampled_len(p.size(), RATE, rate));
    p.resize(n, 0.0f);
  };
  const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, std::max<size_t>(planes.size(), 1));
  auto share = [&](size_t w) {
    for (size_t c = w; c < planes.size(); c += workers) clean(planes[c]);
  };
  std::vector<std::future<void>> rest;
  for (size_t w = 1; w < workers; ++w) rest.push_back(std::async(std::launch::async, share, w));
  share(0);
  for (std::future<void>& f : rest) f.get();
  if (mode == AiMode::SpeechEnhance) {
    audio::Buffer tmp{std::move(planes), rate};
    audio::apply(tmp, 0, n, audio::OP_HIGH_PASS, 80.0f);
    audio::apply(tmp, 0, n, audio::OP_NORMALIZE, -1.0f);
    planes = std::move(tmp.chans);
  }
  for (size_t c = 0; c < std::min(planes.size(), buf.channels()); ++c)
    std::copy(planes[c].begin(), planes[c].end(), buf.chans[c].begin() + ptrdiff_t(s));
}

}  // namespace ai

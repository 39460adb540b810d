// A unit's render in slices, its latency taken off the result.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/i18n.h"
#include "core/numeric.h"
#include "plugins/plugins.h"

namespace plugins {

namespace {
// Renders a sound through a plug-in in slices of at most 512 frames, and fits a plug-in's ports to
// the sound's channels. Stream::start sets the unit up and reads its latency; each Stream::feed
// then advances the running clock fed_ and hands back only frames that belong to the result,
// counted in made_. For the ports, io_map picks a layout, inputs and outputs supply the pointers
// for a run, and finish brings buffered output back to the channels.
constexpr size_t kSlice = 512;
}  // namespace

Stream::~Stream() {
  if (started_) u_.uninitialize();
}

Err refused_again(size_t done, const std::string& why) {
  return errf("{} {} {} ({})", i18n::tr("The plugin cannot be run twice, so it cannot process more than"), done,
              i18n::tr("channel(s)"), why);
}

::Status Stream::start(uint32_t rate, uint32_t channels, size_t frames, const std::vector<Param>& params,
                       const Props& props, const UnitState* state) {
  c_ = std::max<uint32_t>(channels, 1);
  frames_ = frames;
  auto init = [&]() -> ::Status {
    if (int32_t st = u_.set_format(rate, c_); st != 0)
      return errf("{} {} {} {} Hz ({} {})", i18n::tr("The plugin does not accept"), c_, i18n::tr("channel(s) at"),
                  rate, i18n::tr("error"), st);
    u_.set_max_frames(uint32_t(kSlice));
    for (auto& [id, v] : props) u_.set_property(id, v);
    if (int32_t st = u_.initialize(); st != 0)
      return errf("{} ({} {})", i18n::tr("The plugin could not start"), i18n::tr("error"), st);
    started_ = true;
    return {};
  };
  QTRY(init());
  // When one_instance() holds for several channels, the unit is set up again with one, and feed
  // then reads and writes channel 0 alone. started_ is cleared first, so a failed second init does
  // not make the destructor uninitialize twice.
  if (c_ > 1 && u_.one_instance()) {
    u_.uninitialize();
    started_ = false;
    c_ = 1;
    QTRY(init());
  }
  // State goes in before the parameters, so an explicit parameter is applied on top of it.
  if (state) (void)u_.set_state(*state);
  for (auto& p : params) u_.set_param(p.id, p.value);
  const double lat_s = u_.latency();
  const double lat_f = lat_s * double(rate);
  if (!std::isfinite(lat_f) || lat_f > double(frames)) {
    std::fprintf(stderr, "quillon: the plugin reports a latency of %g s, %s; it is taken as none\n", lat_s,
                 std::isfinite(lat_f) ? "longer than the sound" : "not a number of frames");
    lat_ = 0;
  } else {
    // Rounded to whole frames and held to one second: 0.01 s at 48000 Hz gives 480. A negative
    // latency counts as none.
    lat_ = lat_f > 0 ? size_t(std::min<double>(std::round(lat_f), rate)) : 0;
  }
  in_pad_.assign(c_, std::vector<float>(kSlice, 0.f));
  out_pad_.assign(c_, std::vector<float>(kSlice, 0.f));
  return {};
}

Result<size_t> Stream::feed(const float* const* in, size_t n, float* const* out) {
  if (!started_) return err(i18n::tr("The plugin could not start"));
  std::vector<const float*> ip(c_);
  std::vector<float*> op(c_);
  const size_t made0 = made_;
  for (size_t at = 0; at < n;) {
    const size_t slice = std::min(kSlice, n - at);
    // With lat_ 100 and frames_ 1000, the slice at 0 yields result frames 0 to 412, the one at 512
    // yields 412 to 924 directly, and the one at 1024 only 924 to 1000.
    const size_t t = fed_;  // the unit's time of this slice's first frame
    // Result frames [t - lat, t + slice - lat) that fall inside the sound.
    const size_t r0 = std::clamp(t, lat_, lat_ + frames_) - lat_;
    const size_t r1 = std::clamp(t + slice, lat_, lat_ + frames_) - lat_;
    const bool direct = t >= lat_ && t + slice <= lat_ + frames_;
    for (uint32_t k = 0; k < c_; ++k) {
      if (in) {
        ip[k] = in[k] + at;
      } else {
        // Null input means silence, which pushes out the frames the latency still holds back.
        std::fill(in_pad_[k].begin(), in_pad_[k].end(), 0.f);
        ip[k] = in_pad_[k].data();
      }
      if (direct) {
        op[k] = out[k] + (r0 - made0);
      } else {
        std::fill(out_pad_[k].begin(), out_pad_[k].end(), 0.f);
        op[k] = out_pad_[k].data();
      }
    }
    if (int32_t st = u_.render(ip.data(), op.data(), uint32_t(slice), int64_t(t)); st != 0)
      return errf("{} ({} {})", i18n::tr("The plugin stopped while processing"), i18n::tr("error"), st);
    if (!direct && r1 > r0) {
      const size_t skip = r0 + lat_ - t;  // frames of the slice before the result's start
      for (uint32_t k = 0; k < c_; ++k)
        std::copy_n(out_pad_[k].begin() + ptrdiff_t(skip), r1 - r0, out[k] + (r0 - made0));
    }
    made_ = std::max(made_, r1);
    fed_ += slice;
    at += slice;
  }
  // What a plug-in leaves that is not a sound's sample never reaches the result.
  for (uint32_t k = 0; k < c_; ++k) num::clean_samples(out[k], made_ - made0);
  return made_ - made0;
}

}  // namespace plugins

namespace plugins {

std::optional<IoMap> io_map(uint32_t ins, uint32_t outs, uint32_t channels) {
  IoMap m;
  m.ins = ins, m.outs = outs, m.channels = std::max<uint32_t>(channels, 1);
  if (outs == 0) return std::nullopt;
  if (ins == m.channels && outs == m.channels) return m;
  if (ins <= 1 && outs == 1) {
    m.instances = m.channels;
    return m;
  }
  // The layouts above take any channel count; from here on channels are mixed or copied through
  // buffers, for mono and stereo only.
  if (m.channels > 2) return std::nullopt;
  m.in_buf_.assign(std::max<uint32_t>(ins, 1), std::vector<float>(kMaxSlice, 0.f));
  m.out_buf_.assign(outs, std::vector<float>(kMaxSlice, 0.f));
  return m;
}

void IoMap::inputs(uint32_t k, const float* const* in, uint32_t frames, std::vector<const float*>& ports) {
  ports.resize(ins);
  if (direct()) {
    for (uint32_t j = 0; j < ins; ++j) {
      if (in) {
        ports[j] = in[instances > 1 ? k : j];
      } else {
        if (in_buf_.empty()) in_buf_.assign(1, std::vector<float>(kMaxSlice, 0.f));
        ports[j] = in_buf_[0].data();
      }
    }
    return;
  }
  // One input for two channels gets their average. Otherwise surplus inputs repeat the last
  // channel, so mono feeds both inputs of a stereo plug-in.
  const bool mix = ins == 1 && channels == 2;
  for (uint32_t j = 0; j < ins; ++j) {
    float* b = in_buf_[j].data();
    if (!in) {
      std::fill_n(b, frames, 0.f);
    } else if (mix) {
      for (uint32_t i = 0; i < frames; ++i) b[i] = 0.5f * (in[0][i] + in[1][i]);
    } else {
      std::copy_n(in[std::min(j, channels - 1)], frames, b);
    }
    ports[j] = b;
  }
}

void IoMap::outputs(uint32_t k, float* const* out, std::vector<float*>& ports) {
  ports.resize(outs);
  for (uint32_t j = 0; j < outs; ++j) ports[j] = direct() ? out[instances > 1 ? k : j] : out_buf_[j].data();
}

// For mono, the first two outputs are averaged, 0.4 and 0.8 giving 0.6, and further ones are
// dropped. For stereo, a lone output is copied to both channels. frames must not exceed kMaxSlice,
// the length of the buffers.
void IoMap::finish(uint32_t, float* const* out, uint32_t frames) {
  if (direct()) return;
  if (channels == 1 && outs >= 2) {
    for (uint32_t i = 0; i < frames; ++i) out[0][i] = 0.5f * (out_buf_[0][i] + out_buf_[1][i]);
    return;
  }
  for (uint32_t c = 0; c < channels; ++c) std::copy_n(out_buf_[std::min(c, outs - 1)].data(), frames, out[c]);
}

}  // namespace plugins

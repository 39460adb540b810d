// MP3 encoding with LAME, loaded at run time: the program never links it, so a
// machine without it only loses MP3 export.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "core/export.h"
#include "core/progress.h"

namespace export_::lame {

namespace {

// LAME's C interface, declared here since no header is installed with the library.
using Gfp = void*;
struct Api {
  Gfp (*init)();
  int (*set_num_channels)(Gfp, int);
  int (*set_in_samplerate)(Gfp, int);
  int (*set_brate)(Gfp, int);
  int (*set_quality)(Gfp, int);
  int (*set_mode)(Gfp, int);
  int (*init_params)(Gfp);
  int (*encode_buffer_ieee_float)(Gfp, const float*, const float*, int, unsigned char*, int);
  int (*encode_flush)(Gfp, unsigned char*, int);
  int (*close)(Gfp);
  // Without it LAME may pick a lower output rate than asked at low bit rates.
  int (*set_out_samplerate)(Gfp, int);
  // Optional: fills LAME's own Info frame (length, encoder delay and padding), so
  // decoders trim the padding and report the true duration.
  size_t (*get_lametag_frame)(Gfp, unsigned char*, size_t);
};

template <typename F>
bool resolve(void* h, const char* name, F& fn, std::string& missing) {
  if (!missing.empty()) return false;
  void* s = dlsym(h, name);
  if (!s) {
    missing = name;
    return false;
  }
  fn = reinterpret_cast<F>(s);
  return true;
}

Result<Api> resolve_all(void* h) {
  Api a{};
  std::string m;
  resolve(h, "lame_init", a.init, m);
  resolve(h, "lame_set_num_channels", a.set_num_channels, m);
  resolve(h, "lame_set_in_samplerate", a.set_in_samplerate, m);
  resolve(h, "lame_set_brate", a.set_brate, m);
  resolve(h, "lame_set_quality", a.set_quality, m);
  resolve(h, "lame_set_mode", a.set_mode, m);
  resolve(h, "lame_init_params", a.init_params, m);
  resolve(h, "lame_encode_buffer_ieee_float", a.encode_buffer_ieee_float, m);
  resolve(h, "lame_encode_flush", a.encode_flush, m);
  resolve(h, "lame_close", a.close, m);
  resolve(h, "lame_set_out_samplerate", a.set_out_samplerate, m);
  if (!m.empty()) return errf("MP3 encoder: {} missing", m);
  a.get_lametag_frame = reinterpret_cast<decltype(a.get_lametag_frame)>(dlsym(h, "lame_get_lametag_frame"));
  return a;
}

constexpr int kModeJointStereo = 1, kModeMono = 3;
constexpr size_t kBlock = 8192;
// LAME's worst case for one block: 1.25 × samples + 7200.
constexpr size_t kScratch = 17440;

}  // namespace

std::string exe_dir() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || size_t(n) >= buf.size()) return {};
  buf.resize(size_t(n));
  size_t s = buf.rfind('/');
  if (s == std::string::npos) return {};
  return s == 0 ? "/" : buf.substr(0, s);
}

std::vector<std::string> search_paths(const std::string& dir) {
  std::vector<std::string> c;
  if (!dir.empty()) {
    c.push_back(dir + "/../lib/" + LIBRARY);
    c.push_back(dir + "/" + LIBRARY);
  }
  c.push_back(LIBRARY);
  return c;
}

Library::Library(Library&& o) noexcept : handle(o.handle), path(std::move(o.path)) { o.handle = nullptr; }
Library& Library::operator=(Library&& o) noexcept {
  if (this != &o) {
    if (handle) dlclose(handle);
    handle = o.handle;
    path = std::move(o.path);
    o.handle = nullptr;
  }
  return *this;
}
Library::~Library() {
  if (handle) dlclose(handle);
}

Result<Library> open(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    // A name with a folder is a file to check; a bare name goes to the system's
    // own search path. A file that exists but will not load is passed over.
    if (c.find('/') != std::string::npos) {
      struct stat st;
      if (::stat(c.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    void* h = dlopen(c.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!h) continue;
    Library lib;
    lib.handle = h;
    lib.path = c;
    return lib;
  }
  return errf(
      "The MP3 encoder library ({}) was not found. It can be installed with the system's "
      "package manager (package libmp3lame0).",
      LIBRARY);
}

Result<std::vector<uint8_t>> encode(const std::vector<audio::Plane>& planes, uint32_t rate,
                                    uint32_t kbps) {
  return encode(planes, rate, kbps, search_paths(exe_dir()));
}

Result<std::vector<uint8_t>> encode(const std::vector<audio::Plane>& planes, uint32_t rate,
                                    uint32_t kbps, const std::vector<std::string>& candidates) {
  if (planes.empty()) audio::fatal("MP3 encoding without planes");
  std::vector<uint8_t> out;
  const float* chans[2] = {planes[0].data(), planes.size() > 1 ? planes[1].data() : nullptr};
  if (planes.size() > 1 && planes[1].size() < planes[0].size()) audio::fatal("MP3 planes of different lengths");
  QTRY(encode_to(chans, std::min<size_t>(planes.size(), 2), planes[0].size(), rate, kbps, candidates,
                 [&](const uint8_t* p, size_t n) -> Status {
                   out.insert(out.end(), p, p + n);
                   return {};
                 },
                 [&](const uint8_t* p, size_t n) -> Status {
                   if (n <= out.size()) std::copy_n(p, n, out.begin());
                   return {};
                 }));
  return out;
}

Status encode_to(const float* const* chans, size_t count, size_t n, uint32_t rate, uint32_t kbps,
                 const std::vector<std::string>& candidates, const Sink& out, const Sink& head) {
  if (count == 0) audio::fatal("MP3 encoding without planes");
  auto lib = open(candidates);
  QTRY(lib);
  auto api = resolve_all(lib->handle);
  QTRY(api);
  const Api& a = *api;

  Gfp g = a.init();
  if (!g) return err("Could not start the MP3 encoder");
  struct Closer {
    const Api& a;
    Gfp g;
    ~Closer() { a.close(g); }
  } closer{a, g};

  const int c = count == 1 ? 1 : 2;
  const int r = int(std::min<uint32_t>(rate, INT_MAX));
  a.set_num_channels(g, c);
  a.set_in_samplerate(g, r);
  a.set_out_samplerate(g, r);
  a.set_brate(g, int(std::min<uint32_t>(kbps, INT_MAX)));
  a.set_quality(g, 0);
  a.set_mode(g, c == 1 ? kModeMono : kModeJointStereo);
  if (a.init_params(g) < 0) return errf("MP3: unsupported settings ({} Hz, {} kbps)", rate, kbps);

  // Frames go out as LAME makes them: the whole MP3 is never held.
  std::vector<unsigned char> scratch(kScratch);
  const float* left = chans[0];
  const float* right = c == 1 ? left : chans[1];
  size_t total = 0;
  for (size_t at = 0; at < n; at += kBlock) {
    if (!progress::report(at, n)) return err(progress::STOPPED);
    const int len = int(std::min(kBlock, n - at));
    int w = a.encode_buffer_ieee_float(g, left + at, right + at, len, scratch.data(), int(kScratch));
    if (w < 0) return errf("MP3 encoding failed ({})", w);
    if (w > 0) QTRY(out(scratch.data(), size_t(w)));
    total += size_t(w);
  }
  int w = a.encode_flush(g, scratch.data(), int(kScratch));
  // A failed flush loses the end of the sound: an error, not a shorter file.
  if (w < 0) return errf("MP3 encoding failed ({})", w);
  if (w > 0) QTRY(out(scratch.data(), size_t(w)));
  total += size_t(w);
  // The stream starts with the blank Info frame LAME reserved for this.
  if (a.get_lametag_frame) {
    size_t t = a.get_lametag_frame(g, scratch.data(), scratch.size());
    if (t > 0 && t <= scratch.size() && t <= total) QTRY(head(scratch.data(), t));
  }
  return {};
}

}  // namespace export_::lame

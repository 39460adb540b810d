#include "base/pngfile.h"

#include "base/cfile.h"
#include "base/fileio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <png.h>

namespace pngfile {
namespace {

using File = cfile::Ptr;

// libpng reports errors through longjmp; the message is kept here first.
struct ErrSink {
  char msg[256] = {};
};

void on_error(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<ErrSink*>(png_get_error_ptr(png));
  if (sink) std::snprintf(sink->msg, sizeof sink->msg, "%s", msg);
  png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}

// The encoded file is built in memory and written whole through a temporary file.
void to_memory(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void no_flush(png_structp) {}

}  // namespace

Status write_rgba(const std::filesystem::path& path, uint32_t width, uint32_t height,
                  const uint8_t* px) {
  if (width == 0 || height == 0) return err("an image needs at least one pixel");
  if (width > 0x7fffffffu || height > 0x7fffffffu) return err("image too large");
  // On the heap behind a fixed pointer: it is changed between setjmp and a longjmp.
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  ErrSink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
  if (!png) return err("out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return err("out of memory");
  }
  std::vector<png_bytep> rows(height);
  for (uint32_t y = 0; y < height; ++y)
    rows[y] = const_cast<png_bytep>(px + size_t(y) * width * 4);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return errf("cannot write {}: {}", path.string(), sink.msg);
  }
  png_set_write_fn(png, bytes.get(), to_memory, no_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  Status st = fileio::write_file(path.string(),
                                 std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!st) return errf("cannot write {}: {}", path.string(), st.error());
  return {};
}

namespace {

// Opens a PNG, reads its header and hands libpng's state to `body`, inside the
// jump that libpng's errors take; `body` returns an empty string or an error.
template <class F>
Status read_png(const std::filesystem::path& path, F&& body) {
  auto opened = fileio::fopen_regular(path.string());
  if (!opened) return errf("cannot read {}: {}", path.string(), opened.error());
  File f = std::move(*opened);
  uint8_t sig[8];
  if (std::fread(sig, 1, 8, f.get()) != 8 || png_sig_cmp(sig, 0, 8) != 0)
    return errf("{} is not a PNG file", path.string());

  ErrSink sink;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
  if (!png) return err("out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return err("out of memory");
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return errf("cannot read {}: {}", path.string(), sink.msg);
  }
  png_init_io(png, f.get());
  png_set_sig_bytes(png, 8);
  png_set_user_limits(png, 1u << 15, 1u << 15);
  png_read_info(png, info);
  body(png, info);
  png_destroy_read_struct(&png, &info, nullptr);
  return {};
}

}  // namespace

Result<Rgba> read_rgba(const std::filesystem::path& path) {
  // Locals changed after libpng's setjmp would be indeterminate after a
  // longjmp; these live on the heap behind pointers that stay fixed.
  auto out = std::make_unique<Rgba>();
  auto rows = std::make_unique<std::vector<png_bytep>>();
  Status st = read_png(path, [&](png_structp png, png_infop info) {
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    out->px.assign(size_t(out->width) * out->height * 4, 0);
    rows->resize(out->height);
    for (uint32_t y = 0; y < out->height; ++y)
      (*rows)[y] = out->px.data() + size_t(y) * out->width * 4;
    png_read_image(png, rows->data());
    png_read_end(png, nullptr);
  });
  if (!st) return st.take_err();
  return std::move(*out);
}

Result<Size> read_size(const std::filesystem::path& path) {
  auto out = std::make_unique<Size>();
  Status st = read_png(path, [&](png_structp png, png_infop info) {
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
  });
  if (!st) return st.take_err();
  return *out;
}

}  // namespace pngfile

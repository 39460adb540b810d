// Bounds-checked reading (and, for tests and tools, writing) of ggml model files:
// little-endian scalars, the tensor records that follow a model's header, and
// conversion of f16 and block-quantised tensor data to f32.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace ggml {

constexpr uint32_t kMagic = 0x67676d6c;

// Tensor element types as stored in the files.
enum class Type : int32_t {
  f32 = 0,
  f16 = 1,
  q4_0 = 2,
  q4_1 = 3,
  q5_0 = 6,
  q5_1 = 7,
  q8_0 = 8,
};

// One tensor record; `offset` is where its data starts in the file.
struct TensorInfo {
  std::string name;
  Type type = Type::f32;
  int n_dims = 0;
  std::array<int64_t, 4> ne{1, 1, 1, 1};  // extents, ne0 first; missing ones are 1
  int64_t n_elements = 1;
  size_t offset = 0;
  size_t nbytes = 0;
};

// A read cursor over bytes that never reads past the end.
struct Reader {
  std::span<const uint8_t> data;
  size_t pos = 0;

  size_t remaining() const { return data.size() - pos; }
  bool i32(int32_t& v);
  bool u32(uint32_t& v);
  bool bytes(size_t n, std::string& out);
  bool skip(size_t n);
};

// A file mapped read-only into memory.
struct MappedFile {
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  ~MappedFile();
  std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(addr), size}; }

  void* addr = nullptr;
  size_t size = 0;
};
Result<MappedFile> map_file(const std::string& path);

// Reads tensor records from the cursor to the end (stopping when fewer than 12 bytes
// remain). Every extent, size and name is checked against the bytes that are there.
Result<std::vector<TensorInfo>> read_tensors(Reader& r);

// Widens a tensor's data (which must lie inside `file`) to f32.
Status to_f32(std::span<const uint8_t> file, const TensorInfo& t, float* out);

float f16_to_f32(uint16_t h);
uint16_t f32_to_f16(float f);  // round to nearest even
std::string_view type_name(Type t);

// Builds files in the same format (tests, benchmarks, converters).
struct Writer {
  std::vector<uint8_t> buf;
  void i32(int32_t v);
  void u32(uint32_t v);
  void f32(float v);
  void bytes(std::string_view s);
  // A tensor record; `values` are stored as f32 or f16 (the only types written).
  void tensor(std::string_view name, std::span<const int64_t> ne, Type type,
              std::span<const float> values);
};

}  // namespace ggml

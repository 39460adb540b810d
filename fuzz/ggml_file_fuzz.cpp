// Feeds arbitrary bytes to the model-file readers: they must fail cleanly, never
// crash, read out of bounds or allocate beyond what the bytes describe.
#include <cstddef>
#include <cstdint>

#include "speech/engine/ggml_file.h"
#include "speech/engine/silero.h"
#include "speech/engine/whisper_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  {
    ggml::Reader r{bytes};
    auto t = ggml::read_tensors(r);
    (void)t;
  }
  auto w = whisper::load_model_from_bytes(bytes);
  if (w) {
    for (int id : {0, 220, 50256, 50257, 50363, 51864}) (void)whisper::token_text(**w, id);
    (void)whisper::tokenize(**w, "Hello, world!");
  }
  auto s = silero::load_model_from_bytes(bytes);
  (void)s;
  return 0;
}

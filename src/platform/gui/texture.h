// Pictures handed to the GPU for the toolkit to paint: RGBA textures with linear
// filtering, no mipmaps and clamped edges. UI thread, with the window's context
// current; without a context nothing is made.
#pragma once
#include <cstdint>

#include <imgui.h>

namespace platform::texture {

// A texture of width x height straight-alpha RGBA pixels, top row first; null
// when there is no drawing context or the picture is empty.
ImTextureID upload(uint32_t width, uint32_t height, const uint8_t* rgba);
void release(ImTextureID tex);

}  // namespace platform::texture

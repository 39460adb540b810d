// Pictures handed to the GPU for the toolkit to paint: RGBA textures with linear
// filtering, no mipmaps and clamped edges. UI thread, with the window's context
// current; without a context nothing is made.
#pragma once
#include <cstdint>

#include <imgui.h>

namespace gui::texture {

// A texture of width x height straight-alpha RGBA pixels, top row first; null
// when there is no drawing context or the picture is empty.
ImTextureID upload(uint32_t width, uint32_t height, const uint8_t* rgba);
void release(ImTextureID tex);

// The font atlas as a one-channel texture read back as white with that alpha:
// what the renderer's own RGBA upload holds, at a quarter of the size and
// without converting it. Becomes the atlas's texture; `old` is released.
ImTextureID upload_fonts(ImFontAtlas& atlas, ImTextureID old);

// The renderer's shaders and buffers for the current toolkit context, without
// the RGBA copy of the font atlas it would make; the atlas's texture id is kept.
void create_renderer_objects();

}  // namespace gui::texture

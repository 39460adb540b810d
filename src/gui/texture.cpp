/*
 * Makes and frees the OpenGL textures the toolkit paints with, each passed around as a GL name
 * cast to ImTextureID, where name 0 and null are the same. The atlas's texture comes from
 * upload_fonts(), and create_renderer_objects() sets up a window's renderer without replacing it.
 * The functions work on whichever contexts are current.
 */
#include "gui/texture.h"

#include <backends/imgui_impl_opengl3.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>

#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif

namespace gui::texture {

ImTextureID upload(uint32_t width, uint32_t height, const uint8_t* rgba) {
  if (width == 0 || height == 0 || !rgba || !glfwGetCurrentContext()) return nullptr;
  GLuint id = 0;
  glGenTextures(1, &id);
  if (id == 0) return nullptr;
  glBindTexture(GL_TEXTURE_2D, id);
  // The default minifying filter expects mipmaps; with none uploaded, the texture would be
  // incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, GLsizei(width), GLsizei(height), 0, GL_RGBA,
               GL_UNSIGNED_BYTE, rgba);
  return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(id));
}

void release(ImTextureID tex) {
  if (!tex || !glfwGetCurrentContext()) return;
  const GLuint id = GLuint(reinterpret_cast<intptr_t>(tex));
  glDeleteTextures(1, &id);
}

ImTextureID upload_fonts(ImFontAtlas& atlas, ImTextureID old) {
  release(old);
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  atlas.GetTexDataAsAlpha8(&px, &w, &h);
  if (!px || w <= 0 || h <= 0 || !glfwGetCurrentContext()) {
    atlas.SetTexID(nullptr);
    return nullptr;
  }
  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  // The renderer's own settings for this texture.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Only red is stored, so a coverage of 128 reads back as white at about half alpha.
  const GLint white_alpha[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
  glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, white_alpha);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  // Rows are tightly packed: with the default alignment of 4, a 510-byte row would be read as 512.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, px);
  glBindTexture(GL_TEXTURE_2D, GLuint(bound));
  const ImTextureID tex = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(id));
  atlas.SetTexID(tex);
  return tex;
}

void create_renderer_objects() {
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  const ImTextureID keep = atlas.TexID;
  // The renderer uploads whatever RGBA pixels the atlas holds: hand it one
  // white pixel for the moment, then drop its texture.
  unsigned int white = 0xFFFFFFFFu;
  unsigned int* rgba = atlas.TexPixelsRGBA32;
  const int w = atlas.TexWidth, h = atlas.TexHeight;
  // A non-null RGBA buffer also keeps the atlas from converting its own pixels. The real fields go
  // back before white leaves scope.
  atlas.TexPixelsRGBA32 = &white;
  atlas.TexWidth = atlas.TexHeight = 1;
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  atlas.TexPixelsRGBA32 = rgba;
  atlas.TexWidth = w;
  atlas.TexHeight = h;
  // Dropping the texture also clears the atlas's texture id, which is why keep is put back last.
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  atlas.SetTexID(keep);
}

}  // namespace gui::texture

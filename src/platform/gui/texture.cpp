/*
 * Copies RGBA pixels into a new OpenGL texture and hands its name to the toolkit packed into an
 * ImTextureID, until release unpacks and deletes it. Both calls do nothing without a current
 * context.
 */
#include "platform/gui/texture.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>

#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif

namespace platform::texture {

ImTextureID upload(uint32_t width, uint32_t height, const uint8_t* rgba) {
  if (width == 0 || height == 0 || !rgba || !glfwGetCurrentContext()) return nullptr;
  GLuint id = 0;
  glGenTextures(1, &id);
  if (id == 0) return nullptr;
  glBindTexture(GL_TEXTURE_2D, id);
  // The default minifying filter reads mipmaps; with level 0 alone the texture would be
  // incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Rows are packed: under an alignment of 8, a width of 3 (12 bytes) would be read as 16 per row.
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

}  // namespace platform::texture

// An owned C stdio file, closed when it goes out of scope.
#pragma once
#include <cstdio>
#include <memory>

namespace cfile {

struct Closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using Ptr = std::unique_ptr<std::FILE, Closer>;

}  // namespace cfile

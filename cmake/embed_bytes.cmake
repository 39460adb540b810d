# cmake -DIN=file -DOUT=file.cpp -P embed_bytes.cmake: the bytes of IN as
# translate::embedded_helper().
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUT}.tmp "// Generated from the translation helper.\n#include <string_view>\n\nnamespace translate {\nnamespace {\nconst unsigned char BYTES[${size} + 1] = {${body}0};\n}\nstd::string_view embedded_helper() { return {reinterpret_cast<const char*>(BYTES), ${size}}; }\n}  // namespace translate\n")
file(RENAME ${OUT}.tmp ${OUT})

# cmake -DINPUT=<document> -DOUTPUT=<source> -DSYMBOL=<name> -P DovarTextsEmbed.cmake
#
# Writes the bytes of one text document as a C++ byte array (plus its size)
# in namespace dovar::embedded_texts. A zero byte follows the text so that an
# empty document still gives a valid array; the size leaves it out.

foreach(var INPUT OUTPUT SYMBOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "DovarTextsEmbed.cmake needs -D${var}=...")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")

# 32 bytes a line, then every byte as 0xNN.
string(REGEX REPLACE "(................................................................)" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")

file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT}. Do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace dovar::embedded_texts {\n\n"
  "extern const unsigned char ${SYMBOL}[];\n"
  "extern const std::size_t ${SYMBOL}_size;\n\n"
  "const unsigned char ${SYMBOL}[] = {\n${bytes}0x00};\n"
  "const std::size_t ${SYMBOL}_size = ${size};\n\n"
  "}  // namespace dovar::embedded_texts\n")

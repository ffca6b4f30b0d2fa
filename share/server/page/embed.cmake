# Writes a C++ source that holds the text of a page script as one string constant.
# -DIN=<script> -DOUT=<source> -DNAME=<function name>
file(READ "${IN}" text)
set(delim "VARO_PAGE_SCRIPT")
string(FIND "${text}" ")${delim}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw-string delimiter")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN}.\n#include <string_view>\nnamespace varo::share::server {\nstd::string_view ${NAME}() {\n  static constexpr std::string_view text = R\"${delim}(${text})${delim}\";\n  return text;\n}\n}  // namespace varo::share::server\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

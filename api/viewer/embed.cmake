# Builds the viewer page: index.html with "<!--@VIEWER_CSS@-->" replaced by viewer.css in a
# <style> element and "<!--@VIEWER_JS@-->" by viewer.js in a <script> element, written as a
# byte array so any character may appear in the page.
file(READ ${SRC_DIR}/index.html page)
file(READ ${SRC_DIR}/viewer.css css)
file(READ ${SRC_DIR}/viewer.js js)
string(REPLACE "<!--@VIEWER_CSS@-->" "<style>\n${css}</style>" page "${page}")
string(REPLACE "<!--@VIEWER_JS@-->" "<script>\n${js}</script>" page "${page}")
file(WRITE ${OUT}.html "${page}")
file(READ ${OUT}.html hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.tmp
  "// Generated from api/viewer at build time.\n"
  "#include \"api/viewer/viewer_page.h\"\n"
  "namespace pagora {\n"
  "namespace { const unsigned char kPage[] = {${bytes} 0x00}; }\n"
  "std::string_view viewer_page_html() {\n"
  "    return std::string_view(reinterpret_cast<const char*>(kPage), ${size});\n"
  "}\n"
  "}  // namespace pagora\n")
file(RENAME ${OUT}.tmp ${OUT})

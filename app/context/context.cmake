# Build steps of the application context: compresses the start page into one
# brotli stream (window 22 bits), decodes the 32x32 window icon into RGBA and
# embeds both with the application icon as a generated C++ source of tiv_k27_app.
find_program(TIV_K27_BROTLI_TOOL brotli REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(TIV_K27_CONTEXT_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated/context)
set(TIV_K27_INDEX_HTML ${CMAKE_SOURCE_DIR}/frontend-dist/index.html)
set(TIV_K27_INDEX_HTML_BR ${TIV_K27_CONTEXT_GEN_DIR}/index.html.br)
set(TIV_K27_CONTEXT_DATA_CPP ${TIV_K27_CONTEXT_GEN_DIR}/context_data.cpp)

add_custom_command(
  OUTPUT ${TIV_K27_INDEX_HTML_BR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TIV_K27_CONTEXT_GEN_DIR}
  COMMAND ${TIV_K27_BROTLI_TOOL} --quality=11 --lgwin=22 --force --no-copy-stat --output=${TIV_K27_INDEX_HTML_BR} ${TIV_K27_INDEX_HTML}
  DEPENDS ${TIV_K27_INDEX_HTML}
  COMMENT "Compressing the built-in start page (brotli, window 22 bits)"
  VERBATIM)

add_custom_command(
  OUTPUT ${TIV_K27_CONTEXT_DATA_CPP}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/context/embed_context_data.py
          ${TIV_K27_CONTEXT_DATA_CPP} ${TIV_K27_INDEX_HTML_BR}
          ${CMAKE_SOURCE_DIR}/icons/icon.icns ${CMAKE_SOURCE_DIR}/icons/32x32.png
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/context/embed_context_data.py ${TIV_K27_INDEX_HTML_BR}
          ${CMAKE_SOURCE_DIR}/icons/icon.icns ${CMAKE_SOURCE_DIR}/icons/32x32.png
  COMMENT "Embedding the application context's start page and icons"
  VERBATIM)

target_sources(tiv_k27_app PRIVATE ${TIV_K27_CONTEXT_DATA_CPP})

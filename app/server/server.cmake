# Build steps of the server module.
# GCC 12 reports a false -Wmismatched-new-delete on the coroutine frames of
# Boost.Asio's awaitables; it is silenced for this module's sources only.
file(GLOB TIV_K27_SERVER_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/server/*.cpp)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${TIV_K27_SERVER_SOURCES} TARGET_DIRECTORY tiv_k27_app
    PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
endif()

// The unit that makes the precompiled headers the libraries and programs
// share (QV_PRECOMPILED_HEADERS in the top CMakeLists.txt).

# The local enrollment page (included from the top level; other parts of the
# tray build on their own).
add_library(qv_tray_enroll ${CMAKE_CURRENT_LIST_DIR}/enroll_page.cc ${CMAKE_CURRENT_LIST_DIR}/enroller.cc)
target_link_libraries(qv_tray_enroll PUBLIC qv_base qv_api qv_config qv_platform PRIVATE OpenSSL::Crypto)

if(QV_BUILD_TESTS)
  qv_test(enroller_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/enroller_test.cc
          LIBS qv_tray_enroll qv_testing qv_devservice LABELS concurrency)

  # The page in a real browser: Debian's chromium driven by playwright-core
  # (tests/browser, installed by scripts/setup.sh).
  find_program(QV_NODE node REQUIRED)
  set(QV_CHROMIUM "/usr/bin/chromium" CACHE FILEPATH "the browser the page test drives")
  qv_test(enroll_browser_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/enroll_browser_test.cc
          LIBS qv_tray_enroll qv_testing qv_devservice)
  target_compile_definitions(enroll_browser_test PRIVATE
    QV_NODE="${QV_NODE}"
    QV_CHROMIUM="${QV_CHROMIUM}"
    QV_BROWSER_SCRIPT="${CMAKE_SOURCE_DIR}/tests/browser/enroll_page.mjs"
    QV_BROWSER_OUTPUT="${CMAKE_CURRENT_BINARY_DIR}/enroll_browser_output")
endif()

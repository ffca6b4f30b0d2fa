# System services of the application core: resource watchdog, autostart, clipboard and user files.
# Included from app/CMakeLists.txt.
pkg_check_modules(VARO_SYS_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)

add_library(varo_sys STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sys_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/watchdog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/user_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_commands.cpp
)
target_link_libraries(varo_sys PUBLIC varo_core PkgConfig::VARO_SYS_GTK PRIVATE varo_warnings)

varo_add_tests(sys_services_tests LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/watchdog_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/autostart_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/clipboard_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/user_files_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/sys_test_env.cpp
  LIBS varo_app)

# Starts its own Xvfb (and session bus) and reads the clipboard back with xclip.
varo_add_tests(sys_services_e2e LABELS e2e
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sys_services_e2e_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/sys_test_env.cpp
  LIBS varo_app)

add_test(NAME e2e.sys_services COMMAND ${CMAKE_CURRENT_LIST_DIR}/tests/sys_services_e2e.sh $<TARGET_FILE_DIR:varo-invoke>)
set_tests_properties(e2e.sys_services PROPERTIES LABELS e2e TIMEOUT 120)

# System services of the application core: resource watchdog, autostart, clipboard and user files.
# The clipboard itself lives in platform/.
# Included from app/CMakeLists.txt.
add_library(varo_sys STATIC
  ${CMAKE_CURRENT_LIST_DIR}/watchdog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/user_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_commands.cpp
)
target_link_libraries(varo_sys PUBLIC varo_core varo_platform PRIVATE varo_warnings)

varo_add_tests(sys_services_tests LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/watchdog_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/autostart_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/clipboard_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/user_files_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/sys_test_env.cpp
  LIBS varo_app)
target_compile_definitions(sys_services_tests PRIVATE VARO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

add_test(NAME e2e.sys_services COMMAND ${CMAKE_CURRENT_LIST_DIR}/tests/sys_services_e2e.sh $<TARGET_FILE_DIR:varo-invoke>)
set_tests_properties(e2e.sys_services PROPERTIES LABELS e2e TIMEOUT 120)

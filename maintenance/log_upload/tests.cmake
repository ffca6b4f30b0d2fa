varo_add_tests(log_upload_tests SOURCES log_upload/tests/log_upload_test.cpp LIBS varo_maintenance)

# The upload against the fake log server, in a private network namespace.
varo_add_tests(log_upload_service_tests LABELS e2e
  SOURCES log_upload/tests/upload_service_test.cpp
  LIBS varo_maintenance varo_net fakeworld_fixture)
target_compile_options(log_upload_service_tests PRIVATE -Wno-mismatched-new-delete)
add_dependencies(log_upload_service_tests fakeworld)

# The masking as a fuzz target that replays its seeds (scripts/fuzz log_scrub).
add_executable(log_scrub_fuzz fuzz/log_scrub_fuzz.cpp ${CMAKE_SOURCE_DIR}/share/fuzz/replay.cpp)
target_link_libraries(log_scrub_fuzz PRIVATE varo_maintenance varo_warnings)
add_test(NAME fuzz.log_scrub.seeds COMMAND log_scrub_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/log_scrub)
set_tests_properties(fuzz.log_scrub.seeds PROPERTIES LABELS unit)

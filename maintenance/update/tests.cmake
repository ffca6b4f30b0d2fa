varo_add_tests(update_tests SOURCES update/tests/update_test.cpp LIBS varo_maintenance varo_fake_shell)
target_compile_options(update_tests PRIVATE -Wno-mismatched-new-delete)

# Against the fake update server, in a private network namespace.
varo_add_tests(update_service_tests LABELS e2e
  SOURCES update/tests/update_service_test.cpp
  LIBS varo_maintenance varo_net fakeworld_fixture)
target_compile_options(update_service_tests PRIVATE -Wno-mismatched-new-delete)
add_dependencies(update_service_tests fakeworld)

# The key, signature, manifest and version readers as a fuzz target that replays its seeds
# (scripts/fuzz update_minisign).
add_executable(update_minisign_fuzz fuzz/update_minisign_fuzz.cpp ${CMAKE_SOURCE_DIR}/share/fuzz/replay.cpp)
target_link_libraries(update_minisign_fuzz PRIVATE varo_maintenance varo_warnings)
target_compile_options(update_minisign_fuzz PRIVATE -Wno-mismatched-new-delete)
add_test(NAME fuzz.update_minisign.seeds COMMAND update_minisign_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/update_minisign)
set_tests_properties(fuzz.update_minisign.seeds PROPERTIES LABELS unit)

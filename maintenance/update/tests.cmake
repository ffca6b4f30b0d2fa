varo_add_tests(update_tests SOURCES update/tests/update_test.cpp LIBS varo_maintenance)
target_compile_options(update_tests PRIVATE -Wno-mismatched-new-delete)

# Against the fake update server, in a private network namespace.
varo_add_tests(update_service_tests LABELS e2e
  SOURCES update/tests/update_service_test.cpp
  LIBS varo_maintenance varo_net fakeworld_fixture)
target_compile_options(update_service_tests PRIVATE -Wno-mismatched-new-delete)
add_dependencies(update_service_tests fakeworld)

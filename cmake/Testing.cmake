include(GoogleTest)

# tarnix_test(<name> SOURCES ... DEPS ... [LABEL unit|integration] [SERIAL] [TIMEOUT s])
# SERIAL tests share the fixed local service port and never run beside each other.
function(tarnix_test name)
  cmake_parse_arguments(ARG "SERIAL" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tarnix_options tarnix_warnings ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # One value per property: the discovered tests' properties are passed on as a flat list, where a
  # list-valued ENVIRONMENT would swallow the properties after it.
  set(props LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "TARNIX_BIN_DIR=${PROJECT_BINARY_DIR}")
  if(ARG_SERIAL)
    list(APPEND props RESOURCE_LOCK local_service_port)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

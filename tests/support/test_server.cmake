# The scripted loopback HTTP server of the client's tests; include() this file from any tests/
# folder that needs it (it defines the target once).
if(NOT TARGET vantriq_test_server)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(vantriq_test_server STATIC ${CMAKE_CURRENT_LIST_DIR}/test_server.cpp ${CMAKE_CURRENT_LIST_DIR}/raw_peer.cpp)
  target_include_directories(vantriq_test_server PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(vantriq_test_server PUBLIC PkgConfig::HTTPLIB Threads::Threads)
endif()

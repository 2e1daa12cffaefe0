# The run record's libraries: nlohmann-json for the JSON lines, libcrypto for the firmware
# file's SHA-256. Include it from the top-level CMakeLists.txt (before or after fwdl_platform
# is defined).
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL REQUIRED)

function(fwdl_link_report_deps)
  target_link_libraries(fwdl_platform PUBLIC nlohmann_json::nlohmann_json OpenSSL::Crypto)
endfunction()

if(TARGET fwdl_platform)
  fwdl_link_report_deps()
else()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL fwdl_link_report_deps)
endif()

# The libraries beside ncurses: libcrypto for the SHA-256 of the firmware file (platform) and
# of the simulated drive's flash, nlohmann-json for the run record's JSON lines (front end)
# and fwimage's --json.
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL REQUIRED)

# Every third-party library comes from Debian's packages (scripts/setup).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)

pkg_check_modules(NICE REQUIRED IMPORTED_TARGET nice)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)

# Debian's usrsctp ships no pkg-config file on every release; find it by hand.
find_path(USRSCTP_INCLUDE_DIR usrsctp.h REQUIRED)
find_library(USRSCTP_LIBRARY usrsctp REQUIRED)
if(NOT TARGET usrsctp::usrsctp)
    add_library(usrsctp::usrsctp UNKNOWN IMPORTED)
    set_target_properties(usrsctp::usrsctp PROPERTIES
        IMPORTED_LOCATION ${USRSCTP_LIBRARY}
        INTERFACE_INCLUDE_DIRECTORIES ${USRSCTP_INCLUDE_DIR})
endif()

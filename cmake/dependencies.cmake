# Third-party libraries, all from Debian packages (scripts/deps.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(GTest REQUIRED)
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(PQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)

find_package(date REQUIRED)  # date/tz, reading the system tzdata

add_library(nta_thirdparty INTERFACE)
target_compile_definitions(nta_thirdparty INTERFACE
  SPDLOG_FMT_EXTERNAL
  BOOST_ASIO_NO_DEPRECATED
  BOOST_BEAST_USE_STD_STRING_VIEW
  )
target_include_directories(nta_thirdparty INTERFACE ${Boost_INCLUDE_DIRS})
target_link_libraries(nta_thirdparty INTERFACE
  Threads::Threads OpenSSL::SSL OpenSSL::Crypto CURL::libcurl ZLIB::ZLIB
  nlohmann_json::nlohmann_json yaml-cpp spdlog::spdlog fmt::fmt CLI11::CLI11
  PkgConfig::RE2 PkgConfig::HIREDIS PkgConfig::PQ PkgConfig::UUID PkgConfig::DEFLATE date::date-tz)

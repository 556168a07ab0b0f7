# Every library the build links. Debian 12 packages; scripts/install-deps.sh installs them.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Network WebSockets DBus Qml Quick Test
  QuickTest Multimedia)
find_package(QCoro6 0.8 REQUIRED COMPONENTS Core Network WebSockets)
find_package(Boost 1.81 REQUIRED)
find_package(PkgConfig REQUIRED)
# The keychain items of older builds, read through the desktop's Secret Service.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The desktop's proxy settings (GSettings) for the system proxy.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
if(LUMAVINE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(LUMAVINE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
qcoro_enable_coroutines()

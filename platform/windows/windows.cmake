# The Windows backend: Win32, WinHTTP, BCrypt, Tool Help, Core Audio and the registry,
# all from the system. Included by platform/CMakeLists.txt when cross-building for Windows.
target_sources(quillmoor_core PRIVATE
  windows/win32.cpp
  windows/final_path.cpp
  windows/registry.cpp
  windows/files_windows.cpp
  windows/update_files_windows.cpp
  windows/process_windows.cpp
  windows/threads_windows.cpp
  windows/keys_windows.cpp
  windows/global_keys_windows.cpp
  windows/audio_sessions_windows.cpp
  windows/sha256_windows.cpp
  ${PROJECT_SOURCE_DIR}/updater/update_client_windows.cpp
  ${PROJECT_SOURCE_DIR}/updater/install_entry_windows.cpp)
# The third-party libraries are linked in statically (their headers otherwise
# declare DLL imports); Windows 10 is the oldest system the calls need.
target_compile_definitions(quillmoor_core PUBLIC
  SODIUM_STATIC IDN2_STATIC UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00)
target_link_libraries(quillmoor_core PUBLIC winhttp bcrypt crypt32 ole32 uuid shell32 advapi32)

if(QM_BUILD_TESTS)
  # The backend's own tests: real files, real processes (this test program started
  # again as a child), BCrypt against known digests.
  add_executable(windows_platform_tests
    windows/platform_tests_main.cpp
    windows/files_windows_test.cpp
    windows/process_windows_test.cpp
    windows/keys_windows_test.cpp
    windows/global_keys_windows_test.cpp
    windows/sha256_windows_test.cpp
    windows/audio_sessions_windows_test.cpp)
  target_link_libraries(windows_platform_tests PRIVATE quillmoor_core GTest::gtest)
  target_compile_options(windows_platform_tests PRIVATE ${QM_WARNINGS})
  add_test(NAME windows_platform_tests COMMAND windows_platform_tests)
endif()

# Windows only: the version resource and the program icon (resource 101) of
# zephyn_client; the icon is drawn by scripts/make_app_icon.py.
set(TOSSLY_RC_FILE_VERSION "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${TOSSLY_BUILD_NUMBER}")
set(TOSSLY_RC_ICON "${CMAKE_CURRENT_SOURCE_DIR}/shell/windows/app_icon.ico")
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/shell/windows/zephyn_client.rc.in"
  "${CMAKE_CURRENT_BINARY_DIR}/generated/zephyn_client.rc" @ONLY)
target_sources(zephyn_client PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/generated/zephyn_client.rc")
set_target_properties(zephyn_client PROPERTIES WIN32_EXECUTABLE TRUE)

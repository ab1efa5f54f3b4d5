# The publisher's addresses, chosen at build time; each can be replaced at
# start by an environment variable of the same name. Empty: the program has
# none of that kind (the menu hides the entry; no manifest, no update check).
set(TOSSLY_UPDATE_URL "" CACHE STRING "Base address of the update manifest (https); <base>/changelogs/<platform>.json is fetched")
set(TOSSLY_DOWNLOAD_URL "" CACHE STRING "The product's download page")
set(TOSSLY_COMMUNITY_URL "" CACHE STRING "The community page")
set(TOSSLY_SOCIAL_URL "" CACHE STRING "The social page")
set(TOSSLY_FEEDBACK_URL "" CACHE STRING "The feedback page")

# C string literals of the values, escaped so any text survives.
set(tossly_address_names UPDATE DOWNLOAD COMMUNITY SOCIAL FEEDBACK)
set(TOSSLY_ADDRESS_DEFINES "")
foreach(kind IN LISTS tossly_address_names)
  set(value "${TOSSLY_${kind}_URL}")
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(APPEND TOSSLY_ADDRESS_DEFINES "#define TOSSLY_BUILT_${kind}_URL \"${value}\"\n")
endforeach()
set(tossly_addresses_dir "${CMAKE_BINARY_DIR}/generated_addresses")
# Rewritten only when a value changed, so the rest of the core stays built.
file(WRITE "${tossly_addresses_dir}/app_addresses_values.h.new"
  "#pragma once\n\n// Written by the build from the TOSSLY_*_URL cache variables.\n${TOSSLY_ADDRESS_DEFINES}")
file(COPY_FILE "${tossly_addresses_dir}/app_addresses_values.h.new" "${tossly_addresses_dir}/app_addresses_values.h"
  ONLY_IF_DIFFERENT)
target_include_directories(app_core PRIVATE "${tossly_addresses_dir}")

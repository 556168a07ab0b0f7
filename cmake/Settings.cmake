# Settings of a build that the product leaves to whoever deploys it. They are compiled into the
# generated header lumavine/build_settings.h; every one is empty (or off) unless set at configure time.
set(LUMAVINE_DEFAULT_SERVER "" CACHE STRING "Default relay origin, e.g. https://relay.example.org")
set(LUMAVINE_DEFAULT_ACCESS_CODE "" CACHE STRING "Access code of the default relay")
set(LUMAVINE_ENTRY_ADDRESS "" CACHE STRING "Second direct entry address raced against the default relay")
set(LUMAVINE_POLICY_PUBLIC_KEY "" CACHE STRING "base64url Ed25519 public key that signs client policies and tickets")
set(LUMAVINE_STUN_SERVER "" CACHE STRING "Fallback STUN server (stun:host:port)")
set(LUMAVINE_DOWNLOAD_PAGE "" CACHE STRING "Download page shown to clients that must update")
set(LUMAVINE_EXAMPLE_SERVER "https://relay.example.com" CACHE STRING "Example relay address shown when a typed address is incomplete")
set(LUMAVINE_EXTRA_CA_FILE "" CACHE STRING "Extra CA certificate file trusted for a self-hosted relay")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/lumavine/build_settings.h @ONLY)

# The peer socket (WebRTC data channels on GStreamer's webrtcbin, websocket signalling on
# Boost.Beast), a library of its own so that only what talks to peers pulls in the stack.
pkg_check_modules(ENGINE_NET_GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-sdp-1.0 gstreamer-webrtc-1.0 nice)
find_package(Boost 1.74 REQUIRED)
find_package(nlohmann_json REQUIRED)

add_library(engine_net
    src/net/offer_check.cpp
    src/net/peer_id.cpp
    src/net/peer_socket.cpp
    src/net/signaling_client.cpp
    src/net/stack_log.cpp
    src/net/webrtc_peer.cpp
)
target_include_directories(engine_net PUBLIC include PRIVATE src/net)
target_link_libraries(engine_net
    PUBLIC engine
    PRIVATE PkgConfig::ENGINE_NET_GST Boost::headers nlohmann_json::nlohmann_json Threads::Threads
)
# webrtcbin's C API is marked unstable; the version is pinned by the distribution's package.
target_compile_definitions(engine_net PRIVATE GST_USE_UNSTABLE_API)

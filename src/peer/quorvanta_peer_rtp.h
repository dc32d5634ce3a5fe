#pragma once

// Whether the WebRTC layer carries RTP tracks: they come with its media-handler chain.
// Without it the link makes no track and carries its audio on the data channels.

#if __has_include("rtc/media_handler.h")
#include "rtc/media_handler.h"
#define QUORVANTA_PEER_RTP_TRACK 1
#else
#define QUORVANTA_PEER_RTP_TRACK 0
#endif

#pragma once
// Video receive: one task takes the session's remote tracks, one decode task
// per track turns its RTP packets into RGBA frames for the page.
#include <functional>
#include <memory>

#include "client/core/app_handle.hpp"
#include "client/video/decoder.hpp"
#include "transport/peer/remote_track.hpp"
#include "base/runtime/runtime.hpp"

namespace norbe::client {

// Awaited by a decode task once the page that took its channel is gone for
// good, before the task ends; the session that started the video decides
// what follows.
using OnPageGone = std::function<rt::Task<void>()>;

// Starts one decode_track per track that arrives ("video track arrived: <mime>"
// on the page log) and ends once the track queue has no sender left.
rt::Task<void> track_task(std::shared_ptr<AppHandle> app, rt::Receiver<transport::RemoteTrackPtr> tracks,
                          std::shared_ptr<VideoChannel> channel, OnPageGone on_page_gone = {});

// Reads the track until it ends: depacketizes, decodes each access unit when
// a packet carries the marker bit, and sends every picture as a FrameMessage
// on `channel` (dropped when there is none). A decoder that cannot be set up
// ends the task with "video track ended: <error chain>" on the page log. When
// the page that took the channel is gone, the task runs `on_page_gone` and ends.
rt::Task<void> decode_track(std::shared_ptr<AppHandle> app, transport::RemoteTrackPtr track,
                            std::shared_ptr<VideoChannel> channel);

// The same with decoders made through `factory`.
rt::Task<void> decode_track(std::shared_ptr<AppHandle> app, transport::RemoteTrackPtr track,
                            std::shared_ptr<VideoChannel> channel, DecoderFactory factory,
                            OnPageGone on_page_gone = {});

}  // namespace norbe::client

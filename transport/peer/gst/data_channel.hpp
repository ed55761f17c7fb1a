/*
 * Declares GstDataChannel, the DataChannel implementation that wraps one webrtcbin data channel
 * and forwards its signals to the handlers installed on it.
 */
#pragma once
// The peer layer's data channel over a webrtcbin data channel.
#include <memory>

#include "transport/peer/data_channel.hpp"

// A forward declaration keeps GStreamer headers out of every file that includes this one.
typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace norbe::transport {

class GstDataChannel final : public DataChannel {
 public:
  // Takes its own reference of `channel`.
  explicit GstDataChannel(GstWebRTCDataChannel* channel);
  ~GstDataChannel() override;
  GstDataChannel(const GstDataChannel&) = delete;
  GstDataChannel& operator=(const GstDataChannel&) = delete;

  std::string label() const override;
  DataChannelState ready_state() const override;
  Result<void> send_text(std::string_view text) override;
  Result<void> send_binary(std::span<const std::uint8_t> data) override;
  void on_message(std::function<void(DataChannelMessage)> handler) override;
  void on_open(std::function<void()> handler) override;
  void close() override;

  // Public only so that the callbacks beside its definition can name it.
  struct Slots;

 private:
  GstWebRTCDataChannel* channel_;
  std::shared_ptr<Slots> slots_;
  // Handler ids of the three signal connections, kept so the destructor can disconnect them.
  unsigned long message_string_id_ = 0;
  unsigned long message_data_id_ = 0;
  unsigned long open_id_ = 0;
};

}  // namespace norbe::transport

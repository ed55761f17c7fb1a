// The "clip" data channel of a peer session as a ClipChannel.
#include "client/clipboard/clipboard_sync.hpp"
#include "transport/peer/data_channel.hpp"

namespace norbe::client {
namespace {

class DataChannelClip final : public ClipChannel {
 public:
  explicit DataChannelClip(std::shared_ptr<transport::DataChannel> channel) : channel_(std::move(channel)) {}

  Result<void> send_text(std::string_view text) override { return channel_->send_text(text); }

  // Text and binary messages alike: only the bytes matter.
  void on_message(std::function<void(std::vector<std::uint8_t>)> handler) override {
    channel_->on_message(
        [handler = std::move(handler)](transport::DataChannelMessage message) { handler(std::move(message.data)); });
  }

 private:
  std::shared_ptr<transport::DataChannel> channel_;
};

}  // namespace

std::shared_ptr<ClipChannel> clip_channel(std::shared_ptr<transport::DataChannel> channel) {
  return std::make_shared<DataChannelClip>(std::move(channel));
}

rt::TaskHandle start_clipboard_sync(std::shared_ptr<transport::DataChannel> clip,
                                    std::shared_ptr<SystemClipboard> clipboard) {
  return start_clipboard_sync(clip_channel(std::move(clip)), std::move(clipboard));
}

}  // namespace norbe::client

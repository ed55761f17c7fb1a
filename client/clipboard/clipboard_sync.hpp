#pragma once
// Keeps the text clipboards of this machine and the host in step over the
// "clip" data channel:
//   clip_inbound   the channel's message handler: decodes and queues commands
//   ClipboardSync  a plain thread: applies commands, polls the clipboard
//   clip_outbound  a runtime task: sends each local change to the host
// The three meet only through two unbounded queues.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "client/clipboard/clip_channel.hpp"
#include "client/clipboard/system_clipboard.hpp"
#include "transport/messages/datachannel.hpp"
#include "base/runtime/runtime.hpp"

namespace norbe::transport {
class DataChannel;
}

namespace norbe::client {

using ClipMessage = norbe::transport::ClipMessage;

inline constexpr std::chrono::milliseconds CLIP_POLL_PERIOD{500};
inline constexpr std::size_t CLIP_THREAD_STACK = 2 * 1024 * 1024;

// Commands from the host, clip_inbound -> ClipboardSync.
using ClipCommandSender = rt::Sender<ClipMessage>;
using ClipCommandReceiver = rt::Receiver<ClipMessage>;
// Local changes, ClipboardSync -> clip_outbound. Only ClipMessage::Text.
using ClipChangeSender = rt::Sender<ClipMessage>;
using ClipChangeReceiver = rt::Receiver<ClipMessage>;

// Handles one "clip" message: decodes it and queues it for the thread. An
// undecodable message is logged (WARN "undecodable ClipMessage") and dropped;
// once the thread has ended the message is dropped silently.
void clip_inbound(const ClipCommandSender& commands, std::span<const std::uint8_t> bytes);

// The clipboard worker's body.
class ClipboardSync {
 public:
  // A null clipboard stands for a machine without one: every read and write fails.
  ClipboardSync(ClipCommandReceiver commands, ClipChangeSender changes, std::shared_ptr<SystemClipboard> clipboard);

  // Runs until clip_outbound has ended (no receiver of the change queue) or
  // the "clip" handler is gone (command queue disconnected).
  void run();

  // Runs `sync` on a new detached thread with a 2 MiB stack; nobody joins it.
  static Result<void> start_thread(std::unique_ptr<ClipboardSync> sync);

 private:
  // false when the thread must end
  bool drain();
  void apply(ClipMessage message);
  bool poll();

  ClipCommandReceiver commands_;
  ClipChangeSender changes_;
  std::shared_ptr<SystemClipboard> clipboard_;
  // The last text written from the host or sent to it.
  std::optional<std::string> last_text_;
};

// Sends each local change as one text message on "clip", waiting for each
// send; ends once the change queue has no sender left.
rt::Task<void> clip_outbound(ClipChangeReceiver changes, std::shared_ptr<ClipChannel> clip);

// Sets clipboard synchronisation up on an established session: creates both
// queues, installs clip_inbound on `clip`, starts the ClipboardSync thread and
// spawns clip_outbound, in that order. Returns clip_outbound's handle; aborting
// it stops the sync (the thread ends within one polling period). A null
// `clipboard` behaves as one that always fails.
rt::TaskHandle start_clipboard_sync(std::shared_ptr<ClipChannel> clip, std::shared_ptr<SystemClipboard> clipboard);
// The same on a peer session's "clip" data channel.
rt::TaskHandle start_clipboard_sync(std::shared_ptr<transport::DataChannel> clip,
                                    std::shared_ptr<SystemClipboard> clipboard);
// A peer session's data channel as the ClipChannel above.
std::shared_ptr<ClipChannel> clip_channel(std::shared_ptr<transport::DataChannel> channel);

}  // namespace norbe::client

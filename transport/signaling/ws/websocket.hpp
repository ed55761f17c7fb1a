#pragma once
// The WebSocket client behind the signaling connection: connect to a ws/wss
// URL, then one read half and one write half. Only this folder knows the
// WebSocket and TLS libraries.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/error.hpp"
#include "base/runtime/runtime.hpp"

namespace norbe::transport::ws {

// One item of the read half.
struct ReadItem {
  enum class Kind { Text, Binary, Ping, Pong, Close, Raw, Error, End };
  Kind kind = Kind::End;
  std::string data;  // payload of Text/Binary, description of Error
};

// A connected WebSocket. Reads and writes must all be started from one
// executor (the pump's); one read and one write may be pending at once.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads the next message or event; `done` runs once, on `ex`.
  virtual void async_read(boost::asio::any_io_executor ex, std::function<void(ReadItem)> done) = 0;
  // Sends one text frame and flushes it.
  virtual rt::Task<Result<void>> write_text(std::string text) = 0;
  // Drops the transport without a close frame; a pending read ends.
  virtual void close() = 0;
  // The strand the stream was made on; its user should run there.
  virtual boost::asio::any_io_executor executor() = 0;
};

// Opens a connection. The error's message is the client's own error text,
// such as "URL error: URL scheme not supported" or "TLS error: ...".
rt::Task<Result<std::shared_ptr<Stream>>> connect(std::string url);

// Frames in. Usable as a select() arm through on_read().
class ReadHalf {
 public:
  ReadHalf() = default;
  explicit ReadHalf(std::shared_ptr<Stream> s);
  ReadHalf(ReadHalf&&) noexcept = default;
  ReadHalf& operator=(ReadHalf&&) noexcept;
  ~ReadHalf();

  rt::Task<ReadItem> next();

 private:
  friend class ReadArm;
  struct Slot {
    std::mutex mu;
    std::optional<ReadItem> ready;
    bool pending = false;
    std::shared_ptr<rt::detail::Waker> waiter;
  };
  void release();
  std::shared_ptr<Stream> stream_;
  std::shared_ptr<Slot> slot_;
};

// A read already under way is kept when the arm is abandoned: its item waits
// in the half for the next poll.
class ReadArm {
 public:
  using output = ReadItem;
  explicit ReadArm(ReadHalf& h) : h_(&h) {}
  std::optional<output> poll(rt::SelectContext& cx);
  void disarm(rt::SelectContext& cx);

 private:
  ReadHalf* h_;
};
inline ReadArm on_read(ReadHalf& h) { return ReadArm(h); }

// Frames out.
class WriteHalf {
 public:
  WriteHalf() = default;
  explicit WriteHalf(std::shared_ptr<Stream> s) : stream_(std::move(s)) {}
  rt::Task<Result<void>> send_text(std::string text);
  boost::asio::any_io_executor executor() const { return stream_ ? stream_->executor() : rt::make_strand(); }

 private:
  std::shared_ptr<Stream> stream_;
};

std::pair<WriteHalf, ReadHalf> split(std::shared_ptr<Stream> s);

}  // namespace norbe::transport::ws

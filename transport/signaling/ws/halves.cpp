/*
 * Splits one stream into write and read halves, and the read half turns callback reads into a
 * pollable select arm. A poll takes a finished item from the shared slot, or records the waker and
 * starts one async_read, whose callback fills the slot and wakes the waiter.
 */
#include "transport/signaling/ws/websocket.hpp"

namespace norbe::transport::ws {

ReadHalf::ReadHalf(std::shared_ptr<Stream> s) : stream_(std::move(s)), slot_(std::make_shared<Slot>()) {}

ReadHalf& ReadHalf::operator=(ReadHalf&& o) noexcept {
  if (this != &o) {
    release();
    stream_ = std::move(o.stream_);
    slot_ = std::move(o.slot_);
  }
  return *this;
}

ReadHalf::~ReadHalf() { release(); }

void ReadHalf::release() {
  // A read still pending keeps the stream alive; dropping the transport ends it.
  if (stream_ && slot_) {
    bool pending;
    {
      std::lock_guard lock(slot_->mu);
      pending = slot_->pending;
    }
    if (pending) stream_->close();
  }
  stream_.reset();
  slot_.reset();
}

rt::Task<ReadItem> ReadHalf::next() { co_return co_await rt::wait_on(ReadArm(*this)); }

std::optional<ReadItem> ReadArm::poll(rt::SelectContext& cx) {
  auto slot = h_->slot_;
  // A released or moved-from half has no slot and reports End.
  if (!slot) return ReadItem{ReadItem::Kind::End, {}};
  {
    std::lock_guard lock(slot->mu);
    if (slot->ready) {
      auto item = std::move(*slot->ready);
      slot->ready.reset();
      return item;
    }
    slot->waiter = cx.waker;
    // A read already under way will wake this waiter, and starting another would break the
    // one-pending-read rule.
    if (slot->pending) return std::nullopt;
    slot->pending = true;
  }
  auto stream = h_->stream_;
  stream->async_read(cx.executor, [slot, stream](ReadItem item) {
    std::shared_ptr<rt::detail::Waker> w;
    {
      std::lock_guard lock(slot->mu);
      slot->ready = std::move(item);
      slot->pending = false;
      w = slot->waiter;
    }
    if (w) w->wake();
  });
  return std::nullopt;
}

void ReadArm::disarm(rt::SelectContext& cx) {
  auto& slot = h_->slot_;
  if (!slot) return;
  std::lock_guard lock(slot->mu);
  // Clears only its own waker, so the pending read and its item remain for the next poll.
  if (slot->waiter == cx.waker) slot->waiter.reset();
}

rt::Task<Result<void>> WriteHalf::send_text(std::string text) {
  // A default-built write half has no stream.
  if (!stream_) co_return Error("connection released");
  co_return co_await stream_->write_text(std::move(text));
}

std::pair<WriteHalf, ReadHalf> split(std::shared_ptr<Stream> s) { return {WriteHalf(s), ReadHalf(s)}; }

}  // namespace norbe::transport::ws

/*
 * Implements ISVCDecoder as a fake that logs each call by name and takes its answers from a queue
 * of DecodeStep entries, so tests can script decode results and check the exact call sequence.
 * FakeFactory hands the test-owned FakeDecoder to the code under test through DecoderFactory's
 * create and destroy function pointers. destroy only logs and never frees, so the test can still
 * read calls after teardown. Each DecodeFrameNoDelay call takes the next step, and the FlushFrame
 * and GetOption calls after it answer from that same step.
 */
#pragma once
// A scripted stand-in for the OpenH264 decoder, made through DecoderFactory.
#include <wels/codec_api.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/video/decoder.hpp"

namespace norbe::client::testing {

struct FakePicture {
  int width = 0, height = 0;
  std::vector<unsigned char> y, u, v;
  bool null_plane = false;
  // Chroma sizes are rounded up, so a 5x3 picture gets 15 Y bytes and 3x2 = 6 bytes each of U and
  // V.
  static FakePicture uniform(int w, int h, unsigned char yv, unsigned char uv, unsigned char vv) {
    FakePicture p;
    p.width = w, p.height = h;
    p.y.assign(static_cast<size_t>(w) * h, yv);
    p.u.assign(static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2), uv);
    p.v.assign(p.u.size(), vv);
    return p;
  }
  // Reports a ready buffer (status 1) with tightly packed strides. With null_plane set, only the U
  // pointer is null.
  void fill(unsigned char** planes, SBufferInfo* info) {
    info->iBufferStatus = 1;
    info->UsrData.sSystemBuffer.iWidth = width;
    info->UsrData.sSystemBuffer.iHeight = height;
    info->UsrData.sSystemBuffer.iStride[0] = width;
    info->UsrData.sSystemBuffer.iStride[1] = (width + 1) / 2;
    planes[0] = y.data();
    planes[1] = null_plane ? nullptr : u.data();
    planes[2] = v.data();
  }
};

// What one DecodeFrameNoDelay call does.
struct DecodeStep {
  DECODING_STATE state = dsErrorFree;
  std::optional<FakePicture> picture;  // none: buffer status 0
  int remaining = 0;                   // GetOption's answer afterwards
  long get_option_rc = 0;
  DECODING_STATE flush_state = dsErrorFree;
  // The picture FlushFrame returns. Without one, FlushFrame leaves the output untouched and just
  // returns flush_state.
  std::optional<FakePicture> flushed;
};

class FakeDecoder : public ISVCDecoder {
 public:
  long init_rc = 0;
  // Return code per option id; ids not in the map return 0.
  std::map<int, long> set_option_rc;
  std::deque<DecodeStep> script;
  std::vector<std::string> calls;
  std::vector<std::vector<unsigned char>> units;  // bytes of every decode call

  long EXTAPI Initialize(const SDecodingParam* p) override {
    SDecodingParam zero{};
    // Records only whether the parameters are byte-for-byte all zero, not their contents.
    calls.push_back(std::memcmp(p, &zero, sizeof zero) == 0 ? "Initialize(zero)" : "Initialize(nonzero)");
    return init_rc;
  }
  long EXTAPI Uninitialize() override {
    calls.push_back("Uninitialize");
    return 0;
  }
  DECODING_STATE EXTAPI DecodeFrame(const unsigned char*, const int, unsigned char**, int*, int&, int&) override {
    calls.push_back("DecodeFrame");
    return dsErrorFree;
  }
  DECODING_STATE EXTAPI DecodeFrameNoDelay(const unsigned char* src, const int len, unsigned char** dst,
                                           SBufferInfo* info) override {
    calls.push_back("DecodeFrameNoDelay");
    units.emplace_back(src, src + len);
    // An empty script gives a default step: no error, no picture and nothing remaining.
    current_ = script.empty() ? DecodeStep{} : std::move(script.front());
    if (!script.empty()) script.pop_front();
    if (current_.picture) current_.picture->fill(dst, info);
    return current_.state;
  }
  DECODING_STATE EXTAPI DecodeFrame2(const unsigned char*, const int, unsigned char**, SBufferInfo*) override {
    calls.push_back("DecodeFrame2");
    return dsErrorFree;
  }
  DECODING_STATE EXTAPI FlushFrame(unsigned char** dst, SBufferInfo* info) override {
    calls.push_back("FlushFrame");
    if (current_.flushed) current_.flushed->fill(dst, info);
    return current_.flush_state;
  }
  DECODING_STATE EXTAPI DecodeParser(const unsigned char*, const int, SParserBsInfo*) override {
    calls.push_back("DecodeParser");
    return dsErrorFree;
  }
  DECODING_STATE EXTAPI DecodeFrameEx(const unsigned char*, const int, unsigned char*, int, int&, int&, int&,
                                      int&) override {
    calls.push_back("DecodeFrameEx");
    return dsErrorFree;
  }
  long EXTAPI SetOption(DECODER_OPTION id, void* value) override {
    // Reads the value through an int pointer, so callers must pass an int.
    calls.push_back("SetOption(" + std::to_string(int(id)) + "=" + std::to_string(*static_cast<int*>(value)) + ")");
    auto it = set_option_rc.find(int(id));
    return it == set_option_rc.end() ? 0 : it->second;
  }
  long EXTAPI GetOption(DECODER_OPTION id, void* value) override {
    calls.push_back("GetOption(" + std::to_string(int(id)) + ")");
    // Only the frames-remaining query writes the value. Every query returns the current step's
    // get_option_rc.
    if (id == DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER) *static_cast<int*>(value) = current_.remaining;
    return current_.get_option_rc;
  }

 private:
  DecodeStep current_;
};

// The factory hands out the decoder set up by the test (kept alive by the
// test after destroy so that its calls can be read), or fails as told.
struct FakeFactory {
  // Static state shared by create, destroy and reset, each of which locks mu.
  static inline std::mutex mu;
  static inline FakeDecoder* next = nullptr;
  static inline long create_rc = 0;
  static inline int destroyed = 0;

  static long create(ISVCDecoder** out) {
    std::lock_guard lock(mu);
    *out = next;
    return create_rc;
  }
  static void destroy(ISVCDecoder* d) {
    std::lock_guard lock(mu);
    // Records the teardown on the fake itself without freeing it.
    static_cast<FakeDecoder*>(d)->calls.push_back("destroy");
    ++destroyed;
  }
  static void reset(FakeDecoder* d, long rc = 0) {
    std::lock_guard lock(mu);
    next = d;
    create_rc = rc;
    // reset also clears the destroyed count.
    destroyed = 0;
  }
  static DecoderFactory factory() { return DecoderFactory{&create, &destroy}; }
};

}  // namespace norbe::client::testing

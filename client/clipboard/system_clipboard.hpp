#pragma once
// The machine's text clipboard as the clipboard worker sees it. One
// implementation per platform (gtk/ for X11); the shell hands it out.
#include <string>

#include "base/runtime/error.hpp"

namespace norbe::client {

class SystemClipboard {
 public:
  virtual ~SystemClipboard() = default;
  // The clipboard's text as UTF-8, cut at its first NUL. An error when the
  // clipboard holds no text or the read cannot complete.
  virtual Result<std::string> read_text() = 0;
  // Replaces the clipboard's content with `text` (UTF-8), unchanged.
  virtual Result<void> write_text(const std::string& text) = 0;
};

}  // namespace norbe::client

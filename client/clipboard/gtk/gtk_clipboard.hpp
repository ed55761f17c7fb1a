#pragma once
// The X11 CLIPBOARD selection through GTK 3.
//
// GTK may only be touched on the thread that runs the default GLib main
// context (the GTK main loop). Each call is handed to that thread and waited
// for at most `timeout`; a call that cannot complete in time fails, and
// while an earlier call is still unfinished on the GTK side new calls fail at
// once, so a stalled main loop never piles up work. Text this process owns is
// served by the main loop, which must keep running for other programs to
// paste it. Do not call from the GTK thread itself.
#include <chrono>
#include <memory>

#include "client/clipboard/system_clipboard.hpp"

namespace norbe::client {

inline constexpr std::chrono::milliseconds GTK_CLIPBOARD_TIMEOUT{1000};

std::shared_ptr<SystemClipboard> make_gtk_clipboard(std::chrono::milliseconds timeout = GTK_CLIPBOARD_TIMEOUT);

}  // namespace norbe::client

#pragma once
// Everything of the wire protocol in one include.
#include "transport/messages/base64.hpp"
#include "transport/messages/datachannel.hpp"
#include "transport/messages/json.hpp"
#include "transport/messages/signaling.hpp"
#include "transport/messages/types.hpp"
